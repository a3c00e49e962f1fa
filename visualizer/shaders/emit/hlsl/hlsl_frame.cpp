/*
 * Configures the shared Emitter for HLSL and joins the sections of one shader into a single text.
 * emit calls beginShader before it writes anything, and the sections then read shared state such
 * as isWarp, hasLoops, helperNames and globalVars. The order of the text matters because HLSL
 * needs a name declared before its use, so buffers, structs, globals and library functions come
 * ahead of the helpers and the two entry functions.
 */
#include <climits>
#include <string>
#include <unordered_set>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

// HLSL is the presets' own language: its intrinsics, sincos and row-major
// matrices as they are; built-in values read past the preset's own names.
HLSLEmitter::HLSLEmitter()
    : Emitter(Dialect{.mix = "lerp",
                      .frac = "frac",
                      .maxScaledLoopBound = INT_MAX,
                      .sinCosIsOneStatement = true,
                      .transposesMatrixIndexing = false,
                      .castsIntSaturateArgument = false,
                      .readsBuiltinsThroughShadows = true,
                      .globalsInMain = Dialect::GlobalsInMain::BeforeBuiltins,
                      .keepsHelperWidthsInMain = true}) {}

bool HLSLEmitter::isReserved(const std::string& name) const {
    static const rules::NameSet kNames = rules::NameSet::intrinsicsAnd(
        {"atan2", "fmod", "frac", "lerp", "rsqrt", "saturate", "ddx", "ddy"});
    return kNames.contains(name);
}

std::string HLSLEmitter::emitTypeName(const Type& type) const {
    // Rows come first: matrixRows 3 and width 2 give float3x2. This test has to precede the float
    // one, which looks only at the width and would give float2.
    if (type.matrixRows >= 1)
        return "float" + std::to_string(type.matrixRows) + "x" + std::to_string(type.width);
    if (type.base == BaseType::Float)
        return type.width == 1 ? "float" : "float" + std::to_string(type.width);
    return type.toString();
}

std::string HLSLEmitter::fp(int width, int rows) const {
    return emitTypeName(Type(BaseType::Float, width, rows));
}

std::string HLSLEmitter::emit(const Program& program, bool warp,
                              const std::vector<std::string>& extras, float scale) {
    beginShader(program, warp, extras, scale);
    std::string out = preambleText();
    out += uniformBufferText() + "\n";
    out += emitTextureAndSamplerDeclarations() + "\n";
    out += emitVertexStructs() + "\n";
    // A plain HLSL global is a read-only uniform; static makes the counter writable.
    if (hasLoops) out += "static int " + std::string(kLoopCounter) + " = 0;\n\n";
    // These globals are written only for a preset with helpers, and ahead of the helper functions.
    if (!helperNames.empty()) out += emitStaticGlobals(program);
    out += functionLibraryText() + "\n";
    out += emitHelperFunctions(program);
    // The pixel function first: the vertex function works out the per-draw values it wrote.
    const std::string pixel = emitPixelFunction(program);
    out += emitVertexFunction() + "\n";
    out += pixel;
    return out;
}

std::string HLSLEmitter::emitStaticGlobals(const Program&) {
    std::string out =
        "static float4 _md_roam_cos;\n"
        "static float4 _md_roam_sin;\n"
        "static float4 _md_slow_roam_cos;\n"
        "static float4 _md_slow_roam_sin;\n"
        "static float3 _md_hue_shader;\n";
    // Each global starts from a zero cast of its own type, so a float2x2 gets (float2x2)0.
    for (const auto& [name, type] : globalVars) {
        const std::string t = emitTypeName(type);
        out += "static " + t + " " + writtenName(name) + " = (" + t + ")0;\n";
    }
    out += "\n";
    return out;
}

// The warp stage cuts negative colour to 0 and passes the vertex alpha on; the composite stage
// returns its colour as it is, with alpha 1.
std::string HLSLEmitter::emitPixelFunction(const Program& program) {
    return emitEntryFunction(
        program,
        isWarp ? "float4 warpPixel(WarpVertexOut input) : SV_TARGET\n{\n"
               : "float4 compositePixel(CompositeVertexOut input) : SV_TARGET\n{\n",
        isWarp ? "    return float4(max(ret, float3(0, 0, 0)), input.color.a);\n"
               : "    return float4(ret, 1.0);\n");
}

std::string HLSLEmitter::emitPrecompHandOff() const {
    std::string out;
    // These are plain assignments without a type, so every _md_ name written here must already be
    // declared, as emitStaticGlobals does for _md_roam_cos.
    for (const char* name : kPrecompNames)
        out += "    " + precompValue(name) + " = " + builtinValue(name) + ";\n";
    return out;
}

}  // namespace visualizer::hlsl
