/*
 * Puts the public evaluator interface over the context, scanner, parser, bytecode compiler and the
 * two ways of running a program. Compiling turns text into a tree, then tries to build a register
 * program from it; the code object owns both and execution picks between them. Failed allocations
 * are caught here and become null results, and compile errors are left in the context for the
 * caller to read.
 */
#include "visualizer/expr/expr_eval.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "visualizer/expr/bytecode.h"
#include "visualizer/expr/bytecode_compiler.h"
#include "visualizer/expr/context.h"
#include "visualizer/expr/memory_buffer.h"
#include "visualizer/expr/scanner.h"
#include "visualizer/expr/tree_builder.h"
#include "visualizer/expr/vm.h"
#include "visualizer/expr/work_budget.h"

// Takes over `limitHit` and clears it, so the flag marks this one error and not the next. Whoever
// reports a limit has to set it before calling.
void xev_record_error(xev_compile_context* context, int32_t line, int32_t startColumn,
                      int32_t endColumn, const char* message) {
    context->hasError = true;
    context->errorOverLimit = context->limitHit;
    context->limitHit = false;
    context->error = message;
    context->errorLine = line;
    context->errorStartColumn = startColumn;
    context->errorEndColumn = endColumn;
}

namespace {

xev_code* compileCode(xev_compile_context* context, const char* text) {
    const size_t length = std::strlen(text);
    // Checked before the scanner exists, so this early return has nothing to release.
    if (length > kXevMaxCodeBytes) {
        char error[96];
        std::snprintf(error, sizeof error, "Code too long (%zu bytes, at most %zu).", length,
                      kXevMaxCodeBytes);
        context->limitHit = true;
        xev_record_error(context, 1, 0, 0, error);
        return nullptr;
    }
    // Constant folding evaluates at compile time, and compiles run on the render thread too.
    xev_work_budget folding{xev::kFoldWorkUnits, false};
    // Lives until the function returns, so the budget covers the bytecode build as well as the
    // parse.
    const xev::BudgetScope scope(&folding);
    xev_scanner* scanner = nullptr;
    xev_lex_init(&scanner);
    xev__scan_string(text, scanner);
    scanner->line = 1;
    scanner->column = 0;
    context->compileResult = nullptr;
    const int status = xev_parse(context, scanner);
    xev__delete_buffer(scanner, scanner);
    xev_lex_destroy(scanner);

    xev_compiler_node* result = context->compileResult;
    // Ownership passes to this function. A pointer left in the context would be destroyed a second
    // time along with the context.
    context->compileResult = nullptr;
    if (status != 0) {
        xev_compiler_destroy_node(result);
        return nullptr;
    }
    auto* code = new xev_code;
    code->context = context;
    code->tree = xev_compiler_take_tree(result);
    // Null bytecode is no error, since execution then runs the tree. A null tree still yields a
    // code object, which executes to 0.0.
    if (code->tree) code->bytecode = xev_compile_bytecode(code->tree, context);
    return code;
}

}  // namespace

expr_eval_mem_buffer expr_eval_memory_buffer_create() { return xev_memory_create_buffer(); }
void expr_eval_memory_buffer_destroy(expr_eval_mem_buffer buffer) {
    xev_memory_destroy_buffer(buffer);
}
void expr_eval_memory_global_destroy() { xev_memory_destroy_global(); }
void expr_eval_global_variables_reset() { xev_reset_global_variables(); }

expr_eval_context* expr_eval_context_create(expr_eval_mem_buffer globalMemory,
                                            double* globalVariables) {
    try {
        return xev_create_compile_context(globalMemory, globalVariables);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void expr_eval_context_destroy(expr_eval_context* context) { xev_destroy_compile_context(context); }
void expr_eval_context_free_memory(expr_eval_context* context) { xev_memory_free(context->memory); }
void expr_eval_context_reset_variables(expr_eval_context* context) {
    xev_reset_context_vars(context);
}

// Null means memory ran out. The failed registration has been rolled back by then, so the same
// name can be tried again.
double* expr_eval_context_register_variable(expr_eval_context* context, const char* name) {
    try {
        return xev_register_variable(context, name);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

expr_eval_code* expr_eval_code_compile(expr_eval_context* context, const char* text) {
    if (!context) return nullptr;
    try {
        return compileCode(context, text);
    } catch (const std::bad_alloc&) {
        // Whatever the parser held is lost with the exception; the context stays usable.
        context->compileResult = nullptr;
        xev_record_error(context, 0, 0, 0, "memory exhausted");
        return nullptr;
    }
}

// The context is not touched: it is only referenced by the code object and has its own destroy
// call.
void expr_eval_code_destroy(expr_eval_code* code) {
    if (!code) return;
    xev_bytecode_destroy(code->bytecode);
    xev_destroy_exptreenode(code->tree);
    delete code;
}

// A null code object and one without a tree both give 0.0, so the result of a failed compile can
// be run as it is.
double expr_eval_code_execute(expr_eval_code* code) noexcept {
    if (!code || !code->tree) return 0.0;
    if (code->bytecode) return xev_vm_execute(code->bytecode);
    return xev_tree_run(code->tree);
}

// Skips the register program even when there is one, so both evaluators can be run on the same
// code object.
double expr_eval_code_execute_tree(expr_eval_code* code) noexcept {
    if (!code || !code->tree) return 0.0;
    return xev_tree_run(code->tree);
}

expr_eval_mem_buffer expr_eval_context_get_memory(expr_eval_context* context) {
    return context->memory;
}
expr_eval_mem_buffer expr_eval_context_get_global_memory(expr_eval_context* context) {
    return context->globalMemory;
}

// Passes null for the end column, which this interface does not report.
const char* expr_eval_get_error(expr_eval_context* context, int* line, int* column) {
    return xev_compiler_get_error(context, line, column, nullptr);
}

bool expr_eval_error_is_limit(expr_eval_context* context) {
    return context->hasError && context->errorOverLimit;
}
