#pragma once

// The expression evaluator of preset equations: memory buffers, contexts with their
// variables, compiled code objects and their execution. Plain functions over opaque
// records; failures are null results and the error text of the context.
//
// Threads: a context, its buffer and every code object compiled in it are used by one
// thread at a time. Code objects compiled on a compile thread may be handed to the render
// thread once compiling is done. The process-wide global buffer and the `reg00` to `reg99`
// block are shared without locks; the random source takes its own spin lock per draw.

#include <cstddef>

struct xev_memory_buffer;
struct xev_compile_context;
struct xev_code;

using expr_eval_mem_buffer = xev_memory_buffer*;
using expr_eval_context = xev_compile_context;
using expr_eval_code = xev_code;

// The longest program text compiled. A compiled program takes about 70 times its text in
// memory; presets' longest blocks are a few tens of kilobytes.
inline constexpr size_t kXevMaxCodeBytes = 1u << 20;

expr_eval_mem_buffer expr_eval_memory_buffer_create();
void expr_eval_memory_buffer_destroy(expr_eval_mem_buffer buffer);
void expr_eval_memory_global_destroy();
void expr_eval_global_variables_reset();

expr_eval_context* expr_eval_context_create(expr_eval_mem_buffer globalMemory,
                                            double* globalVariables);
void expr_eval_context_destroy(expr_eval_context* context);
void expr_eval_context_free_memory(expr_eval_context* context);
void expr_eval_context_reset_variables(expr_eval_context* context);
double* expr_eval_context_register_variable(expr_eval_context* context, const char* name);

// Null on an error, with its text in the context. Besides the language's own errors, a text
// longer than kXevMaxCodeBytes, a name past the context's variable cap, and a stop of the
// compile bounds in force on the thread (compile_bounds.h) are errors.
expr_eval_code* expr_eval_code_compile(expr_eval_context* context, const char* text);
void expr_eval_code_destroy(expr_eval_code* code);
// Runs the register program when there is one, else the tree. Allocates nothing once
// the memory blocks the program touches exist.
double expr_eval_code_execute(expr_eval_code* code) noexcept;
double expr_eval_code_execute_tree(expr_eval_code* code) noexcept;

expr_eval_mem_buffer expr_eval_context_get_memory(expr_eval_context* context);
expr_eval_mem_buffer expr_eval_context_get_global_memory(expr_eval_context* context);
const char* expr_eval_get_error(expr_eval_context* context, int* line, int* column);
// Whether the last failed compile failed on a limit (kXevMaxCodeBytes, the variable cap)
// rather than on its text.
bool expr_eval_error_is_limit(expr_eval_context* context);
