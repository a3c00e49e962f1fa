// The frame, the fixed head, the built-ins and the helper functions of the GLSL
// emitter: each row is a shader input and lines its output must (or must not) hold.
#include <gtest/gtest.h>

#include "glsl_test_support.h"

namespace visualizer::hlsl::glsltest {
namespace {

// One table entry: the two source strings go to emitShader together with the options, and the last
// two members are the expectations. Rows are filled by position, so a new member has to go at the
// end or every table below must be edited. An options entry of {} means default Options, which
// give the desktop warp shader, as the first row of the first table shows.
struct Row {
    const char* name;
    const char* helpers;
    const char* body;
    Options options;
    // Matched verbatim, so indentation and newlines count. A string spanning several lines also
    // pins that those lines are adjacent and in that order, while separate strings say nothing
    // about their order relative to each other.
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        // All rows share the assertions below, so a failure message would not tell which row it
        // came from without this name.
        SCOPED_TRACE(row.name);
        const auto e = emitShader(row.helpers, row.body, row.options);
        // A fatal assertion returns from runRows, so one row that does not parse also skips the
        // rows after it. The call to front() is evaluated just on failure, when the error list is
        // known to hold an entry.
        ASSERT_TRUE(e->parser->errors.empty()) << e->parser->errors.front();
        for (const std::string& p : row.present)
            EXPECT_TRUE(has(e->text, p)) << p << "\n" << e->text;
        for (const std::string& a : row.absent) EXPECT_FALSE(has(e->text, a)) << a;
        // An empty result means the validator accepted the text; otherwise the returned string
        // becomes part of the failure message. This catches emitted GLSL that holds the expected
        // lines but does not compile as a whole.
        EXPECT_EQ(validate(e->text), "") << e->text;
    }
}

// The default Options select the warp stage, so clearing this one flag gives the composite stage
// and leaves the rest at their defaults.
Options composite() {
    Options o;
    o.isWarp = false;
    return o;
}
Options gles(bool warp) {
    Options o;
    o.isWarp = warp;
    o.gles = true;
    return o;
}
// Built on composite() so that the two composite rows differ just in how they link: the default
// one expects layout(location = ...) on its inputs, this one expects the word nowhere in the text.
Options byName() {
    Options o = composite();
    o.byName = true;
    return o;
}

// The expected offsets pin the buffer layout. Under std430 a float array is tightly packed, so
// q[32] at 44 ends at 44 + 32 * 4 = 172, where texsize_x begins. rand_frame[4] at 204 ends at 220,
// yet _c0_x is expected at 224, so the block has a four-byte gap there. The GLES row expects a
// std140 block with no written offsets, and std140 gives each float array element 16 bytes, so the
// two layouts do not match byte for byte.
TEST(GlslHead, FlavoursVaryingsAndUniformBlock) {
    runRows({
        {"warp, desktop",
         "",
         "ret = tex2D(sampler_main, uv).rgb;",
         {},
         {"#version 430 core\n#extension GL_ARB_enhanced_layouts : enable\n\n#ifndef M_PI\n",
          "layout(std430, binding = 1) readonly buffer MilkDropUniformsBlock {\n"
          "    layout(offset = 0) float time;\n",
          "    layout(offset = 44) float q[32];\n    layout(offset = 172) float texsize_x;\n",
          "    layout(offset = 204) float rand_frame[4];\n    layout(offset = 224) float _c0_x;\n",
          "    layout(offset = 288) float rot_matrix_data[16];\n",
          "    layout(offset = 424) int video_echo_orientation;\n",
          "    layout(offset = 452) int wrap;\n    layout(offset = 456) float loop_trial;\n} "
          "_md_u;\n",
          "layout(binding = 8) uniform sampler3D texNoiseVolHQ;\n\nin vec2 v_texCoord;\n"
          "in vec2 v_origCoord;\nin vec4 v_color;\nout vec4 fragColor;\n",
          "    fragColor = vec4(max(ret, vec3(0)), v_color.a);\n}\n"},
         {"texPrevFrame", "location", "_MD_Precomp", "_pc"}},
        {"composite, desktop, linked by location",
         "",
         "ret = tex2D(sampler_main, uv).rgb;",
         composite(),
         {"layout(binding = 20) uniform sampler2D texPrevFrame;\n",
          "in vec2 v_texCoord;\nlayout(location = 3) in vec2 v_radAng;\n"
          "layout(location = 2) in vec4 v_color;\n",
          "    fragColor = vec4(ret, 1.0);\n}\n"},
         {}},
        {"composite, linked by name",
         "",
         "ret = 1;",
         byName(),
         {"in vec2 v_texCoord;\nin vec2 v_radAng;\nin vec4 v_color;\n"},
         {"location"}},
        {"composite, GLES strips every binding whatever the linking",
         "",
         "ret = tex2D(sampler_clouds, uv).rgb;",
         [] {
             // Asks for linking by location explicitly, to show that the GLES flavour drops
             // location and binding qualifiers even then.
             Options o = gles(false);
             o.byName = false;
             return o;
         }(),
         {"#version 300 es\nprecision highp float;\nprecision highp int;\n"
          "precision highp sampler2D;\nprecision highp sampler3D;\n\n",
          "layout(std140) uniform MilkDropUniformsBlock {\n    float time;\n", "    float q[32];\n",
          "uniform sampler2D texMain;\n", "uniform sampler2D sampler_clouds;\n",
          "uniform sampler2D texPrevFrame;\n", "in vec2 v_radAng;\nin vec4 v_color;\n"},
         {"layout(binding = ", "offset", "location", "binding"}},
        {"the helper library is always there, 71 lines from _md_lum to _md_smoothstep",
         "",
         "",
         {},
         {"float _md_lum(vec4 c) { return dot(c.xyz, vec3(0.32, 0.49, 0.29)); }\n",
          "// DX9 returns 0 for 0/0; IEEE 754 returns NaN. Match DX9.\n"
          "float _md_div(float a, float b) { return b != 0.0 ? a / b : 0.0; }\n",
          "float _md_smoothstep(float e0, float e1, vec2  x) { return _md_smoothstep(e0, e1, x.x); "
          "}\n",
          "vec4 _md_normalize(vec4 v) { return v / max(length(v), 1.0e-20); }\n\n"},
         {"_MD_Precomp"}},
    });
    // 71 lines of Direct3D 9 arithmetic and the once-evaluating normalize.
    EXPECT_EQ(count(GLSLEmitter::helperLibraryText(), "\n"), 76u);
}

// Texture i gets unit 9 + i up to i = 10, which is unit 19. Unit 20 belongs to texPrevFrame in the
// composite shader, so i = 11 goes to 21 and the later ones stay shifted by one.
TEST(GlslHead, ExtraTexturesTakeUnitsFromNineAndStepOverThePreviousFrame) {
    std::vector<std::string> extras;
    std::string body = "ret = 0;\n";
    // Thirteen textures are the fewest that show both the step over unit 20 (index 11) and that
    // counting carries on normally after it (index 12). Each one is also sampled in the body.
    for (int i = 0; i < 13; ++i) {
        extras.push_back("sampler_tex" + std::to_string(i));
        body += "ret += tex2D(sampler_tex" + std::to_string(i) + ", uv).rgb;\n";
    }
    Options o = composite();
    // The position in this list decides the unit, as the checks below expect sampler_tex0 on the
    // first one.
    o.extraTextures = extras;
    const auto e = emitShader("", body, o);
    EXPECT_TRUE(has(e->text, "layout(binding = 9) uniform sampler2D sampler_tex0;\n"));
    EXPECT_TRUE(has(e->text, "layout(binding = 10) uniform sampler2D sampler_tex1;\n"));
    EXPECT_TRUE(has(e->text, "layout(binding = 19) uniform sampler2D sampler_tex10;\n"));
    // The twelfth would land on the previous frame's unit; it takes the next free one.
    EXPECT_TRUE(has(e->text, "layout(binding = 21) uniform sampler2D sampler_tex11;\n"));
    EXPECT_TRUE(has(e->text, "layout(binding = 22) uniform sampler2D sampler_tex12;\n"));
    // Exactly one declaration may hold unit 20. The closing parenthesis in the pattern keeps it
    // from matching a longer number that starts with the same digits.
    EXPECT_EQ(count(e->text, "binding = 20)"), 1u);
    EXPECT_EQ(validate(e->text), "");
    // The argument is a zero-based index. From index 11 up the unit is index + 10, so unit 31
    // belongs to index 21, which makes the limit 22 extra textures. Raising the limit moves the
    // highest unit and breaks this check.
    EXPECT_EQ(GLSLEmitter::extraTextureBinding(GLSLEmitter::kMaxExtraTextures - 1), 31);
}

// Without helpers a top-level declaration can live in main with its initializer in place. With
// helpers it has to be at file scope for them to see it, so it is declared there as zero and
// assigned in main after _pc is built. The absent line in the second row guards against a second
// declaration in main: that would shadow the global, and twice() would multiply by 0 instead of 2.
TEST(GlslFrame, GlobalsWithAndWithoutHelperFunctions) {
    runRows({
        {"no helpers: top-level declarations are locals of main, before the body's hoisting",
         "float g = 2.0;",
         "float b = g * 3.0;\nret = b;",
         {},
         {"    float g = 2.0;\n    float b = 0.0;\n\n    // Shader body\n    b = (g * 3.0);\n"},
         {"_MD_Precomp", "_pc", "\nfloat g"}},
        {"helpers: a file-scope global set in main, not repeated in the helpers",
         "float g = 2.0;\nfloat twice(float x) { return x * g; }",
         "ret = twice(uv.x);",
         {},
         {"\nfloat g = 0.0;\n\nfloat twice(float x, _MD_Precomp _pc);\n",
          "    _MD_Precomp _pc = _MD_Precomp(roam_cos, roam_sin, slow_roam_cos, slow_roam_sin, "
          "hue_shader);\n    g = 2.0;\n",
          "float twice(float x, _MD_Precomp _pc)\n{\n    return (x * g);\n}\n",
          "    ret = vec3(twice(uv.x, _pc));\n"},
         {"    float g = 2.0;"}},
        {"a program with neither declarations nor a body is still a whole shader",
         "",
         "",
         composite(),
         {"void main()\n{\n    vec2 uv = v_texCoord;\n", "    fragColor = vec4(ret, 1.0);\n}\n"},
         {"// Shader body"}},
    });
}

// Built-ins and the preset's own top-level variables share the scope of main, so a clash is solved
// by renaming the built-in with a _bi_ prefix. Reads that come before the preset's variable has
// its value must use the prefixed name: "float rad = rad * 2.0" becomes rad = (_bi_rad * 2.0),
// with rad itself hoisted as 0.0. The _pc constructor likewise takes _bi_roam_cos, so helpers
// still see the built-in value. A declaration nested in a block causes no renaming and turns into
// an assignment to the built-in.
TEST(GlslBuiltins, MainDeclaresEveryBuiltinAndShadowsTopLevelNames) {
    runRows({
        {"main declares all built-ins, also unread ones",
         "",
         "",
         {},
         {"    vec2 uv = v_texCoord;\n    vec2 uv_orig = v_origCoord;\n    vec3 ret = vec3(0);\n"
          "    float time = _md_u.time;\n",
          "    float rad = length((uv_orig - 0.5) * 2.0 * vec2(_md_u.aspect_x, _md_u.aspect_y));\n"
          "    float ang = atan((0.5 - uv_orig.y) * _md_u.aspect_y, (uv_orig.x - 0.5) * "
          "_md_u.aspect_x);\n    float q1 = _md_u.q[0];\n",
          "    float q32 = _md_u.q[31];\n    vec4 texsize_noisevol_lq = texsize_noise_vol_lq;\n",
          "    mat4 _md_rot_mat = mat4(vec4(_md_u.rot_matrix_data[0], ",
          "    vec4 rot_d2 = _md_rot_mat[1];\n",
          "    mat3 rot_f3 = mat3(_md_rot_mat[0].xyz, _md_rot_mat[1].xyz, _md_rot_mat[2].xyz);\n",
          "    vec4 _qb = vec4(q5, q6, q7, q8);\n", "    vec3 hue_shader = v_color.xyz;\n",
          "    float g_fTexSize = _md_u.texsize_x;\n    float PI = M_PI;\n"},
         {}},
        {"composite: uv_orig is read as uv; rad and ang come from v_radAng",
         "",
         "ret = float3(uv_orig, rad + ang);",
         composite(),
         {"    float rad = v_radAng.x;\n    float ang = v_radAng.y;\n",
          "    ret = vec3(uv, (rad + ang));\n"},
         {"uv_orig"}},
        {"a preset's own uv_orig in the composite shader: the built-in is _bi_uv_orig",
         "",
         "float2 uv_orig = uv * 2.0;\nret = uv_orig.xyy;",
         composite(),
         {"    vec2 _bi_uv_orig = uv;\n", "    uv_orig = (uv * vec2(2.0));\n"},
         {}},
        {"shadowed built-in: its own initializer reads the built-in",
         "",
         "float rad = rad * 2.0;\nret = rad;",
         composite(),
         {"    float _bi_rad = v_radAng.x;\n", "    float rad = 0.0;\n",
          "    rad = (_bi_rad * 2.0);\n    ret = vec3(rad);\n"},
         {}},
        {"a top-level bass shadows; the _pc value keeps the built-in roam values",
         "float3 f(float3 c) { return c * roam_cos.xyz; }",
         "float bass = 0.5;\nfloat3 roam_cos = 1;\nret = f(bass * roam_cos);",
         {},
         {"    float _bi_bass = _md_u.bass;\n",
          "    _MD_Precomp _pc = _MD_Precomp(_bi_roam_cos, roam_sin, "},
         {"    float bass = _md_u.bass;"}},
        {"a bass declared inside an if block does not shadow: it assigns the built-in",
         "",
         "if (uv.x > 0.5) { float bass = 0.25; }\nret = bass;",
         {},
         {"    float bass = _md_u.bass;\n", "        bass = 0.25;\n"},
         {"_bi_bass"}},
    });
}

// A helper function declares the built-ins it reads plus whatever those are computed from, each
// after its sources.
TEST(GlslBuiltins, HelperFunctionsDeclareOnlyWhatTheyRead) {
    // Each function covers one kind of dependency: a vector packed from q variables, an alias of
    // another size, rows of the rotation matrix, names that need no declaration, and values
    // carried by _pc.
    const char* helpers =
        "float a() { return _qb.y; }\n"
        "float b() { return texsize_noisevol_hq.x; }\n"
        "float c() { return rot_d2.x + rot_f3[1].y; }\n"
        "float d() { return uv.x + ret.x + rad + ang + PI; }\n"
        "float3 e() { return hue_shader * roam_sin.xyz; }\n";
    const auto out = emitShader(helpers, "ret = a() + b() + c() + d() + e();");
    // A reference into the emitted result, so out has to stay alive for as long as t is used.
    const std::string& t = out->text;
    // Reading _qb pulls in all four of its components although just y is used. The q names count
    // from 1 and the array from 0, hence q5 comes from q[4] and q8 from q[7].
    EXPECT_TRUE(has(t,
                    "float a(_MD_Precomp _pc)\n{\n    float q5 = _md_u.q[4];\n"
                    "    float q6 = _md_u.q[5];\n    float q7 = _md_u.q[6];\n"
                    "    float q8 = _md_u.q[7];\n    vec4 _qb = vec4(q5, q6, q7, q8);\n"
                    "    return _qb.y;\n}\n"));
    // The alias is initialized from texsize_noise_vol_hq, which therefore must be declared first
    // even though the function does not name it.
    EXPECT_TRUE(has(t,
                    "float b(_MD_Precomp _pc)\n{\n    vec4 texsize_noise_vol_hq = vec4(32.0, "
                    "32.0, 1.0/32.0, 1.0/32.0);\n    vec4 texsize_noisevol_hq = "
                    "texsize_noise_vol_hq;\n    return texsize_noisevol_hq.x;\n"));
    // The matrix has to come first because rot_d2 and rot_f3 are both built from it. The long
    // constructor is left out of the match.
    EXPECT_TRUE(has(t, "float c(_MD_Precomp _pc)\n{\n    mat4 _md_rot_mat = mat4("));
    EXPECT_TRUE(has(t, "    vec4 rot_d2 = _md_rot_mat[1];\n    mat3 rot_f3 = mat3("));
    // rot_f3 is a mat3: indexing it yields a row through the transpose.
    EXPECT_TRUE(has(t, "(rot_d2.x + transpose(rot_f3)[1].y)"));
    // The return follows the opening brace directly, which proves that nothing is declared for
    // these five names. The _pc parameter is there even though the function does not read it.
    EXPECT_TRUE(has(t,
                    "float d(_MD_Precomp _pc)\n{\n    return ((((uv.x + ret.x) + rad) + ang) "
                    "+ PI);\n}\n"));
    // The pattern ends after the two declarations, so the form of the return expression is not
    // pinned here. Both values come from _pc rather than being computed again in the function.
    EXPECT_TRUE(has(t,
                    "vec3 e(_MD_Precomp _pc)\n{\n    vec4 roam_sin = _pc.roam_sin;\n"
                    "    vec3 hue_shader = _pc.hue_shader;\n"));
}

// In the widening row p is declared float2 but p.z is read, so it is hoisted as a vec3. The
// assignment pads the missing component with 0.0, and a plain read of p is cut back to (p).xy, so
// that float3(p, p.z) still receives 2 + 1 components. In the overload row the calls pass their
// arguments unchanged, which leaves the choice between f(float) and f(vec2) to GLSL's own overload
// resolution.
TEST(GlslHelpers, RenamingOverloadsHoistingAndWidening) {
    runRows({
        {"a helper named like a GLSL function is _md_dot; a global of that name keeps it",
         "float dot(float2 a) { return a.x + a.y; }",
         "ret = dot(uv);",
         {},
         {"float _md_dot(vec2 a, _MD_Precomp _pc);\n", "float _md_dot(vec2 a, _MD_Precomp _pc)\n{",
          "    ret = vec3(_md_dot(uv, _pc));\n"},
         {}},
        {"a helper defined twice: two prototypes, two definitions, arguments unconverted",
         "float f(float a) { return a; }\nfloat f(float2 a) { return a.x; }",
         "ret = f(uv) + f(uv.x);",
         {},
         {"float f(float a, _MD_Precomp _pc);\nfloat f(vec2 a, _MD_Precomp _pc);\n",
          "(f(uv, _pc) + f(uv.x, _pc))"},
         {}},
        {"declared in both branches: hoisted once with the first type",
         "",
         "if (uv.x > 0.5) { float t = 1.0; ret = t; } else { float t = 2.0; ret = t; }",
         {},
         {"    float t = 0.0;\n", "        t = 1.0;\n", "        t = 2.0;\n"},
         {"    float t = 1.0;", "float t = 2.0;"}},
        {"read wider than declared: hoisted at the widest width",
         "",
         "float2 p = uv;\nret = float3(p, p.z);",
         {},
         {"    vec3 p = vec3(0.0);\n", "    p = vec3((uv), 0.0);\n",
          "    ret = vec3((p).xy, p.z);\n"},
         {"vec2 p"}},
        {"a local reusing a global's name at another width gets its own declaration",
         "float3 g = 1;\nfloat f() { float g = 2.0; return g; }",
         "ret = f() + g;",
         {},
         {"\nvec3 g = vec3(0.0);\n",
          "float f(_MD_Precomp _pc)\n{\n    float g = 0.0;\n    g = 2.0;\n"},
         {}},
    });
    // The map keeps the declared width, 2, and not the emitted width, 3. A missing entry makes
    // at() throw, which fails the test.
    const auto widened = emitShader("", "float2 p = uv;\nret = float3(p, p.z);");
    EXPECT_EQ(widened->emitter.widenedDeclWidths.at("p"), 2);
    const auto twice = emitShader(
        "float f(float a) { return a; }\nfloat f(float2 a) { return a.x; }", "ret = f(1.0);");
    EXPECT_EQ(twice->emitter.overloadedHelpers.count("f"), 1u);
    // Both definitions share one entry under the name f, and its parameter width is that of the
    // second one, float2. The entry therefore cannot describe every call of an overloaded helper,
    // which is why such names are tracked separately.
    EXPECT_EQ(twice->emitter.helperParamTypes.at("f").at(0).width, 2);
}

// A loop in a helper that is itself called from a loop multiplies the caller's iterations, so
// scaling has to reach it although it looks outermost in its own function.
TEST(GlslHelpers, HelpersCalledFromLoopsScaleTheirOwnLoops) {
    const char* helpers =
        "float inner(float2 p) { float s = 0; for (int i = 0; i < 8; i++) s += p.x * i; return s; "
        "}\n"
        "float start() { return 0; }\n";
    // start() appears in the loop's initializer, which runs once, while inner() is in the loop's
    // body and runs on every pass.
    const char* body =
        "float acc = 0;\n"
        "for (int k = start(); k < 16; k++) { acc += inner(uv * k); }\n"
        "ret = acc;";
    Options half;
    half.iterationScale = 0.5f;
    const auto scaled = emitShader(helpers, body, half);
    // Compares the whole set, so it also proves that start is not in it.
    EXPECT_EQ(scaled->emitter.helpersCalledInLoops, (std::unordered_set<std::string>{"inner"}));
    // The helper's outermost loop counts as nested; main's outer loop stays whole.
    EXPECT_TRUE(has(scaled->text, "    for (i = 0; (i < 4) && (_md_loops++ < 32768); i++)\n"));
    // The bound stays 16 where the helper's 8 became 8 * 0.5 = 4. The int() is needed because
    // start() returns a float and GLSL has no implicit conversion from float to int.
    EXPECT_TRUE(has(scaled->text,
                    "    for (k = int(start(_pc)); (k < 16) && (_md_loops++ < 32768); k++)\n"));
    EXPECT_EQ(validate(scaled->text), "");

    // The same source with default options: the set stays empty although inner is still called
    // from the loop, and its bound remains 8.
    const auto whole = emitShader(helpers, body);
    EXPECT_TRUE(whole->emitter.helpersCalledInLoops.empty());
    EXPECT_TRUE(has(whole->text, "    for (i = 0; (i < 8) && (_md_loops++ < 32768); i++)\n"));
}

}  // namespace
}  // namespace visualizer::hlsl::glsltest
