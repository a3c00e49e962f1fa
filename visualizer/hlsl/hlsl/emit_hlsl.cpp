/*
 * Runs one HLSLEmitter over a parsed program and returns the text it emits; each call builds its
 * own emitter object.
 */
#include "visualizer/hlsl/hlsl/emit_hlsl.h"

#include "visualizer/hlsl/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

std::string emitHLSL(const Program& program, bool isWarp,
                     const std::vector<std::string>& extraTextures, float iterationScale) {
    HLSLEmitter emitter;
    return emitter.emit(program, isWarp, extraTextures, iterationScale);
}

}  // namespace visualizer::hlsl
