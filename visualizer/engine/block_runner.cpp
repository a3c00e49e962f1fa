/*
 * Chooses the evaluator for one expression block and looks up the native blocks of a preset's
 * custom elements. A bound native form runs only on the native path and needs no context.
 */
#include "visualizer/engine/block_runner.h"

#include "visualizer/engine/diagnostics.h"
#include "visualizer/expr/expr_eval.h"

namespace visualizer {

void BlockRunner::run(AotBinding* binding, ExpressionContext* context,
                      int32_t index) const noexcept {
    if (binding != nullptr && path_ == EquationPath::Native) {
        binding->run();
        return;
    }
    // The native path also arrives here when nothing is bound, and then ends on the register
    // machine.
    expr_eval_code* program = context != nullptr ? context->program(index) : nullptr;
    if (program == nullptr) return;
    if (path_ == EquationPath::Tree) {
        expr_eval_code_execute_tree(program);
    } else {
        expr_eval_code_execute(program);
    }
}

const eel2_aot_preset_t* customElementBlocksOf(const Preset& preset) {
    if (milkdropEnvEnabled("MILKDROP_DISABLE_AOT")) return nullptr;
    return eel2_aot_find_preset(presetFileName(preset.path).c_str());
}

}  // namespace visualizer
