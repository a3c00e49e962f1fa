#include "visualizer/expr/tree.h"

xev_exptreenode* xev_create_exptreenode(int function, xev_evaluator eval) {
    auto* node = new xev_exptreenode;
    node->function = static_cast<int16_t>(function);
    node->eval = eval;
    return node;
}

// Recursion is bounded: the tree builder refuses trees deeper than its nesting limit.
void xev_destroy_exptreenode(xev_exptreenode* node) {
    if (!node) return;
    if (node->args) {
        for (xev_exptreenode** a = node->args; *a; ++a) xev_destroy_exptreenode(*a);
        delete[] node->args;
    }
    xev_exptreenode* s = node->statements;
    while (s) {
        xev_exptreenode* next = s->next;
        xev_destroy_exptreenode(s);
        s = next;
    }
    delete node;
}

double xev_tree_run(xev_exptreenode* root) {
    double scratch = 0.0;
    double* p = &scratch;
    root->eval(root, &p);
    return *p;
}
