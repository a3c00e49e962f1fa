/*
 * Connects a native block to a context's variables: building resolves each name to a slot pointer,
 * and each run passes the values through one flat frame of doubles.
 */
#include "visualizer/presets/aot_binding.h"

#include <cstring>

#include "visualizer/presets/expression_context.h"

namespace visualizer {

namespace {

// Carries the pointer's bytes unchanged inside a double; the generated code copies them back out
// with memcpy. The number itself has no meaning.
double addressCell(expr_eval_mem_buffer buffer) {
    double cell = 0.0;
    static_assert(sizeof(buffer) <= sizeof(cell));
    std::memcpy(&cell, &buffer, sizeof buffer);
    return cell;
}

}  // namespace

void AotBinding::run() noexcept {
    if (fn == nullptr) return;
    const std::size_t n = static_cast<std::size_t>(count);
    if (!direct) {
        for (std::size_t k = 0; k < n; ++k) frame[k] = *slots[k];
    }
    fn(frame.data());
    if (!direct) {
        // Only the first `count` cells go back, so the two address cells stay in place for the
        // next run.
        for (std::size_t k = 0; k < n; ++k) *slots[k] = frame[k];
    }
}

double* AotBinding::cellOf(const char* name) noexcept {
    for (int32_t k = 0; k < count; ++k) {
        if (varNames[k] != nullptr && std::strcmp(varNames[k], name) == 0) {
            // The pointer leads into `frame` and is invalid once that vector reallocates.
            return &frame[static_cast<std::size_t>(k)];
        }
    }
    return nullptr;
}

bool buildAotBinding(const eel2_aot_expr_t& expr, ExpressionContext& context, AotBinding& binding) {
    if (expr.fn == nullptr || expr.var_names == nullptr || expr.count <= 0) return false;
    binding.fn = expr.fn;
    binding.count = expr.count;
    binding.varNames = expr.var_names;
    binding.slots.assign(static_cast<std::size_t>(expr.count), nullptr);
    // With 3 variables, cells 0 to 2 hold them, cell 3 the context's own memory and cell 4 the
    // global one.
    binding.frame.assign(static_cast<std::size_t>(expr.count) + 2, 0.0);
    for (int32_t k = 0; k < expr.count; ++k) {
        if (expr.var_names[k] == nullptr) return false;
        binding.slots[static_cast<std::size_t>(k)] = context.bindVariable(expr.var_names[k]);
    }
    binding.frame[static_cast<std::size_t>(expr.count)] =
        addressCell(expr_eval_context_get_memory(context.evaluator()));
    binding.frame[static_cast<std::size_t>(expr.count) + 1] =
        addressCell(expr_eval_context_get_global_memory(context.evaluator()));
    return true;
}

std::unique_ptr<AotBinding> makeAotBinding(const eel2_aot_expr_t& expr,
                                           ExpressionContext& context) {
    auto binding = std::make_unique<AotBinding>();
    if (!buildAotBinding(expr, context, *binding)) return nullptr;
    return binding;
}

std::unique_ptr<AotBinding> makeAotBinding(const eel2_aot_preset_t& row, int slot,
                                           const std::string& code, ExpressionContext& context) {
    // The text is compared before anything is bound, so a mismatch leaves the context untouched.
    if (!aotSlotMatches(row, slot, code)) return nullptr;
    return makeAotBinding(row.exprs[slot], context);
}

}  // namespace visualizer
