/*
 * Builds the GLSL text of texture reads. The sampler's source name picks the addressing, through
 * the marks _fc_, _pc_ and _pw_ in it, while the emitted name is what the text reads from.
 * Coordinates are offset first, then clamped, then passed on to a point or a filtered read.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::envOn;

}  // namespace

bool GLSLEmitter::isPointSampler(const std::string& name) {
    return name.find("_pw_") != std::string::npos || name.find("_pc_") != std::string::npos;
}

std::string GLSLEmitter::emitTextureSample2D(const FunctionCallExpr& call) {
    const Expr* sampler = call.args[0].get();
    const std::string s = rules::samplerNameOf(sampler);
    const std::string t = emitTextureName(sampler);
    std::string u = emitWithConversion(call.args[1].get(), Type(BaseType::Float, 2));
    if (t == "texMain" && (isWarp || envOn("MILKDROP_GLSL_COMP_MAIN_SAMPLE_TEXEL_OFFSET")))
        u = applyMainSampleTexelOffset(u);
    bool clamped = false;
    if (s.find("_fc_") != std::string::npos || s.find("_pc_") != std::string::npos) {
        // Half a texel is kept free at each edge, so filtering cannot reach across it: at 256
        // texels the range is 0.5/256 to 1 - 0.5/256.
        const std::string h = "(vec2(0.5) / vec2(textureSize(" + t + ", 0)))";
        u = "clamp(" + u + ", " + h + ", vec2(1.0) - " + h + ")";
        clamped = true;
    }
    if (isPointSampler(s)) return emitPointSample2D(t, u, clamped);
    return sampleText(t, s, u);
}

std::string GLSLEmitter::emitPointSample2D(const std::string& t, const std::string& u,
                                           bool clamped) {
    const std::string z = "textureSize(" + t + ", 0)";
    // Wrapping relies on GLSL's mod giving no negative result: -0.25 at 256 texels is -64 and
    // lands on 192.
    const std::string p =
        clamped ? "clamp(ivec2((" + u + ") * vec2(" + z + ")), ivec2(0), " + z + " - 1)"
                : "ivec2(mod((" + u + ") * vec2(" + z + "), vec2(" + z + ")))";
    return "texelFetch(" + t + ", " + p + ", 0)";
}

std::string GLSLEmitter::applyMainSampleTexelOffset(const std::string& u) {
    const char* value = std::getenv("MILKDROP_GLSL_MAIN_SAMPLE_TEXEL_OFFSET");
    if (value == nullptr || value[0] == '\0' || std::string(value) == "0") return u;
    float x = 0.0f;
    float y = 0.0f;
    const int read = std::sscanf(value, "%f,%f", &x, &y);
    // A single number applies to both axes, and unreadable text counts as no offset.
    if (read == 1) y = x;
    if (read < 1) x = y = 0.0f;
    if (x == 0.0f && y == 0.0f) return u;
    return rules::texelOffsetCoordinate(u, "vec2", x, y);
}

std::string GLSLEmitter::emitTextureSampleLevelOrBias(const FunctionCallExpr& call, bool level) {
    const std::string t = emitTextureName(call.args[0].get());
    const std::string c = emitExpr(call.args[1].get());
    // The fourth component carries the level or the bias. The coordinate text is written twice,
    // hence the parentheses.
    return std::string(level ? "textureLod(" : "texture(") + t + ", (" + c + ").xy, (" + c + ").w)";
}

}  // namespace visualizer::hlsl
