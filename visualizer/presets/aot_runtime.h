#pragma once

// The runtime that generated native equations call for memory access. Render thread only
// (the spare cell is process-wide).

#include "visualizer/expr/expr_eval.h"

extern "C" {

// The element's address, or a spare cell reset to 0 on every hand-out when the buffer is
// null or the index names no element.
double* eel_megabuf_ref(expr_eval_mem_buffer buffer, double index) noexcept;
double eel_memcpy_impl(expr_eval_mem_buffer buffer, double destination, double source,
                       double count) noexcept;
double eel_memset_impl(expr_eval_mem_buffer buffer, double destination, double value,
                       double count) noexcept;
double eel_freembuf_impl(expr_eval_mem_buffer buffer, double index) noexcept;

}  // extern "C"
