/*
 * Supplies the head of the shader: macros, the uniform and vertex structs, the vertex function of
 * the pass and a library of small _md_ functions. The uniform and vertex texts are constants that
 * stay in single precision, while the precomp struct and the library take their types from fp and
 * so follow halfPrecision. Library functions are overloaded by vector width, which lets emitted
 * expressions use one name for different operand sizes. The form of _md_div also depends on an
 * environment variable, read each time the library is written.
 */
#include <cstdlib>
#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

namespace {

// The engine's 464-byte block in Metal's natural alignment: the four bytes at
// 220 come from the alignment of _c0, and the declared 460 bytes round up to 464.
constexpr const char* kUniformDeclaration =
    "\n"
    "struct MilkDropUniforms {\n"
    "    float time;\n"
    "    float fps;\n"
    "    float frame;\n"
    "    float bass;\n"
    "    float mid;\n"
    "    float treb;\n"
    "    float vol;\n"
    "    float vol_att;\n"
    "    float bass_att;\n"
    "    float mid_att;\n"
    "    float treb_att;\n"
    "    float q[32];\n"
    "    float texsize_x;\n"
    "    float texsize_y;\n"
    "    float aspect_x;\n"
    "    float aspect_y;\n"
    "    float rand_preset[4];\n"
    "    float rand_frame[4];\n"
    "    float4 _c0;\n"
    "    float4 _c1;\n"
    "    float4 _c2;\n"
    "    float4 _c3;\n"
    "    float4x4 rot_matrix;\n"
    "    float4 blur_min;\n"
    "    float4 blur_max;\n"
    "    float4 blur_rescale_scale;\n"
    "    float4 blur_rescale_bias;\n"
    "    float video_echo_alpha;\n"
    "    float video_echo_zoom;\n"
    "    int video_echo_orientation;\n"
    "    int darken_center;\n"
    "    int darken;\n"
    "    int invert;\n"
    "    int brighten;\n"
    "    int solarize;\n"
    "    float gamma;\n"
    "    int wrap;\n"
    "    float loop_trial;\n"
    "};\n"
    "\n"
    "struct WarpVertexIn {\n"
    "    float2 position;\n"
    "    float2 texCoord;\n"
    "    float4 color;\n"
    "};\n"
    "\n"
    "struct WarpVertexOut {\n"
    "    float4 position [[position]];\n"
    "    float2 texCoord;\n"
    "    float2 origCoord;\n"
    "    float4 color;\n"
    "};\n"
    "\n"
    "struct CompositeVertexIn {\n"
    "    packed_float2 position;\n"
    "    packed_float2 texCoord;\n"
    "    packed_float2 radAng;\n"
    "    packed_float4 color;\n"
    "};\n"
    "\n"
    "struct CompositeVertexOut {\n"
    "    float4 position [[position]];\n"
    "    float2 texCoord;\n"
    "    float2 radAng;\n"
    "    float4 color;\n"
    "};\n";

// Positions run from 0 to 1 with y downwards and are mapped to clip space from -1 to 1 with y
// upwards: (0, 0) becomes (-1, 1) and (0.25, 0.75) becomes (-0.5, -0.5). origCoord keeps the
// position before this mapping, beside the mesh's own texCoord. Buffer 0 holds the vertices here,
// so the uniforms sit at buffer 1, whereas the fragment function takes them at buffer 0.
constexpr const char* kWarpVertex =
    "vertex WarpVertexOut warpVertex(\n"
    "    uint vid [[vertex_id]],\n"
    "    const device WarpVertexIn* vertices [[buffer(0)]],\n"
    "    constant MilkDropUniforms& u [[buffer(1)]])\n"
    "{\n"
    "    WarpVertexOut out;\n"
    "    float2 pos = vertices[vid].position;\n"
    "    out.position = float4(pos.x * 2.0 - 1.0, 1.0 - pos.y * 2.0, 0.0, 1.0);\n"
    "    out.texCoord = vertices[vid].texCoord;\n"
    "    out.origCoord = pos;\n"
    "    out.color = vertices[vid].color;\n"
    "    return out;\n"
    "}\n";

// The packed input types are aligned to four bytes, so a vertex takes 8 + 8 + 8 + 16 = 40 bytes
// with the colour at offset 24. With a plain float4 the colour would move to offset 32 and the
// stride would grow to 48, out of step with a tightly packed buffer. The float2 and float4
// conversions unpack the fields.
constexpr const char* kCompositeVertex =
    "vertex CompositeVertexOut compositeVertex(\n"
    "    uint vid [[vertex_id]],\n"
    "    const device CompositeVertexIn* vertices [[buffer(0)]],\n"
    "    constant MilkDropUniforms& u [[buffer(1)]])\n"
    "{\n"
    "    CompositeVertexOut out;\n"
    "    float2 pos = float2(vertices[vid].position);\n"
    "    out.position = float4(pos.x * 2.0 - 1.0, 1.0 - pos.y * 2.0, 0.0, 1.0);\n"
    "    out.texCoord = float2(vertices[vid].texCoord);\n"
    "    out.radAng = float2(vertices[vid].radAng);\n"
    "    out.color = float4(vertices[vid].color);\n"
    "    return out;\n"
    "}\n";

// Unset, empty and "0" mean no; every other text means yes, even "false".
bool rawDivisionRequested() {
    const char* value = std::getenv("MILKDROP_MSL_RAW_DIV");
    return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

}  // namespace

std::string MSLEmitter::emitPreamble() const {
    // M_PI_2 is two pi here and M_INV_PI_2 is its reciprocal, whereas the C math headers use
    // M_PI_2 for half of pi. The float1 macro, and half1 below, let the HLSL spelling of a
    // one-component vector stand for the Metal scalar.
    std::string out =
        "#include <metal_stdlib>\n"
        "using namespace metal;\n"
        "\n"
        "#pragma clang diagnostic ignored \"-Wunused-variable\"\n"
        "#pragma clang diagnostic ignored \"-Wparentheses-equality\"\n"
        "\n"
        "#ifndef M_PI\n"
        "#define M_PI 3.14159265358979323846\n"
        "#endif\n"
        "#define M_PI_2 6.28318530717958647692\n"
        "#define M_INV_PI_2 0.15915494309189533577\n"
        "#define float1 float\n";
    if (halfPrecision) out += "#define half1 half\n";
    out += "\n";
    return out;
}

// Static, so the uniform and vertex struct text can be had without an emitter.
const std::string& MSLEmitter::uniformDeclarationText() {
    static const std::string text = kUniformDeclaration;
    return text;
}

std::string MSLEmitter::emitVertexFunction() const {
    return isWarp ? kWarpVertex : kCompositeVertex;
}

// Helpers receive these five values through the single reference _pc instead of five more
// parameters.
std::string MSLEmitter::emitPrecompStruct() const {
    return "\nstruct _MD_Precomp {\n    " + fp(4, 0) + " roam_cos;\n    " + fp(4, 0) +
           " roam_sin;\n    " + fp(4, 0) + " slow_roam_cos;\n    " + fp(4, 0) +
           " slow_roam_sin;\n    " + fp(3, 0) + " hue_shader;\n};\n";
}

// Writes the whole parity library, not just one function. The shared head goes first because
// _md_asin below calls _md_acos, which must be declared by then.
std::string MSLEmitter::emitLumFunction() const {
    const std::string s = fp(1, 0);
    const std::string s2 = fp(2, 0);
    const std::string s3 = fp(3, 0);
    const std::string s4 = fp(4, 0);
    const std::string vectors[] = {s2, s3, s4};
    const std::string all[] = {s, s2, s3, s4};
    std::string out;
    out += rules::parityLibraryHead("inline ", all);
    // Uses asin x = pi/2 - acos x: at x = 1, where acos is 0, the result is 1.570796.
    for (const std::string& v : vectors)
        out += "inline " + v + " _md_asin(" + v + " x) { return -_md_acos(x) + " + v +
               "(1.570796); }\n";
    // Plain products accept a negative base: _md_pow3 of -2 is -8. As functions they also evaluate
    // their operand once, however often x is used.
    for (const std::string& v : all)
        out += "inline " + v + " _md_pow2(" + v + " x) { return x * x; }\n";
    // Squaring twice takes two multiplications instead of three: 3 gives 9, then 81.
    for (const std::string& v : all)
        out += "inline " + v + " _md_pow4(" + v + " x) { " + v + " y = x * x; return y * y; }\n";
    for (const std::string& v : all)
        out += "inline " + v + " _md_pow3(" + v + " x) { return x * x * x; }\n";
    out += "\n";
    if (rawDivisionRequested()) {
        out +=
            "// Diagnostic mode: use raw Metal division for parity tests against D3D shader "
            "output.\n";
        out += "inline " + s + "  _md_div(" + s + "  a, " + s + "  b) { return a / b; }\n";
        for (const std::string& v : vectors)
            out += "inline " + v + " _md_div(" + v + " a, " + v + " b) { return a / b; }\n";
    } else {
        out += "// DX9 returns 0 for 0/0; IEEE 754 (Metal) returns NaN. Match DX9.\n";
        // Only the divisor is tested, so 5/0 gives 0 as well, not infinity.
        out += "inline " + s + "  _md_div(" + s + "  a, " + s +
               "  b) { return b != 0.0 ? a / b : 0.0; }\n";
        // select works per component and takes its second argument where the condition holds: (4,
        // 1) / (2, 0) gives (2, 0). The quotient is computed for all components and dropped where
        // the divisor is 0.
        for (const std::string& v : vectors)
            out += "inline " + v + " _md_div(" + v + " a, " + v + " b) { return select(a / b, " +
                   v + "(0.0), b == " + v + "(0.0)); }\n";
    }
    return out;
}

std::string MSLEmitter::emitOnceHelpers() const {
    std::string out = "\n// Forms that evaluate their operand once.\n";
    for (int w = 2; w <= 4; ++w) {
        const std::string v = fp(w, 0);
        out +=
            "inline " + v + " _md_normalize(" + v + " v) { return v / max(length(v), 1.0e-20); }\n";
    }
    // Keeps the sign of the operand: -9 gives -3, and 0 stays 0 because sign(0) is 0.
    for (int w = 1; w <= 4; ++w) {
        const std::string v = fp(w, 0);
        out +=
            "inline " + v + " _md_signabs_sqrt(" + v + " x) { return sign(x) * sqrt(abs(x)); }\n";
    }
    return out;
}

}  // namespace visualizer::hlsl
