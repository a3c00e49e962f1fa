#pragma once

// The expression tree: constants, variables, statement lists and calls of intrinsic
// functions. A tree belongs to one code object and is evaluated by one thread at a time
// (the scratch value fields are shared by every evaluation).

#include <cstdint>

struct xev_memory_buffer;
struct xev_exptreenode;

// An evaluator either writes its value through *result or, for variables and memory
// cells, points *result at the variable or cell, so that assignments find their targets.
using xev_evaluator = void (*)(xev_exptreenode* node, double** result);

struct xev_exptreenode {
    xev_evaluator eval = nullptr;
    double value = 0.0;                     // the number of a constant, else scratch
    double* variable = nullptr;             // the slot of a variable node
    xev_memory_buffer* buffer = nullptr;    // the buffer of a memory function
    xev_exptreenode** args = nullptr;       // null-terminated, in argument order
    xev_exptreenode* statements = nullptr;  // first statement of a list
    xev_exptreenode* next = nullptr;        // the following statement in a list
    int16_t function = -1;                  // row of the intrinsic table
    bool writesVariables = false;           // the subtree contains an assignment
    uint32_t units = 0;                     // the subtree's price, each loop body once
};

xev_exptreenode* xev_create_exptreenode(int function, xev_evaluator eval);
void xev_destroy_exptreenode(xev_exptreenode* node);

// Evaluates a whole tree: a scratch 0.0 as the result slot, the value it ends with. The
// tree's price is taken from the work budget in force first (0.0 without running when it is
// not there), each further loop round and memcpy or memset as it comes; once the budget is
// spent no loop starts another round, so the rest of the tree runs straight through.
double xev_tree_run(xev_exptreenode* root);

namespace xev {

// Evaluates one argument of `node` into the node's scratch field and returns its value.
inline double evalArg(xev_exptreenode* node, xev_exptreenode* arg) {
    node->value = 0.0;
    double* p = &node->value;
    arg->eval(arg, &p);
    return *p;
}

inline int argCount(const xev_exptreenode* node) {
    int n = 0;
    if (node->args) {
        while (node->args[n]) ++n;
    }
    return n;
}

}  // namespace xev
