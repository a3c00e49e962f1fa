#pragma once

// One evaluator context of a preset with the programs compiled in it and the variables
// bound through it. Created with the preset's shared memory and register block, which it
// does not own; it is destroyed before them (the run-time state and the wave, shape and
// sprite records hold it through a unique owner). Used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "visualizer/expr/expr_eval.h"

namespace visualizer {

// Blocks (of 65,536 doubles, 512 KiB) that any one buffer of a preset may hold. A preset
// has its `gmegabuf` and at most 15 contexts with a `megabuf` each (per-frame, per-pixel,
// two per wave, one per shape, the sprite), so it holds at most 16 x 16 blocks: 128 MiB.
inline constexpr uint32_t kPresetBufferBlocks = 16;

class ExpressionContext {
public:
    // A context on the preset's `gmegabuf` and `reg00` to `reg99` block.
    static std::unique_ptr<ExpressionContext> create(expr_eval_mem_buffer globalMemory,
                                                     double* globalVariables);
    ExpressionContext() = default;
    ~ExpressionContext();
    ExpressionContext(const ExpressionContext&) = delete;
    ExpressionContext& operator=(const ExpressionContext&) = delete;

    // The variable's slot; names are matched exactly here, while the evaluator ignores
    // case, so "Zoom" after "zoom" adds an entry holding the same slot.
    double* bindVariable(const std::string& name);
    // The new program's index, or -1 for empty text or a failed compile.
    int32_t compile(const std::string& code);
    // The program's value; 0 for an index that names no program.
    double execute(int32_t index) noexcept;
    // "<text> (line L, col C)", or empty when the last compile succeeded.
    std::string getError() const;
    // Whether the last failed compile hit a limit of the evaluator (text length, variable
    // count) rather than an error in the text.
    bool errorIsLimit() const { return context != nullptr && expr_eval_error_is_limit(context); }

    expr_eval_context* evaluator() const { return context; }
    expr_eval_code* program(int32_t index) const noexcept;
    std::size_t programCount() const { return programs.size(); }

    expr_eval_mem_buffer memory = nullptr;  // owned when set; the set-up paths leave it null
    expr_eval_context* context = nullptr;   // owned
    std::vector<expr_eval_code*> programs;  // owned
    std::unordered_map<std::string, double*> variables;
};

}  // namespace visualizer
