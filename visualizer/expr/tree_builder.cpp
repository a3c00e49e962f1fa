/*
 * A piece of a formula travels as a wrapper that pairs a tree with its depth and with flags for
 * being constant and for changing state. A call takes over the trees of its arguments, merges
 * their flags and prices, and becomes a plain number when it is constant and changes nothing.
 * Statements are joined one at a time into a list, where one without effect survives only as the
 * last, since it gives the list its value. The builders that can fail return null, set the error
 * text and have by then freed the nodes passed to them.
 */
#include "visualizer/expr/tree_builder.h"

#include <algorithm>
#include <cstdio>

#include "visualizer/expr/context.h"
#include "visualizer/expr/intrinsics.h"
#include "visualizer/expr/work_budget.h"
#include "visualizer/expr/work_cost.h"

namespace {

const xev_function_row& row(int fn) { return xev_intrinsic_functions(nullptr)[fn]; }

std::string tooDeep() {
    char text[96];
    std::snprintf(text, sizeof text, "Expression nested too deeply (more than %d levels).",
                  kXevMaxNestingDepth);
    return text;
}

// The wrapper starts at depth 1 whatever was folded into the number, so a folded subtree stops
// counting toward the nesting limit.
xev_compiler_node* wrapConstant(double value) {
    auto* node = xev_create_exptreenode(xev::kFnConst, row(xev::kFnConst).eval);
    node->value = value;
    auto* c = new xev_compiler_node;
    c->node = node;
    c->statementConstant = c->listConstant = true;
    return c;
}

}  // namespace

xev_compiler_node* xev_compiler_create_constant(xev_compile_context*, double value) {
    return wrapConstant(value);
}

xev_compiler_node* xev_compiler_create_variable(xev_compile_context* context, const char* name,
                                                std::string* error) {
    if (context->variables.size() >= kXevMaxVariables && xev_variable_is_new(context, name)) {
        char text[96];
        std::snprintf(text, sizeof text, "Too many variables (more than %zu).", kXevMaxVariables);
        *error = text;
        context->limitHit = true;
        return nullptr;
    }
    auto* node = xev_create_exptreenode(xev::kFnVar, row(xev::kFnVar).eval);
    node->variable = xev_register_variable(context, name);
    // Both constant flags stay false, which keeps a call that reads a variable from being folded.
    auto* c = new xev_compiler_node;
    c->node = node;
    return c;
}

xev_compiler_arglist* xev_compiler_add_argument(xev_compiler_arglist* list,
                                                xev_compiler_node* node) {
    if (!list) list = new xev_compiler_arglist;
    node->next = nullptr;
    if (list->last) {
        list->last->next = node;
    } else {
        list->first = node;
    }
    list->last = node;
    ++list->count;
    return list;
}

xev_compiler_node* xev_compiler_create_function(xev_compile_context* context, const char* name,
                                                xev_compiler_arglist* arguments,
                                                std::string* error) {
    const xev_function* fn = xev_find_function(context, name);
    const int given = arguments ? arguments->count : 0;
    if (!fn || fn->args != given) {
        char text[512];
        if (!fn) {
            std::snprintf(text, sizeof text, "Unknown function \"%s\".", name);
        } else {
            std::snprintf(text, sizeof text,
                          "Invalid argument count for function \"%s\": Expected %d, but %d given.",
                          name, fn->args, given);
        }
        *error = text;
        xev_compiler_destroy_arglist(arguments);
        return nullptr;
    }
    // A call sits one level above its deepest argument: depths 1 and 3 give 4, and an argument at
    // depth 1000 is refused.
    int depth = 0;
    for (xev_compiler_node* a = arguments ? arguments->first : nullptr; a; a = a->next) {
        depth = std::max(depth, a->depth);
    }
    if (depth + 1 > kXevMaxNestingDepth) {
        *error = tooDeep();
        xev_compiler_destroy_arglist(arguments);
        return nullptr;
    }

    auto* node = xev_create_exptreenode(fn->row, fn->eval);
    // The buffer is fixed when the node is built: two rows use the global memory, the other five
    // the context's own.
    switch (fn->row) {
        case xev::kFnMem:
        case xev::kFnMegabuf:
        case xev::kFnFreembuf:
        case xev::kFnMemcpy:
        case xev::kFnMemset:
            node->buffer = context->memory;
            break;
        case xev::kFnGmem:
        case xev::kFnGmegabuf:
            node->buffer = context->globalMemory;
            break;
        default:
            break;
    }
    // Arguments can only clear constant and only set changes, so one variable or one side effect
    // anywhere below blocks folding.
    bool constant = fn->constant;
    bool changes = fn->changesState;
    node->writesVariables = xev::isAssignment(fn->row);
    if (given > 0) {
        // The extra slot holds the null that ends the array for argCount and for the loop that
        // destroys the arguments.
        node->args = new xev_exptreenode*[static_cast<size_t>(given) + 1];
        int i = 0;
        xev_compiler_node* a = arguments->first;
        while (a) {
            xev_compiler_node* next = a->next;
            constant = constant && a->listConstant;
            changes = changes || a->listChangesState;
            node->writesVariables = node->writesVariables || a->node->writesVariables;
            node->units = xev::addUnits(node->units, a->node->units);
            node->args[i++] = a->node;
            delete a;
            a = next;
        }
        node->args[i] = nullptr;
        delete arguments;
    }

    // With 2*(3+4), the inner call has already become 7 when the outer one is folded to 14. A call
    // that changes state is kept even with constant arguments, because its effect has to happen at
    // each evaluation.
    if (constant && !changes) {
        // Folding runs under the compile's own budget (expr_eval.cpp): nested constant loops
        // could otherwise keep a compile busy for minutes.
        const double value = xev_tree_run(node);
        xev_destroy_exptreenode(node);
        // A run cut short returns an unfinished value, so the budget is checked before the number
        // is accepted as a constant.
        const xev_work_budget* budget = xev::budgetInForce();
        if (budget != nullptr && budget->ranOut) {
            *error = "Constant expression too costly to evaluate.";
            return nullptr;
        }
        return wrapConstant(value);
    }
    auto* c = new xev_compiler_node;
    c->node = node;
    c->statementConstant = c->listConstant = constant;
    c->statementChangesState = c->listChangesState = changes;
    c->depth = depth + 1;
    return c;
}

xev_compiler_node* xev_compiler_add_instruction(xev_compile_context*, xev_compiler_node* list,
                                                xev_compiler_node* statement, std::string* error) {
    if (list->kind == xev_compiler_node::Expression) {
        // An expression without effect is dropped once another statement follows it: "5; x = 1"
        // leaves just the assignment, and no list is built.
        if (!list->listChangesState) {
            xev_compiler_destroy_node(list);
            return statement;
        }
        // Both trees become children of a new list node, so each must leave room for one more
        // level.
        if (list->depth + 1 > kXevMaxNestingDepth || statement->depth + 1 > kXevMaxNestingDepth) {
            *error = tooDeep();
            xev_compiler_destroy_node(list);
            xev_compiler_destroy_node(statement);
            return nullptr;
        }
        auto* node = xev_create_exptreenode(xev::kFnList, row(xev::kFnList).eval);
        node->statements = list->node;
        node->writesVariables = list->node->writesVariables;
        node->units = xev::addUnits(node->units, list->node->units);
        list->node = node;
        list->lastStatement = node->statements;
        list->previousStatement = nullptr;
        list->kind = xev_compiler_node::StatementList;
        list->depth += 1;
    } else {
        if (statement->depth + 1 > kXevMaxNestingDepth) {
            *error = tooDeep();
            xev_compiler_destroy_node(list);
            xev_compiler_destroy_node(statement);
            return nullptr;
        }
        // With "a = 1; b; c = 2", the list holds a = 1 and b when c = 2 arrives; b is freed and c
        // = 2 is linked behind a = 1.
        if (!list->statementChangesState) {
            // The last statement has no effect and is no longer the list's value; a list
            // always holds at least two statements, so it has one before it.
            xev_destroy_exptreenode(list->lastStatement);
            list->previousStatement->next = nullptr;
            list->lastStatement = list->previousStatement;
        }
    }
    if (list->lastStatement) {
        list->lastStatement->next = statement->node;
        list->previousStatement = list->lastStatement;
    }
    list->lastStatement = statement->node;
    list->node->writesVariables = list->node->writesVariables || statement->node->writesVariables;
    list->node->units = xev::addUnits(list->node->units, statement->node->units);
    // The statement flags describe the newest statement alone and decide whether the next append
    // drops it; the list flags gather all statements so far.
    list->statementConstant = statement->listConstant;
    list->statementChangesState = statement->listChangesState;
    list->listConstant = list->listConstant && statement->listConstant;
    list->listChangesState = list->listChangesState || statement->listChangesState;
    // A list of depth 3 that receives a statement of depth 4 becomes 5 deep.
    list->depth = std::max(list->depth, statement->depth + 1);
    statement->node = nullptr;
    delete statement;
    return list;
}

bool xev_compiler_name_is_function(xev_compile_context* context, const char* name) {
    return xev_find_function(context, name) != nullptr;
}

void xev_compiler_destroy_node(xev_compiler_node* node) {
    if (!node) return;
    xev_destroy_exptreenode(node->node);
    delete node;
}

void xev_compiler_destroy_arglist(xev_compiler_arglist* list) {
    if (!list) return;
    xev_compiler_node* a = list->first;
    while (a) {
        xev_compiler_node* next = a->next;
        xev_compiler_destroy_node(a);
        a = next;
    }
    delete list;
}

// From here the caller owns the tree and frees it with xev_destroy_exptreenode; a null wrapper
// gives a null tree.
xev_exptreenode* xev_compiler_take_tree(xev_compiler_node* node) {
    if (!node) return nullptr;
    xev_exptreenode* tree = node->node;
    delete node;
    return tree;
}
