/*
 * Turns names into variable slots and equation texts into numbered programs, all inside one
 * evaluator context. A caller gets a context from create, binds the names it wants to exchange,
 * compiles its texts and keeps the returned indices for execute. Values pass through the slots, so
 * running a program takes only its index.
 */
#include "visualizer/presets/expression_context.h"

#include "visualizer/expr/memory_buffer.h"

namespace visualizer {

std::unique_ptr<ExpressionContext> ExpressionContext::create(expr_eval_mem_buffer globalMemory,
                                                             double* globalVariables) {
    auto wrapper = std::make_unique<ExpressionContext>();
    wrapper->context = expr_eval_context_create(globalMemory, globalVariables);
    // The limit is set before the context is handed out, so no program of it can run without the
    // limit.
    xev_memory_set_block_limit(expr_eval_context_get_memory(wrapper->context), kPresetBufferBlocks);
    return wrapper;
}

ExpressionContext::~ExpressionContext() {
    // Programs were compiled in the context, so they go first, then the context, and last the
    // memory buffer, if one is owned.
    for (expr_eval_code* code : programs) expr_eval_code_destroy(code);
    programs.clear();
    if (context != nullptr) expr_eval_context_destroy(context);
    if (memory != nullptr) expr_eval_memory_buffer_destroy(memory);
}

double* ExpressionContext::bindVariable(const std::string& name) {
    if (auto it = variables.find(name); it != variables.end()) return it->second;
    double* slot = expr_eval_context_register_variable(context, name.c_str());
    variables.emplace(name, slot);
    return slot;
}

// Programs are only appended, so an index stays valid for the life of the object. Empty text
// returns before the evaluator is called, so getError then still describes the compile before it.
int32_t ExpressionContext::compile(const std::string& code) {
    if (code.empty() || context == nullptr) return -1;
    expr_eval_code* compiled = expr_eval_code_compile(context, code.c_str());
    if (compiled == nullptr) return -1;
    programs.push_back(compiled);
    return static_cast<int32_t>(programs.size() - 1);
}

// The -1 of a failed compile gives null here, which execute turns into 0.0, so callers may run an
// index without testing it.
expr_eval_code* ExpressionContext::program(int32_t index) const noexcept {
    if (index < 0 || static_cast<std::size_t>(index) >= programs.size()) return nullptr;
    return programs[static_cast<std::size_t>(index)];
}

double ExpressionContext::execute(int32_t index) noexcept {
    expr_eval_code* code = program(index);
    return code == nullptr ? 0.0 : expr_eval_code_execute(code);
}

std::string ExpressionContext::getError() const {
    if (context == nullptr) return {};
    int line = 0;
    int column = 0;
    const char* text = expr_eval_get_error(context, &line, &column);
    if (text == nullptr || *text == '\0') return {};
    return std::string(text) + " (line " + std::to_string(line) + ", col " +
           std::to_string(column) + ")";
}

}  // namespace visualizer
