/*
 * Produces the fixed top of the shader: version and precision lines, the uniform block, samplers,
 * stage inputs and the helper functions that expressions call. Two tables of declarations and one
 * of library lines hold most of the text, and the methods wrap them in the syntax of the chosen
 * flavour. What varies comes from emitter state, namely usesGLES, isWarp, linksVaryingsByName and
 * extraTextures, so these must be set before the methods run. The struct and library texts depend
 * on none of it and are built once.
 */
#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

namespace {

// One member of the uniform block. Four-component values are listed as four floats with the
// endings _x to _w, because uniformComponent() and colourVector() build exactly those names; a
// vec4 member here would break both.
struct UniformField {
    const char* declaration;  // type, blank, name (with its array size)
    // Byte position, written out in the desktop flavour only. Floats and ints take 4 bytes and
    // arrays are tightly packed: q starts at 44 and holds 32 floats, so the next member is at 44 +
    // 128 = 172. A member that is added or moved needs an offset that matches the data the host
    // uploads.
    int offset;
};

// The engine's 464-byte block, field by field; the four bytes at 220 belong to none.
constexpr UniformField kUniformFields[] = {
    {"float time", 0},
    {"float fps", 4},
    {"float frame", 8},
    {"float bass", 12},
    {"float mid", 16},
    {"float treb", 20},
    {"float vol", 24},
    {"float vol_att", 28},
    {"float bass_att", 32},
    {"float mid_att", 36},
    {"float treb_att", 40},
    {"float q[32]", 44},
    {"float texsize_x", 172},
    {"float texsize_y", 176},
    {"float aspect_x", 180},
    {"float aspect_y", 184},
    {"float rand_preset[4]", 188},
    {"float rand_frame[4]", 204},
    {"float _c0_x", 224},
    {"float _c0_y", 228},
    {"float _c0_z", 232},
    {"float _c0_w", 236},
    {"float _c1_x", 240},
    {"float _c1_y", 244},
    {"float _c1_z", 248},
    {"float _c1_w", 252},
    {"float _c2_x", 256},
    {"float _c2_y", 260},
    {"float _c2_z", 264},
    {"float _c2_w", 268},
    {"float _c3_x", 272},
    {"float _c3_y", 276},
    {"float _c3_z", 280},
    {"float _c3_w", 284},
    {"float rot_matrix_data[16]", 288},
    {"float blur_min_x", 352},
    {"float blur_min_y", 356},
    {"float blur_min_z", 360},
    {"float blur_min_w", 364},
    {"float blur_max_x", 368},
    {"float blur_max_y", 372},
    {"float blur_max_z", 376},
    {"float blur_max_w", 380},
    {"float blur_rescale_scale_x", 384},
    {"float blur_rescale_scale_y", 388},
    {"float blur_rescale_scale_z", 392},
    {"float blur_rescale_scale_w", 396},
    {"float blur_rescale_bias_x", 400},
    {"float blur_rescale_bias_y", 404},
    {"float blur_rescale_bias_z", 408},
    {"float blur_rescale_bias_w", 412},
    {"float video_echo_alpha", 416},
    {"float video_echo_zoom", 420},
    {"int video_echo_orientation", 424},
    {"int darken_center", 428},
    {"int darken", 432},
    {"int invert", 436},
    {"int brighten", 440},
    {"int solarize", 444},
    {"float gamma", 448},
    {"int wrap", 452},
    {"float loop_trial", 456},
};

// Units 0 to 8 are fixed for both shader kinds. The volume noise textures are sampler3D and
// therefore take a three-component coordinate. In GLES emit() strips the bindings, which leaves
// the sampler names as the host's only handle.
constexpr const char* kEngineSamplers[] = {
    "layout(binding = 0) uniform sampler2D texMain;",
    "layout(binding = 1) uniform sampler2D texBlur1;",
    "layout(binding = 2) uniform sampler2D texBlur2;",
    "layout(binding = 3) uniform sampler2D texBlur3;",
    "layout(binding = 4) uniform sampler2D texNoiseLQ;",
    "layout(binding = 5) uniform sampler2D texNoiseMQ;",
    "layout(binding = 6) uniform sampler2D texNoiseHQ;",
    "layout(binding = 7) uniform sampler3D texNoiseVolLQ;",
    "layout(binding = 8) uniform sampler3D texNoiseVolHQ;",
};

// Direct3D 9 arithmetic that GLSL does differently, after the shared head of the
// library: guarded division, truncating modulo, smoothstep with swapped edges.
constexpr const char* kHelperLibrary[] = {
    "vec2 _md_asin(vec2 x) { return -_md_acos(x) + vec2(1.570796); }",
    "vec3 _md_asin(vec3 x) { return -_md_acos(x) + vec3(1.570796); }",
    "vec4 _md_asin(vec4 x) { return -_md_acos(x) + vec4(1.570796); }",
    "float _md_pow2(float x) { return x * x; }",
    "vec2  _md_pow2(vec2  x) { return x * x; }",
    "vec3  _md_pow2(vec3  x) { return x * x; }",
    "vec4  _md_pow2(vec4  x) { return x * x; }",
    "float _md_pow4(float x) { float y = x * x; return y * y; }",
    "vec2  _md_pow4(vec2  x) { vec2  y = x * x; return y * y; }",
    "vec3  _md_pow4(vec3  x) { vec3  y = x * x; return y * y; }",
    "vec4  _md_pow4(vec4  x) { vec4  y = x * x; return y * y; }",
    "float _md_pow3(float x) { return x * x * x; }",
    "vec2 _md_pow3(vec2 x) { return x * x * x; }",
    "vec3 _md_pow3(vec3 x) { return x * x * x; }",
    "vec4 _md_pow3(vec4 x) { return x * x * x; }",
    "",
    "// DX9 returns 0 for 0/0; IEEE 754 returns NaN. Match DX9.",
    "float _md_div(float a, float b) { return b != 0.0 ? a / b : 0.0; }",
    "float _md_div(int a, int b) { return _md_div(float(a), float(b)); }",
    "float _md_div(int a, float b) { return _md_div(float(a), b); }",
    "float _md_div(float a, int b) { return _md_div(a, float(b)); }",
    "vec2  _md_div(vec2  a, vec2  b) { return vec2(_md_div(a.x,b.x), _md_div(a.y,b.y)); }",
    "vec3  _md_div(vec3  a, vec3  b) { return vec3(_md_div(a.x,b.x), _md_div(a.y,b.y), "
    "_md_div(a.z,b.z)); }",
    "vec4  _md_div(vec4  a, vec4  b) { return vec4(_md_div(a.x,b.x), _md_div(a.y,b.y), "
    "_md_div(a.z,b.z), _md_div(a.w,b.w)); }",
    "vec2  _md_div(vec2  a, float b) { return vec2(_md_div(a.x,b), _md_div(a.y,b)); }",
    "vec3  _md_div(vec3  a, float b) { return vec3(_md_div(a.x,b), _md_div(a.y,b), "
    "_md_div(a.z,b)); }",
    "vec4  _md_div(vec4  a, float b) { return vec4(_md_div(a.x,b), _md_div(a.y,b), "
    "_md_div(a.z,b), _md_div(a.w,b)); }",
    "vec2  _md_div(vec2  a, int b) { return _md_div(a, float(b)); }",
    "vec3  _md_div(vec3  a, int b) { return _md_div(a, float(b)); }",
    "vec4  _md_div(vec4  a, int b) { return _md_div(a, float(b)); }",
    "vec2  _md_div(float a, vec2  b) { return vec2(_md_div(a,b.x), _md_div(a,b.y)); }",
    "vec3  _md_div(float a, vec3  b) { return vec3(_md_div(a,b.x), _md_div(a,b.y), "
    "_md_div(a,b.z)); }",
    "vec4  _md_div(float a, vec4  b) { return vec4(_md_div(a,b.x), _md_div(a,b.y), "
    "_md_div(a,b.z), _md_div(a,b.w)); }",
    "vec2  _md_div(int a, vec2  b) { return _md_div(float(a), b); }",
    "vec3  _md_div(int a, vec3  b) { return _md_div(float(a), b); }",
    "vec4  _md_div(int a, vec4  b) { return _md_div(float(a), b); }",
    "float _md_fmod(float a, float b) { return a - b*trunc(a/b); }",
    "vec2  _md_fmod(vec2  a, vec2  b) { return a - b*trunc(a/b); }",
    "vec3  _md_fmod(vec3  a, vec3  b) { return a - b*trunc(a/b); }",
    "vec4  _md_fmod(vec4  a, vec4  b) { return a - b*trunc(a/b); }",
    "vec2  _md_fmod(vec2  a, float b) { return a - b*trunc(a/b); }",
    "vec3  _md_fmod(vec3  a, float b) { return a - b*trunc(a/b); }",
    "vec4  _md_fmod(vec4  a, float b) { return a - b*trunc(a/b); }",
    "",
    "// Safe smoothstep: GLSL's is undefined when edge0 >= edge1, D3D9's ramps either way (a",
    "// step where they meet). One division: the ramp's polynomial is the same both ways.",
    "float _md_smoothstep(float e0, float e1, float x) { float t = clamp((x - e0) / (e1 - e0), "
    "0.0, 1.0); return e0 != e1 ? t * t * (3.0 - 2.0 * t) : step(e0, x); }",
    "float _md_smoothstep(int e0, int e1, float x) { return _md_smoothstep(float(e0), "
    "float(e1), x); }",
    "float _md_smoothstep(int e0, float e1, float x) { return _md_smoothstep(float(e0), e1, x); "
    "}",
    "float _md_smoothstep(float e0, int e1, float x) { return _md_smoothstep(e0, float(e1), x); "
    "}",
    "float _md_smoothstep(float e0, float e1, int x) { return _md_smoothstep(e0, e1, float(x)); "
    "}",
    "vec2  _md_smoothstep(vec2  e0, vec2  e1, vec2  x) { vec2  t = clamp((x - e0) / (e1 - e0), "
    "0.0, 1.0); return mix(step(e0, x), t * t * (3.0 - 2.0 * t), notEqual(e0, e1)); }",
    "vec3  _md_smoothstep(vec3  e0, vec3  e1, vec3  x) { vec3  t = clamp((x - e0) / (e1 - e0), "
    "0.0, 1.0); return mix(step(e0, x), t * t * (3.0 - 2.0 * t), notEqual(e0, e1)); }",
    "vec4  _md_smoothstep(vec4  e0, vec4  e1, vec4  x) { vec4  t = clamp((x - e0) / (e1 - e0), "
    "0.0, 1.0); return mix(step(e0, x), t * t * (3.0 - 2.0 * t), notEqual(e0, e1)); }",
    "float _md_smoothstep(float e0, float e1, vec2  x) { return _md_smoothstep(e0, e1, x.x); }",
    "",
    "// Normalize that keeps a zero vector zero; its operand is evaluated once.",
    "vec2 _md_normalize(vec2 v) { return v / max(length(v), 1.0e-20); }",
    "vec3 _md_normalize(vec3 v) { return v / max(length(v), 1.0e-20); }",
    "vec4 _md_normalize(vec4 v) { return v / max(length(v), 1.0e-20); }",
};

using rules::joinLines;

}  // namespace

std::string GLSLEmitter::emitPreamble() const {
    std::string out;
    // #version has to come before everything but blanks and comments, so this text must stay at
    // the front of the shader. A GLES fragment stage has no default precision for float or
    // sampler3D, and declarations of those types would not compile without the precision lines.
    if (usesGLES) {
        out +=
            "#version 300 es\n"
            "precision highp float;\n"
            "precision highp int;\n"
            "precision highp sampler2D;\n"
            "precision highp sampler3D;\n"
            "\n";
    } else {
        // Explicit offsets on block members are not part of GLSL 4.30; the extension supplies them
        // for emitUniforms().
        out +=
            "#version 430 core\n"
            "#extension GL_ARB_enhanced_layouts : enable\n"
            "\n";
    }
    // M_PI_2 is two pi here, not the half pi that C's math header gives that name, and M_INV_PI_2
    // is its reciprocal: an angle times M_INV_PI_2 counts full turns.
    out +=
        "#ifndef M_PI\n"
        "#define M_PI 3.14159265358979323846\n"
        "#endif\n"
        "#define M_PI_2 6.28318530717958647692\n"
        "#define M_INV_PI_2 0.15915494309189533577\n"
        "\n";
    return out;
}

std::string GLSLEmitter::emitUniforms() const {
    std::string out = "\n";
    // The two layouts place the members differently. std430 packs float arrays tightly, while
    // std140 gives each element 16 bytes, so q[32] takes 128 bytes on the desktop and 512 in GLES.
    // The offsets in the table therefore do not describe the GLES block.
    out += usesGLES ? "layout(std140) uniform MilkDropUniformsBlock {\n"
                    : "layout(std430, binding = 1) readonly buffer MilkDropUniformsBlock {\n";
    for (const UniformField& field : kUniformFields) {
        out += "    ";
        if (!usesGLES) out += "layout(offset = " + std::to_string(field.offset) + ") ";
        out += field.declaration;
        out += ";\n";
    }
    // Members are reached through the instance name _md_u, which keeps short names such as time or
    // q from clashing with the preset's own variables.
    out += "} _md_u;\n\n";
    return out;
}

// The nine engine samplers and unit 20 take 10 of the 32 units, which leaves the 22 of
// kMaxExtraTextures. An extra texture must not be given any of those ten.
std::string GLSLEmitter::emitSamplerDeclarations() const {
    std::string out = joinLines(kEngineSamplers, std::size(kEngineSamplers));
    for (size_t i = 0; i < extraTextures.size(); ++i) {
        out += "layout(binding = " + std::to_string(extraTextureBinding(i)) +
               ") uniform sampler2D " + extraTextures[i] + ";\n";
    }
    // Only the composite shader declares the previous frame; in a warp shader unit 20 stays
    // unused.
    if (!isWarp) out += "layout(binding = 20) uniform sampler2D texPrevFrame;\n";
    out += "\n";
    return out;
}

// The names, types and locations have to match the outputs of the vertex stage this shader is
// linked with. v_color is declared in each branch, as the warp result in emitMainFunction() takes
// its alpha from it.
std::string GLSLEmitter::emitVaryingInputs() const {
    std::string out = "in vec2 v_texCoord;\n";
    if (isWarp) {
        out += "in vec2 v_origCoord;\nin vec4 v_color;\n";
    } else if (!usesGLES && !linksVaryingsByName) {
        // Locations are given only when a desktop composite shader links by location; inputs with
        // a location are matched by number, whatever the vertex stage calls them. GLSL ES 3.00
        // does not allow a location on a fragment input, so GLES goes by name.
        out += "layout(location = 3) in vec2 v_radAng;\nlayout(location = 2) in vec4 v_color;\n";
    } else {
        out += "in vec2 v_radAng;\nin vec4 v_color;\n";
    }
    out += "out vec4 fragColor;\n\n";
    return out;
}

// Carries values worked out in main() to the preset's helper functions, which cannot see its
// locals and take the struct as their _pc parameter. emit() adds it only when there are helpers,
// and ahead of them, since a type must be declared before use.
const std::string& GLSLEmitter::precompStructText() {
    static const std::string text =
        "\n"
        "struct _MD_Precomp {\n"
        "    vec4 roam_cos;\n"
        "    vec4 roam_sin;\n"
        "    vec4 slow_roam_cos;\n"
        "    vec4 slow_roam_sin;\n"
        "    vec3 hue_shader;\n"
        "};\n";
    return text;
}

// _md_fmod truncates where GLSL's mod() floors: for -5.5 and 2 it gives -5.5 + 4 = -1.5, while
// mod() gives 0.5. _md_div returns 0 for any zero divisor, so 3/0 is 0 as well. _md_smoothstep(1,
// 0, 0.25) has t = 0.75 and returns 0.84375. With equal edges its division is invalid, but the
// result is then taken from step(); the vector forms use mix() with a bool vector, which selects
// components without blending, so a NaN cannot leak through.
const std::string& GLSLEmitter::helperLibraryText() {
    // The shared head has to come first: the _md_asin overloads call _md_acos, which the list here
    // does not define, and GLSL needs a function declared before it is called. The same rule holds
    // inside the list, where the int forms of _md_div follow the float form they call. The vertex
    // part made by emitPerDrawStage() includes this text too, so it must not use anything that
    // exists only in a fragment stage, such as dFdx.
    static const std::string text =
        rules::parityLibraryHead("", {"float", "vec2", "vec3", "vec4"}) +
        joinLines(kHelperLibrary, std::size(kHelperLibrary));
    return text;
}

}  // namespace visualizer::hlsl
