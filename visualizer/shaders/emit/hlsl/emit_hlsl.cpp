/*
 * Hands a parsed program to a local HLSLEmitter and returns its text, so nothing gathered while
 * emitting outlives the call.
 */
#include "visualizer/shaders/emit/hlsl/emit_hlsl.h"

#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

std::string emitHLSL(const Program& program, bool isWarp,
                     const std::vector<std::string>& extraTextures, float iterationScale) {
    HLSLEmitter emitter;
    return emitter.emit(program, isWarp, extraTextures, iterationScale);
}

}  // namespace visualizer::hlsl
