/*
 * Runs one MSLEmitter over a parsed program, handing on the precision, iteration and sampling
 * options as given; each call builds its own emitter object.
 */
#include "visualizer/hlsl/msl/emit_msl.h"

#include "visualizer/hlsl/msl/msl_emitter.h"

namespace visualizer::hlsl {

std::string emitMSL(const Program& program, bool isWarp,
                    const std::vector<std::string>& extraTextures, bool halfPrecision,
                    float iterationScale, bool pointSampledMain) {
    MSLEmitter emitter;
    return emitter.emit(program, isWarp, extraTextures, halfPrecision, iterationScale,
                        pointSampledMain);
}

}  // namespace visualizer::hlsl
