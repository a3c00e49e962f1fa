#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

namespace {

std::string samplerNameOf(const Expr* argument) {
    return argument->kind == ExprKind::Identifier
               ? static_cast<const IdentifierExpr*>(argument)->name
               : std::string();
}

}  // namespace

std::string HLSLEmitter::mapSamplerToTexture(const std::string& samplerName) const {
    return rules::mapSamplerToTexture(samplerName, isWarp);
}

std::string HLSLEmitter::emitTextureName(const Expr* argument) {
    if (argument->kind != ExprKind::Identifier) return emitExpr(argument);
    return rules::textureOfSamplerName(static_cast<const IdentifierExpr*>(argument)->name, isWarp,
                                       extraTextures);
}

std::string HLSLEmitter::selectSampler(const std::string& samplerName,
                                       const std::string& textureName) {
    return rules::selectSampler(samplerName, textureName);
}

std::string HLSLEmitter::emitTextureSample2D(const FunctionCallExpr& call) {
    const std::string t = emitTextureName(call.args[0].get());
    const std::string s = selectSampler(samplerNameOf(call.args[0].get()), t);
    return t + ".Sample(" + s + ", " +
           emitWithConversion(call.args[1].get(), Type(BaseType::Float, 2)) + ")";
}

std::string HLSLEmitter::emitTextureSample3D(const FunctionCallExpr& call) {
    return emitTextureName(call.args[0].get()) + ".Sample(samplerNoise, " +
           emitWithConversion(call.args[1].get(), Type(BaseType::Float, 3)) + ")";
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
