/*
 * Adapts memory operations on doubles to the expression evaluator's buffer functions, giving a
 * usable address or value even when there is no buffer.
 */
#include "visualizer/presets/aot_runtime.h"

#include "visualizer/expr/memory_buffer.h"
#include "visualizer/expr/numeric.h"

namespace {

double gSpareCell = 0.0;

}  // namespace

extern "C" {

double* eel_megabuf_ref(expr_eval_mem_buffer buffer, double index) noexcept {
    double* element = xev_memory_allocate(buffer, xev::memIndex(index));
    if (element != nullptr) return element;
    // Clears what an earlier caller may have stored, so a miss reads as 0. Two misses share one
    // address.
    gSpareCell = 0.0;
    return &gSpareCell;
}

double eel_memcpy_impl(expr_eval_mem_buffer buffer, double destination, double source,
                       double count) noexcept {
    if (buffer == nullptr) return 0.0;
    // Operands go by address, so the value returned is destination as it stands after the call.
    xev_memory_copy(buffer, &destination, &source, &count);
    return destination;
}

double eel_memset_impl(expr_eval_mem_buffer buffer, double destination, double value,
                       double count) noexcept {
    if (buffer == nullptr) return 0.0;
    xev_memory_set(buffer, &destination, &value, &count);
    return destination;
}

double eel_freembuf_impl(expr_eval_mem_buffer buffer, double index) noexcept {
    xev_memory_free_block(buffer, xev::memIndex(index));
    return index;
}

}  // extern "C"
