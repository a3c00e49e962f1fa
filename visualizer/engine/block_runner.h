#pragma once

// Runs one expression block of the preset on screen the way the engine is set to: its
// native form where one is bound, else the compiled program on the register machine or,
// to check the evaluators against each other, on the syntax tree. A value the engine
// makes for each frame and hands to the layers that run preset code.
//
// Threads: any; a runner holds no state but the path (the blocks it runs belong to the
// caller's thread).

#include <cstdint>

#include "visualizer/presets/aot_binding.h"
#include "visualizer/presets/aot_registry.h"
#include "visualizer/presets/expression_context.h"
#include "visualizer/presets/preset.h"

namespace visualizer {

// Which evaluator runs the equation blocks: native forms where bound, else the register
// machine; the other two paths exist to check the evaluators against each other.
enum class EquationPath { Native, Machine, Tree };

class BlockRunner {
public:
    explicit BlockRunner(EquationPath path) noexcept : path_(path) {}

    // Nothing for a missing context or a block that did not compile (index < 0).
    void run(AotBinding* binding, ExpressionContext* context, int32_t index) const noexcept;

private:
    EquationPath path_;
};

// The native forms of the preset's custom shapes and waves: null when it has none or when
// MILKDROP_DISABLE_AOT is set.
const eel2_aot_preset_t* customElementBlocksOf(const Preset& preset);

}  // namespace visualizer
