#pragma once

// A native equation block tied to the variables of the context where the same block was
// compiled. The frame holds the variables during a call, then the addresses of the
// context's own and global memory buffers. Destroyed before (or with) its context; used
// by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "visualizer/presets/aot_registry.h"

namespace visualizer {

class ExpressionContext;

struct AotBinding {
    eel2_aot_fn fn = nullptr;
    std::vector<double*> slots;
    std::vector<double> frame;  // count + 2 cells
    int32_t count = 0;
    const char* const* varNames = nullptr;
    bool direct = false;  // the engine's own slot pointers point into `frame`

    // Copy in, call, copy out (a bare call in direct mode). Allocates nothing.
    void run() noexcept;
    // The frame cell of a name, or null when the block does not use it.
    double* cellOf(const char* name) noexcept;
};

// False when the slot has no function or names, or a name is missing; names bound before
// a failure stay registered in the context.
bool buildAotBinding(const eel2_aot_expr_t& expr, ExpressionContext& context, AotBinding& binding);
std::unique_ptr<AotBinding> makeAotBinding(const eel2_aot_expr_t& expr, ExpressionContext& context);
// The binding of a row's slot for a block whose text is `code`; null, and nothing registered
// in the context, when the slot's native form was generated from another text (the preset
// was edited since) or the binding fails.
std::unique_ptr<AotBinding> makeAotBinding(const eel2_aot_preset_t& row, int slot,
                                           const std::string& code, ExpressionContext& context);

}  // namespace visualizer
