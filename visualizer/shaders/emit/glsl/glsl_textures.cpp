#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::envOn;

std::string formatG(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

}  // namespace

std::string GLSLEmitter::mapSamplerToUniform(const std::string& name) const {
    return rules::mapSamplerToTexture(name, isWarp);
}

std::string GLSLEmitter::emitTextureName(const Expr* expr) {
    if (expr->kind != ExprKind::Identifier) return emitExpr(expr);
    return rules::textureOfSamplerName(static_cast<const IdentifierExpr*>(expr)->name, isWarp,
                                       extraTextures);
}

bool GLSLEmitter::isPointSampler(const std::string& name) {
    return name.find("_pw_") != std::string::npos || name.find("_pc_") != std::string::npos;
}

std::string GLSLEmitter::emitTextureSample2D(const FunctionCallExpr& call) {
    const Expr* sampler = call.args[0].get();
    const std::string s = sampler->kind == ExprKind::Identifier
                              ? static_cast<const IdentifierExpr*>(sampler)->name
                              : std::string();
    const std::string t = emitTextureName(sampler);
    std::string u = emitWithConversion(call.args[1].get(), Type(BaseType::Float, 2));
    if (t == "texMain" && (isWarp || envOn("MILKDROP_GLSL_COMP_MAIN_SAMPLE_TEXEL_OFFSET")))
        u = applyMainSampleTexelOffset(u);
    bool clamped = false;
    if (s.find("_fc_") != std::string::npos || s.find("_pc_") != std::string::npos) {
        const std::string h = "(vec2(0.5) / vec2(textureSize(" + t + ", 0)))";
        u = "clamp(" + u + ", " + h + ", vec2(1.0) - " + h + ")";
        clamped = true;
    }
    if (isPointSampler(s)) return emitPointSample2D(t, u, clamped);
    return "texture(" + t + ", " + u + ")";
}

std::string GLSLEmitter::emitPointSample2D(const std::string& t, const std::string& u,
                                           bool clamped) {
    const std::string z = "textureSize(" + t + ", 0)";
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
    if (read == 1) y = x;
    if (read < 1) x = y = 0.0f;
    if (x == 0.0f && y == 0.0f) return u;
    return "(" + u + " + vec2(" + formatG(x) + " / _md_u.texsize_x, " + formatG(y) +
           " / _md_u.texsize_y))";
}

std::string GLSLEmitter::emitTextureSample3D(const FunctionCallExpr& call) {
    return "texture(" + emitTextureName(call.args[0].get()) + ", " +
           emitWithConversion(call.args[1].get(), Type(BaseType::Float, 3)) + ")";
}

}  // namespace visualizer::hlsl
