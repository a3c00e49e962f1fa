/*
 * Supplies the sections of the shader text that surround the preset's own code: preamble, constant
 * buffer, textures, samplers, vertex structs, vertex function and function library. Most are
 * tables of lines joined by joinLines. Texts that are the same for every shader are built once and
 * returned by reference; the others are assembled for each shader, picked by isWarp, and the
 * per-draw lines are inserted at a marker searched for from the end. The field names written into
 * the constant buffer must match those that uniform, uniformQ and uniformRand produce in
 * HLSLEmitter.
 */
#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::joinLines;

// Matrices in the constant buffer are packed by rows, so that row i of the
// rotation matrix is the engine's i-th group of four floats whatever the
// compiler's default packing.
constexpr const char* kPreamble[] = {
    "#pragma pack_matrix(row_major)",
    "#ifndef M_PI",
    "#define M_PI 3.14159265358979323846",
    "#endif",
    "#define M_PI_2 6.28318530717958647692",
    "#define M_INV_PI_2 0.15915494309189533577",
    "#define float1 float",
    "",
};

// The fields in the order the packing rules place them at the engine's offsets
// of its 464-byte block (the block ends at 460 with the last field).
constexpr const char* kScalarFields[] = {"time",     "fps",     "frame",   "bass",
                                         "mid",      "treb",    "vol",     "vol_att",
                                         "bass_att", "mid_att", "treb_att"};

// Each line names its register, so the order in the table is free but the numbers are not: they
// have to agree with the slots the textures are bound to. The two volume textures are Texture3D
// and take a three-component coordinate.
constexpr const char* kTextures[] = {
    "Texture2D texMain : register(t0);",       "Texture2D texBlur1 : register(t1);",
    "Texture2D texBlur2 : register(t2);",      "Texture2D texBlur3 : register(t3);",
    "Texture2D texNoiseLQ : register(t4);",    "Texture2D texNoiseMQ : register(t5);",
    "Texture2D texNoiseHQ : register(t6);",    "Texture3D texNoiseVolLQ : register(t7);",
    "Texture3D texNoiseVolHQ : register(t8);",
};

// Samplers have registers of their own, so s0 to s4 do not clash with t0 to t4.
constexpr const char* kSamplers[] = {
    "SamplerState samplerMain : register(s0);",
    "SamplerState samplerNoise : register(s1);",
    "SamplerState samplerMainClamp : register(s2);",
    "SamplerState samplerPointWrap : register(s3);",
    "SamplerState samplerPointClamp : register(s4);",
};

// The output struct must stay last, because emitVertexStructs adds the per-draw members before the
// final closing brace. TEXCOORD0 and TEXCOORD1 are taken here, which is why those members start at
// kPerDrawFirstTexCoord, 2.
constexpr const char* kWarpStructs[] = {
    "struct WarpVertexIn",
    "{",
    "    float2 position : POSITION;",
    "    float2 texCoord : TEXCOORD0;",
    "    float4 color : COLOR0;",
    "};",
    "",
    "struct WarpVertexOut",
    "{",
    "    float4 position : SV_POSITION;",
    "    float2 texCoord : TEXCOORD0;",
    "    float2 origCoord : TEXCOORD1;",
    "    float4 color : COLOR0;",
    "};",
};

// Follows the same layout rules as the warp structs: output struct last, and no texture coordinate
// above TEXCOORD1, so that one first slot number serves both stages.
constexpr const char* kCompositeStructs[] = {
    "struct CompositeVertexIn",
    "{",
    "    float2 position : POSITION;",
    "    float2 texCoord : TEXCOORD0;",
    "    float2 radAng : TEXCOORD1;",
    "    float4 color : COLOR0;",
    "};",
    "",
    "struct CompositeVertexOut",
    "{",
    "    float4 position : SV_POSITION;",
    "    float2 texCoord : TEXCOORD0;",
    "    float2 radAng : TEXCOORD1;",
    "    float4 color : COLOR0;",
    "};",
};

// Maps a position in 0 to 1 with y pointing down to clip space with y pointing up: (0, 0) becomes
// (-1, 1), (1, 1) becomes (1, -1), and (0.5, 0.25) becomes (0, 0.5).
constexpr const char* kPositionLine =
    "    output.position = float4(input.position.x * 2.0 - 1.0, 1.0 - input.position.y * 2.0, "
    "0.0, 1.0);";

// origCoord takes the raw 0 to 1 position, not texCoord, so the pixel function gets both the
// vertex's own texture coordinate and its place on the screen. The return line must keep its exact
// text and indent, since emitVertexFunction searches for it.
constexpr const char* kWarpVertex[] = {
    "WarpVertexOut warpVertex(WarpVertexIn input)",
    "{",
    "    WarpVertexOut output;",
    kPositionLine,
    "    output.texCoord = input.texCoord;",
    "    output.origCoord = input.position;",
    "    output.color = input.color;",
    "    return output;",
    "}",
};

// radAng is passed through from the vertex data and not computed here. The return line is a search
// marker in this table too.
constexpr const char* kCompositeVertex[] = {
    "CompositeVertexOut compositeVertex(CompositeVertexIn input)",
    "{",
    "    CompositeVertexOut output;",
    kPositionLine,
    "    output.texCoord = input.texCoord;",
    "    output.radAng = input.radAng;",
    "    output.color = input.color;",
    "    return output;",
    "}",
};

// Direct3D 9 arithmetic where presets rely on it: the shader-model polynomial
// asin/acos, logarithms and sines that stay finite, division by zero giving 0.
constexpr const char* kFunctionLibrary[] = {
    "float2 _md_asin(float2 x) { return -_md_acos(x) + float2(1.570796, 1.570796); }",
    "float3 _md_asin(float3 x) { return -_md_acos(x) + float3(1.570796, 1.570796, 1.570796); }",
    "float4 _md_asin(float4 x) { return -_md_acos(x) + float4(1.570796, 1.570796, 1.570796, "
    "1.570796); }",
    "float _md_domain_error() { return 1.0e30; }",
    "float _md_log(float x) { return x < 0.0 ? _md_domain_error() : log(x); }",
    "float2 _md_log(float2 x) { return float2(_md_log(x.x), _md_log(x.y)); }",
    "float3 _md_log(float3 x) { return float3(_md_log(x.x), _md_log(x.y), _md_log(x.z)); }",
    "float4 _md_log(float4 x) { return float4(_md_log(x.x), _md_log(x.y), _md_log(x.z), "
    "_md_log(x.w)); }",
    "float _md_log2(float x) { return x < 0.0 ? _md_domain_error() : log2(x); }",
    "float2 _md_log2(float2 x) { return float2(_md_log2(x.x), _md_log2(x.y)); }",
    "float3 _md_log2(float3 x) { return float3(_md_log2(x.x), _md_log2(x.y), _md_log2(x.z)); }",
    "float4 _md_log2(float4 x) { return float4(_md_log2(x.x), _md_log2(x.y), _md_log2(x.z), "
    "_md_log2(x.w)); }",
    "float _md_sin(float x) { return (isnan(x) || isinf(x) || abs(x) > 1.0e20) ? 0.0 : sin(x); }",
    "float2 _md_sin(float2 x) { return float2(_md_sin(x.x), _md_sin(x.y)); }",
    "float3 _md_sin(float3 x) { return float3(_md_sin(x.x), _md_sin(x.y), _md_sin(x.z)); }",
    "float4 _md_sin(float4 x) { return float4(_md_sin(x.x), _md_sin(x.y), _md_sin(x.z), "
    "_md_sin(x.w)); }",
    "float _md_cos(float x) { return (isnan(x) || isinf(x) || abs(x) > 1.0e20) ? 0.0 : cos(x); }",
    "float2 _md_cos(float2 x) { return float2(_md_cos(x.x), _md_cos(x.y)); }",
    "float3 _md_cos(float3 x) { return float3(_md_cos(x.x), _md_cos(x.y), _md_cos(x.z)); }",
    "float4 _md_cos(float4 x) { return float4(_md_cos(x.x), _md_cos(x.y), _md_cos(x.z), "
    "_md_cos(x.w)); }",
    "float _md_pow2(float x) { return x * x; }",
    "float2 _md_pow2(float2 x) { return x * x; }",
    "float3 _md_pow2(float3 x) { return x * x; }",
    "float4 _md_pow2(float4 x) { return x * x; }",
    "float _md_pow4(float x) { float y = x * x; return y * y; }",
    "float2 _md_pow4(float2 x) { float2 y = x * x; return y * y; }",
    "float3 _md_pow4(float3 x) { float3 y = x * x; return y * y; }",
    "float4 _md_pow4(float4 x) { float4 y = x * x; return y * y; }",
    "float _md_pow3(float x) { return x * x * x; }",
    "float2 _md_pow3(float2 x) { return x * x * x; }",
    "float3 _md_pow3(float3 x) { return x * x * x; }",
    "float4 _md_pow3(float4 x) { return x * x * x; }",
    "",
    "// EEL/DX9 division by zero returns 0 instead of NaN/Inf.",
    "float _md_div(float a, float b) { return b == 0.0 ? 0.0 : a / b; }",
    "float2 _md_div(float2 a, float2 b) { return float2(b.x == 0.0 ? 0.0 : a.x / b.x, b.y == 0.0 "
    "? 0.0 : a.y / b.y); }",
    "float3 _md_div(float3 a, float3 b) { return float3(b.x == 0.0 ? 0.0 : a.x / b.x, b.y == 0.0 "
    "? 0.0 : a.y / b.y, b.z == 0.0 ? 0.0 : a.z / b.z); }",
    "float4 _md_div(float4 a, float4 b) { return float4(b.x == 0.0 ? 0.0 : a.x / b.x, b.y == 0.0 "
    "? 0.0 : a.y / b.y, b.z == 0.0 ? 0.0 : a.z / b.z, b.w == 0.0 ? 0.0 : a.w / b.w); }",
};

// Level and bias reads whose coordinate is more than a name: the coordinate is
// passed once and split inside.
constexpr const char* kOnceReads[] = {
    "",
    "// Level and bias reads that evaluate their coordinate once.",
    "float4 _md_sample_level(Texture2D t, SamplerState s, float4 c) { return t.SampleLevel(s, "
    "c.xy, c.w); }",
    "float4 _md_sample_bias(Texture2D t, SamplerState s, float4 c) { return t.SampleBias(s, c.xy, "
    "c.w); }",
};

// The order of the calls is the memory layout, so a field that is moved, added or resized shifts
// those after it. HLSL packs into 16-byte registers and does not let a float4 straddle two of
// them.
std::string uniformBuffer() {
    std::string out = "cbuffer MilkDropUniforms : register(b0)\n{\n";
    const auto field = [&out](const char* type, const std::string& name) {
        out += std::string("    ") + type + " _md_u_" + name + ";\n";
    };
    for (const char* name : kScalarFields) field("float", name);
    // Counts from 1 to 32 to match uniformQ, which writes the number it is given: q1 becomes
    // _md_u_q1.
    for (int n = 1; n <= 32; ++n) field("float", "q" + std::to_string(n));
    for (const char* name : {"texsize_x", "texsize_y", "aspect_x", "aspect_y"})
        field("float", name);
    // Gives eight single floats, such as _md_u_rand_preset_x, the form that uniformRand reads.
    for (const char* group : {"rand_preset", "rand_frame"})
        for (const char* c : {"_x", "_y", "_z", "_w"}) field("float", std::string(group) + c);
    // Fills the last register of scalars: 11 + 32 + 4 + 8 + 1 = 56 floats, or 224 bytes, which is
    // 14 whole registers. The float4 group that follows then starts at 224 with no hidden gap.
    field("float", "rand_pad");
    // The names carry their own underscore, so the fields read _md_u__c0 with two.
    for (const char* name : {"_c0", "_c1", "_c2", "_c3"}) field("float4", name);
    field("float4x4", "rot_matrix");
    for (const char* name : {"blur_min", "blur_max", "blur_rescale_scale", "blur_rescale_bias"})
        field("float4", name);
    field("float", "video_echo_alpha");
    field("float", "video_echo_zoom");
    // These are int fields of four bytes, the same size as the floats around them, so the type
    // affects how the bits are read and not the offsets.
    for (const char* name :
         {"video_echo_orientation", "darken_center", "darken", "invert", "brighten", "solarize"})
        field("int", name);
    field("float", "gamma");
    field("int", "wrap");
    field("float", "pad");
    out += "};\n";
    return out;
}

}  // namespace

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const std::string& HLSLEmitter::preambleText() {
    static const std::string text = joinLines(kPreamble, std::size(kPreamble));
    return text;
}

const std::string& HLSLEmitter::uniformBufferText() {
    static const std::string text = uniformBuffer();
    return text;
}

std::string HLSLEmitter::emitTextureAndSamplerDeclarations() const {
    std::string out = joinLines(kTextures, std::size(kTextures));
    for (size_t i = 0; i < extraTextures.size(); ++i) {
        // The register comes from the position in extraTextures, so the order of that list decides
        // the binding.
        out += "Texture2D " + extraTextures[i] + " : register(t" +
               std::to_string(rules::extraTextureBinding(i)) + ");\n";
    }
    // Only the composite shader declares the previous frame. Its register must stay apart from the
    // fixed ones and from those given to the extra textures.
    if (!isWarp)
        out += "Texture2D texPrevFrame : register(t" + std::to_string(rules::kPrevFrameBinding) +
               ");\n";
    out += "\n";
    out += joinLines(kSamplers, std::size(kSamplers));
    return out;
}

std::string HLSLEmitter::emitVertexStructs() const {
    std::string out = isWarp ? joinLines(kWarpStructs, std::size(kWarpStructs))
                             : joinLines(kCompositeStructs, std::size(kCompositeStructs));
    // The per-draw slots close the stage's output.
    std::string slots;
    // Two slots become TEXCOORD2 and TEXCOORD3; the full budget of eight ends at TEXCOORD9.
    // nointerpolation hands the pixel function one vertex's value unchanged, which suits values
    // that are equal across the whole draw.
    for (int slot = 0; slot < perDraw.slots; ++slot) {
        slots += "    nointerpolation float4 " + perDrawSlotName(slot) + " : TEXCOORD" +
                 std::to_string(kPerDrawFirstTexCoord + slot) + ";\n";
    }
    // Searching from the end finds the brace of the output struct; a search from the start would
    // put the slots into the input struct. With no slots the inserted text is empty and nothing
    // changes.
    out.insert(out.rfind("};"), slots);
    return out;
}

std::string HLSLEmitter::emitVertexFunction() const {
    std::string out = isWarp ? joinLines(kWarpVertex, std::size(kWarpVertex))
                             : joinLines(kCompositeVertex, std::size(kCompositeVertex));
    // Without slots the vertex text is complete as it stands, and no built-in values are worked
    // out.
    if (perDraw.slots == 0) return out;
    // Worked out once a vertex, before the output goes.
    std::string values = emitPerDrawBuiltinVars();
    const std::vector<std::string> slots = perDrawSlotComponents();
    // Must assign exactly the members that emitVertexStructs declared from perDraw.slots: one more
    // would name a member that does not exist, and one fewer would leave an output unset.
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        values +=
            "    output." + perDrawSlotName(static_cast<int>(slot)) + " = " + slots[slot] + ";\n";
    }
    // The lines must land before the return to take effect. If the marker were not found, rfind
    // would give npos and insert would throw std::out_of_range.
    out.insert(out.rfind("    return output;"), values);
    return out;
}

const std::string& HLSLEmitter::functionLibraryText() {
    // The order inside the library matters too: the vector forms of the logarithms, sines and
    // cosines call the scalar form, which therefore has to stand before them.
    static const std::string text =
        rules::parityLibraryHead("", {"float", "float2", "float3", "float4"}) +
        joinLines(kFunctionLibrary, std::size(kFunctionLibrary)) +
        joinLines(kOnceReads, std::size(kOnceReads));
    return text;
}

}  // namespace visualizer::hlsl
