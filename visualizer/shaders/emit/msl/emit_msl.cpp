/*
 * Offers the Metal translation as a plain function: the arguments go unchanged to a local
 * MSLEmitter, whose state ends with the call.
 */
#include "visualizer/shaders/emit/msl/emit_msl.h"

#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

std::string emitMSL(const Program& program, bool isWarp,
                    const std::vector<std::string>& extraTextures, bool halfPrecision,
                    float iterationScale, bool pointSampledMain) {
    MSLEmitter emitter;
    return emitter.emit(program, isWarp, extraTextures, halfPrecision, iterationScale,
                        pointSampledMain);
}

}  // namespace visualizer::hlsl
