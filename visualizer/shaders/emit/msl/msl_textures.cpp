/*
 * Writes the Metal text for texture reads: a plain 2D sample, a sample whose fourth coordinate
 * component is a level or a bias, and a pixel read of texMain. The first and the last convert the
 * coordinate to two floats, may shift it by a texel offset, and then build the sample call; the
 * level or bias form applies no shift.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::envOn;

}  // namespace

std::string MSLEmitter::castTexSample(const std::string& text) const {
    return halfPrecision ? fp(4, 0) + "(" + text + ")" : text;
}

// In a warp shader an unset or empty variable leaves the choice to pointSampledMain, "0" turns the
// offset off and other text turns it on.
bool MSLEmitter::mainTexelOffsetOn() const {
    if (!isWarp) return envOn("MILKDROP_MSL_COMP_MAIN_SAMPLE_TEXEL_OFFSET");
    const char* value = std::getenv("MILKDROP_MSL_MAIN_SAMPLE_TEXEL_OFFSET");
    if (value == nullptr || value[0] == '\0') return pointSampledMain;
    return std::string(value) != "0";
}

// At half precision the converted text is wrapped in float2 or the like, so the coordinate goes
// into the sample call at full precision.
std::string MSLEmitter::emitSampleCoordinate(const Expr* expr, int width) {
    const std::string c = emitWithConversion(expr, Type(BaseType::Float, width));
    return halfPrecision ? "float" + std::to_string(width) + "(" + c + ")" : c;
}

std::string MSLEmitter::emitTextureSample2D(const FunctionCallExpr& call) {
    const Expr* sampler = call.args[0].get();
    const std::string s = rules::samplerNameOf(sampler);
    const std::string t = emitTextureName(sampler);
    std::string c = emitSampleCoordinate(call.args[1].get(), 2);
    if (t == "texMain" && mainTexelOffsetOn()) c = applyMainSampleTexelOffset(c);
    return sampledValue(sampleText(t, selectSampler(s, t), c));
}

// "0.25" shifts both axes by 0.25, "0.25,-0.5" sets them apart, and text that does not parse keeps
// -0.5 for both. A zero offset returns the coordinate unchanged.
std::string MSLEmitter::applyMainSampleTexelOffset(const std::string& c) const {
    float x = -0.5f;
    float y = -0.5f;
    const char* value = std::getenv("MILKDROP_MSL_MAIN_SAMPLE_TEXEL_OFFSET");
    if (value != nullptr && value[0] != '\0') {
        if (std::string(value) == "0") return c;
        float a = 0.0f;
        float b = 0.0f;
        const int read = std::sscanf(value, "%f,%f", &a, &b);
        if (read == 1) x = y = a;
        if (read == 2) {
            x = a;
            y = b;
        }
        if (x == 0.0f && y == 0.0f) return c;
    }
    return rules::texelOffsetCoordinate(c, fp(2, 0), x, y);
}

std::string MSLEmitter::emitTextureSampleLevelOrBias(const FunctionCallExpr& call, bool level) {
    const Expr* sampler = call.args[0].get();
    const std::string t = emitTextureName(sampler);
    const std::string s = rules::samplerNameOf(sampler);
    const std::string c = emitExpr(call.args[1].get());
    // The coordinate's text is written twice, in parentheses so that .xy and .w apply to the whole
    // expression: uv gives float2((uv).xy) and level((uv).w).
    return castTexSample(t + ".sample(" + selectSampler(s, t) + ", float2((" + c + ").xy), " +
                         (level ? "level((" : "bias((") + c + ").w))");
}

std::string MSLEmitter::emitGetPixel(const FunctionCallExpr& call) {
    std::string c = emitSampleCoordinate(call.args[0].get(), 2);
    if (mainTexelOffsetOn()) c = applyMainSampleTexelOffset(c);
    return sampledValue(sampleText("texMain", "samplerMain", c));
}

}  // namespace visualizer::hlsl
