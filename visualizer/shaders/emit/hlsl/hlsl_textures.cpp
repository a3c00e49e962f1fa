#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

using rules::samplerNameOf;

std::string HLSLEmitter::emitTextureSample2D(const FunctionCallExpr& call) {
    const std::string t = emitTextureName(call.args[0].get());
    const std::string s = selectSampler(samplerNameOf(call.args[0].get()), t);
    return sampleText(t, s, emitSampleCoordinate(call.args[1].get(), 2));
}

std::string HLSLEmitter::emitTextureSampleLevelOrBias(const FunctionCallExpr& call, bool level) {
    const std::string t = emitTextureName(call.args[0].get());
    const std::string s = selectSampler(samplerNameOf(call.args[0].get()), t);
    const Expr* coordinate = call.args[1].get();
    const std::string c = emitExpr(coordinate);
    // The coordinate is read twice (place and level); anything more than a
    // name goes through the library form, which evaluates it once.
    if (!rules::isCheapToRepeat(coordinate))
        return std::string(level ? "_md_sample_level(" : "_md_sample_bias(") + t + ", " + s + ", " +
               c + ")";
    return t + (level ? ".SampleLevel(" : ".SampleBias(") + s + ", (" + c + ").xy, (" + c + ").w)";
}

}  // namespace visualizer::hlsl
