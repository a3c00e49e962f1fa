/*
 * Assembles the complete Metal source for one pass. emit stores the settings of the run, lets
 * beginShader take in the program, then joins the parts so that each declaration stands before its
 * use, with the fragment function last. fp and emitTypeName read halfPrecision, so the type names
 * they generate follow the precision of the current run.
 */
#include <string>
#include <unordered_set>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

MSLEmitter::MSLEmitter()
    : Emitter(Dialect{.ddx = "dfdx", .ddy = "dfdy", .discard = "discard_fragment();"}) {}

bool MSLEmitter::isReserved(const std::string& name) const {
    // Metal functions on top of the shared intrinsic names; the set is built once, on the first
    // call.
    static const rules::NameSet kNames = rules::NameSet::intrinsicsAnd(
        {"atan2", "fmod", "fract", "mix", "rsqrt", "saturate", "select"});
    return kNames.contains(name);
}

// A rows value of 0 means a scalar or vector: fp(1, 0) is float and fp(3, 0) is float3. From 1 up
// it means a matrix: fp(4, 3) is float4x3. With halfPrecision set, half takes the place of float.
std::string MSLEmitter::fp(int width, int rows) const {
    std::string out = halfPrecision ? "half" : "float";
    if (rows >= 1) return out + std::to_string(width) + "x" + std::to_string(rows);
    if (width > 1) out += std::to_string(width);
    return out;
}

std::string MSLEmitter::emitTypeName(const Type& type) const {
    if (type.isMatrix()) return fp(type.width, type.matrixRows);
    if (type.base == BaseType::Float) return fp(type.width, 0);
    return type.toString();
}

std::string MSLEmitter::emit(const Program& program, bool warp,
                             const std::vector<std::string>& extras, bool half, float scale,
                             bool pointSampled) {
    pointSampledMain = pointSampled;
    halfPrecision = half;
    // Cleared so that names recorded for an earlier shader's helpers cannot hide globals in this
    // one.
    helperLocalNames.clear();
    beginShader(program, warp, extras, scale);

    std::string out = emitPreamble();
    out += uniformDeclarationText();
    // Helper parameter lists name this struct, so it has to come before the helpers.
    if (!helperNames.empty()) out += emitPrecompStruct();
    out += "\n";
    out += emitVertexFunction();
    out += "\n";
    out += emitLumFunction();
    out += emitOnceHelpers();
    out += "\n";
    if (!helperNames.empty()) out += emitHelperFunctions(program);
    out += emitFragmentFunction(program);
    return out;
}

std::string MSLEmitter::emitFragmentFunction(const Program& program) {
    std::string out = isWarp ? "fragment float4 warpFragment(\n    WarpVertexOut in [[stage_in]],\n"
                             : "fragment float4 compositeFragment(\n    CompositeVertexOut in "
                               "[[stage_in]],\n";
    out += "    constant MilkDropUniforms& _md_u [[buffer(0)]],\n";
    static const char* const kTextures[] = {
        "    texture2d<float> texMain [[texture(0)]],\n",
        "    texture2d<float> texBlur1 [[texture(1)]],\n",
        "    texture2d<float> texBlur2 [[texture(2)]],\n",
        "    texture2d<float> texBlur3 [[texture(3)]],\n",
        "    texture2d<float> texNoiseLQ [[texture(4)]],\n",
        "    texture2d<float> texNoiseMQ [[texture(5)]],\n",
        "    texture2d<float> texNoiseHQ [[texture(6)]],\n",
        "    texture3d<float> texNoiseVolLQ [[texture(7)]],\n",
        "    texture3d<float> texNoiseVolHQ [[texture(8)]],\n",
    };
    for (const char* line : kTextures) out += line;
    for (size_t i = 0; i < extraTextures.size(); ++i)
        out += "    texture2d<float> " + extraTextures[i] + " [[texture(" +
               std::to_string(extraTextureBinding(i)) + ")]],\n";
    out +=
        "    sampler samplerMain [[sampler(0)]],\n"
        "    sampler samplerNoise [[sampler(1)]],\n"
        "    sampler samplerMainClamp [[sampler(2)]],\n"
        "    sampler samplerPointWrap [[sampler(3)]],\n"
        "    sampler samplerPointClamp [[sampler(4)]]";
    // With nine fixed textures and this one, 21 of the 31 indices remain, which is the limit in
    // kMaxExtraTextures.
    if (!isWarp) out += ",\n    texture2d<float> texPrevFrame [[texture(20)]]";
    out += ")\n{\n";
    // The warp pass cuts negative colours to zero and takes alpha from the vertex colour; the
    // composite is written opaque.
    return emitEntryFunction(program, out,
                             isWarp
                                 ? "    return float4(max(ret, " + fp(3, 0) + "(0)), in.color.a);\n"
                                 : std::string("    return float4(ret, 1.0);\n"));
}

// The braces fill the struct by position, so precompArguments must give its values in the field
// order of emitPrecompStruct.
std::string MSLEmitter::emitPrecompHandOff() const {
    return "    _MD_Precomp _pc = { " + precompArguments() + " };\n";
}

}  // namespace visualizer::hlsl
