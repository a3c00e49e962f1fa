/*
 * Creates, frees and runs the nodes of an expression tree. A node owns its argument array, the
 * argument subtrees and its statement list, while variable slots and memory buffers are left alone
 * when it is freed.
 */
#include "visualizer/expr/tree.h"

#include "visualizer/expr/work_budget.h"
#include "visualizer/expr/work_cost.h"

xev_exptreenode* xev_create_exptreenode(int function, xev_evaluator eval) {
    auto* node = new xev_exptreenode;
    node->function = static_cast<int16_t>(function);
    node->eval = eval;
    node->units = xev::nodeUnits(function);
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
        // Destroying a node does not follow its next link, so the link is saved first.
        xev_exptreenode* next = s->next;
        xev_destroy_exptreenode(s);
        s = next;
    }
    delete node;
}

double xev_tree_run(xev_exptreenode* root) {
    xev_work_budget* budget = xev::budgetInForce();
    if (budget != nullptr && !xev::charge(budget, root->units)) return 0.0;
    double scratch = 0.0;
    double* p = &scratch;
    root->eval(root, &p);
    return *p;
}
