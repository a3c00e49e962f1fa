#pragma once

// Builds expression trees for the parser's actions: calls by name with their checks,
// constant folding, and the dropping of statements without effect.

#include <cstdint>
#include <string>

#include "visualizer/expr/tree.h"

struct xev_compile_context;

// Deeper trees are refused at compile time, so that evaluating, compiling and
// destroying a tree recurses at most this far.
inline constexpr int kXevMaxNestingDepth = 1000;

struct xev_compiler_node {
    enum Kind : uint8_t { Expression, StatementList };
    Kind kind = Expression;
    xev_exptreenode* node = nullptr;
    bool statementConstant = false;
    bool statementChangesState = false;
    bool listConstant = false;
    bool listChangesState = false;
    int depth = 1;
    xev_compiler_node* next = nullptr;  // link in an argument list
    // The last two statements of a list, so that appending and dropping take constant time.
    xev_exptreenode* lastStatement = nullptr;
    xev_exptreenode* previousStatement = nullptr;
};

struct xev_compiler_arglist {
    int32_t count = 0;
    xev_compiler_node* first = nullptr;
    xev_compiler_node* last = nullptr;
};

xev_compiler_node* xev_compiler_create_constant(xev_compile_context* context, double value);
// A variable node; null with *error set when the name would add a variable past
// kXevMaxVariables.
xev_compiler_node* xev_compiler_create_variable(xev_compile_context* context, const char* name,
                                                std::string* error);
xev_compiler_arglist* xev_compiler_add_argument(xev_compiler_arglist* list,
                                                xev_compiler_node* node);

// A call of the named function; null with *error set when the name is unknown, the
// argument count differs or the tree would be nested too deeply. Takes the arguments.
xev_compiler_node* xev_compiler_create_function(xev_compile_context* context, const char* name,
                                                xev_compiler_arglist* arguments,
                                                std::string* error);

// Appends a statement; null with *error set when the list would be nested too deeply.
// Takes both.
xev_compiler_node* xev_compiler_add_instruction(xev_compile_context* context,
                                                xev_compiler_node* list,
                                                xev_compiler_node* statement, std::string* error);

bool xev_compiler_name_is_function(xev_compile_context* context, const char* name);
void xev_compiler_destroy_node(xev_compiler_node* node);
void xev_compiler_destroy_arglist(xev_compiler_arglist* list);

// Takes the tree out of a wrapper and releases the wrapper.
xev_exptreenode* xev_compiler_take_tree(xev_compiler_node* node);
