#pragma once

// Translates a finished expression tree into a register program. When a program cannot
// be built correctly (more variables than registers hold, more temporaries than the
// machine has, assignment targets that only the tree can resolve) it builds none, and
// the code object runs on the tree evaluator instead.

struct xev_exptreenode;
struct xev_compile_context;
struct xev_bytecode;

xev_bytecode* xev_compile_bytecode(xev_exptreenode* tree, xev_compile_context* context);
