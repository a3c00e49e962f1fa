/*
 * Pins the Metal text that the MSL emitter writes, from whole sections down to single expressions.
 * The head and library tests call methods of a bare MSLEmitter; the others send helpers and a body
 * through emitShader and search the full text or the part that shaderBody cuts out. The checks
 * look at exact text, lengths and some emitter state, so a change of spacing or order in the
 * output can fail here even when the Metal code means the same. Tests of environment switches
 * create their ScopedEnv before the call that emits.
 */
#include <gtest/gtest.h>

#include <string>

#include "msl_test_support.h"

namespace visualizer::hlsl::msltest {
namespace {

// Counts newline characters, so a last line without one is not counted.
size_t countLines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The exact sizes make any edit of these fixed texts show up, so a wanted change has to bring its
// new numbers here. One emitter serves all the checks: its flags are read at each call, not when
// it is built.
TEST(MSLHead, PreambleDeclarationsAndVertexFunctionsHaveTheirExactSizes) {
    MSLEmitter e;
    EXPECT_EQ(e.emitPreamble().size(), 318u);
    EXPECT_EQ(countLines(e.emitPreamble()), 13u);
    e.halfPrecision = true;
    const std::string half = e.emitPreamble();
    // The 19 bytes above the 318 of full precision are the length of "#define half1 half" with its
    // newline.
    EXPECT_EQ(half.size(), 337u);
    EXPECT_NE(half.find("#define float1 float\n#define half1 half\n\n"), std::string::npos);
    EXPECT_EQ(MSLEmitter::uniformDeclarationText().size(), 1261u);
    // halfPrecision is still on from above, so both vertex function sizes are taken with it set.
    e.isWarp = true;
    EXPECT_EQ(e.emitVertexFunction().size(), 428u);
    e.isWarp = false;
    EXPECT_EQ(e.emitVertexFunction().size(), 494u);
}

// The two shaders differ in stage and in precision, yet both must hold the same declaration text.
// The block's layout therefore depends on neither, and its fields stay float in a half-precision
// shader.
TEST(MSLHead, UniformBlockIsTheSameForEveryShader) {
    const auto warp = emitShader("", "ret = 1;");
    const auto comp = emitShader("", "ret = 1;", {.isWarp = false, .halfPrecision = true});
    const std::string& decl = MSLEmitter::uniformDeclarationText();
    EXPECT_NE(warp->text.find(decl), std::string::npos);
    EXPECT_NE(comp->text.find(decl), std::string::npos);
    // Each text may hold the vertex function of its own stage only.
    EXPECT_NE(warp->text.find("warpVertex("), std::string::npos);
    EXPECT_EQ(warp->text.find("compositeVertex"), std::string::npos);
    EXPECT_NE(comp->text.find("compositeVertex("), std::string::npos);
    EXPECT_EQ(comp->text.find("warpVertex"), std::string::npos);
    // Field order around the alignment gap and the tail.
    EXPECT_NE(decl.find("    float rand_frame[4];\n    float4 _c0;\n"), std::string::npos);
    // The closing brace in the searched text pins loop_trial as the last field.
    EXPECT_NE(decl.find("    int wrap;\n    float loop_trial;\n};\n"), std::string::npos);
}

TEST(MSLParityLibrary, ExactTextInBothDivisionModes) {
    MSLEmitter e;
    // Clears the switch first, so that a value set in the shell running the tests can't change the
    // text the later checks compare with.
    ScopedEnv unset("MILKDROP_MSL_RAW_DIV", nullptr);
    const std::string lib = e.emitLumFunction();
    EXPECT_EQ(countLines(lib), 37u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: _md_lum has to come first.
    EXPECT_EQ(lib.rfind("inline float _md_lum(float4 c) { return dot(c.xyz, float3(0.32, 0.49, "
                        "0.29)); }\n",
                        0),
              0u);
    EXPECT_NE(lib.find("inline float  _md_div(float  a, float  b) { return b != 0.0 ? a / b : "
                       "0.0; }\n"),
              std::string::npos);
    // The vector form works per component: select keeps a / b and puts 0 where b is 0, so (1, 2,
    // 3) / (2, 0, 1) gives (0.5, 0, 3). The scalar form above makes the same choice with a
    // conditional.
    EXPECT_NE(lib.find("inline float3 _md_div(float3 a, float3 b) { return select(a / b, "
                       "float3(0.0), b == float3(0.0)); }\n"),
              std::string::npos);
    // Squares twice instead of calling pow: for x = 3, y is 9 and the result 81.
    EXPECT_NE(lib.find("inline float4 _md_pow4(float4 x) { float4 y = x * x; return y * y; }\n"),
              std::string::npos);
    // Setting the variable is not enough to switch to raw division: with "0" the text stays the
    // same byte for byte.
    for (const char* value : {"", "0"}) {
        ScopedEnv env("MILKDROP_MSL_RAW_DIV", value);
        EXPECT_EQ(e.emitLumFunction(), lib) << value;
    }
    for (const char* value : {"1", "yes"}) {
        ScopedEnv env("MILKDROP_MSL_RAW_DIV", value);
        const std::string raw = e.emitLumFunction();
        EXPECT_EQ(countLines(raw), 37u);
        EXPECT_NE(raw.find("\n\n// Diagnostic mode: use raw Metal division"), std::string::npos);
        EXPECT_NE(raw.find("inline float2 _md_div(float2 a, float2 b) { return a / b; }\n"),
                  std::string::npos);
    }
    e.halfPrecision = true;
    const std::string half = e.emitLumFunction();
    EXPECT_NE(half.find("    half a = abs(x);\n"), std::string::npos);
    EXPECT_NE(half.find("half3(0.32, 0.49, 0.29)"), std::string::npos);
    // The search is for a bare substring, so no "float" may be left in the half library, not even
    // inside a longer name or a comment.
    EXPECT_EQ(half.find("float"), std::string::npos);
}

TEST(MSLFragment, SignatureBindingsAndReturn) {
    const auto warp = emitShader("", "ret = 1;");
    // The fixed textures end at index 8, which is why a shader's own textures start at 9 below.
    EXPECT_NE(warp->text.find("    texture3d<float> texNoiseVolHQ [[texture(8)]],\n"
                              "    sampler samplerMain [[sampler(0)]],\n"),
              std::string::npos);
    EXPECT_EQ(warp->text.find("texPrevFrame"), std::string::npos);
    // This shader has no helper functions, so the struct that carries precomputed values to them
    // is not written. The half-precision case below has a helper f and does build it.
    EXPECT_EQ(warp->text.find("_MD_Precomp"), std::string::npos);
    // A warp shader cuts negative colours to 0 and takes its alpha from the vertex colour; the
    // composite return below leaves ret as it is and writes alpha 1.
    EXPECT_NE(warp->text.find("\n    return float4(max(ret, float3(0)), in.color.a);\n}\n"),
              std::string::npos);

    const auto comp =
        emitShader("sampler2D sampler_a; sampler2D sampler_b;",
                   "ret = tex2D(sampler_a, uv).xyz + tex2D(sampler_b, uv).xyz;", {.isWarp = false});
    EXPECT_NE(comp->text.find("    texture2d<float> sampler_a [[texture(9)]],\n"
                              "    texture2d<float> sampler_b [[texture(10)]],\n"
                              "    sampler samplerMain"),
              std::string::npos);
    // texPrevFrame closes the composite's parameter list at a fixed index, so the shader's own
    // textures must keep clear of 20.
    EXPECT_NE(comp->text.find("    sampler samplerPointClamp [[sampler(4)]],\n"
                              "    texture2d<float> texPrevFrame [[texture(20)]])\n{\n"),
              std::string::npos);
    EXPECT_NE(comp->text.find("\n    return float4(ret, 1.0);\n}\n"), std::string::npos);

    const auto half = emitShader("float roam_cos; float f(float x) { return x; }", "ret = f(1);",
                                 {.halfPrecision = true});
    EXPECT_NE(half->text.find("max(ret, half3(0))"), std::string::npos);
    EXPECT_NE(half->text.find("    half4 roam_cos;\n"), std::string::npos);
    // The shader declares a roam_cos of its own, which hides the built-in. The struct must still
    // carry the built-in value, so that one is read under its _bi_ name while the others keep
    // theirs.
    EXPECT_NE(half->text.find("    _MD_Precomp _pc = { _bi_roam_cos, roam_sin, slow_roam_cos, "
                              "slow_roam_sin, hue_shader };\n"),
              std::string::npos);

    // A global with an initialiser is still written into the fragment function when the body is
    // empty; only the body marker is left out.
    const auto noBody = emitShader("float k = 2.0;", "");
    EXPECT_EQ(noBody->text.find("// Shader body"), std::string::npos);
    EXPECT_NE(noBody->text.find("    float k = 2.0;\n\n    return"), std::string::npos)
        << noBody->text;
}

TEST(MSLFragment, ExtraTexturesStepOverThePreviousFrame) {
    // Eleven extra textures reach index 19; the twelfth would land on 20.
    std::string decls;
    std::string body = "ret = 0;";
    for (int i = 0; i < 12; ++i) {
        decls += "sampler2D sampler_t" + std::to_string(i) + ";";
        body += " ret += tex2D(sampler_t" + std::to_string(i) + ", uv).xyz;";
    }
    const auto comp = emitShader(decls, body, {.isWarp = false});
    EXPECT_NE(comp->text.find("sampler_t10 [[texture(19)]]"), std::string::npos);
    EXPECT_NE(comp->text.find("sampler_t11 [[texture(21)]]"), std::string::npos);
    EXPECT_NE(comp->text.find("texPrevFrame [[texture(20)]]"), std::string::npos);
    // Indices start at 9, so number 10 gets 9 + 10 = 19. Number 11 would get 20, which
    // texPrevFrame holds, and moves on to 21.
    EXPECT_EQ(MSLEmitter::extraTextureBinding(10), 19);
    EXPECT_EQ(MSLEmitter::extraTextureBinding(11), 21);
}

// Both names belong to the Metal library, where the shader's own versions would clash with or hide
// the built-in functions. The prefix has to appear at the declaration and at each use alike, or
// the call would reach the wrong function.
TEST(MSLNames, TargetLibraryNamesAreRenamed) {
    const auto e = emitShader("float saturate(float x) { return x; }",
                              "float dot = 1.0; ret = saturate(dot);");
    EXPECT_NE(e->text.find("inline float _md_saturate(float x, constant MilkDropUniforms& _md_u"),
              std::string::npos);
    EXPECT_NE(e->text.find("    float _md_dot = {};\n"), std::string::npos);
    // The helper returns one float and ret is three wide, so the call is wrapped in float3.
    EXPECT_NE(e->text.find("ret = float3(_md_saturate(_md_dot, _md_u, texMain"), std::string::npos)
        << e->text;
}

TEST(MSLBuiltins, WarpAndCompositeSources) {
    const auto warp = emitShader("", "ret = rad;");
    EXPECT_NE(warp->text.find("    float2 uv_orig = float2(in.origCoord);\n"), std::string::npos);
    // The warp stage works out rad itself: at uv_orig (1.0, 0.5) with both aspects 1 this is
    // length((1, 0)) = 1, and at the centre it is 0. The composite stage reads it from the vertex
    // output instead.
    EXPECT_NE(warp->text.find("    float rad = length((uv_orig - 0.5) * 2.0 * "
                              "float2(_md_u.aspect_x, _md_u.aspect_y));\n"),
              std::string::npos);
    EXPECT_NE(warp->text.find("    float4 rot_s2 = float4(_md_u.rot_matrix[1]);\n"),
              std::string::npos);
    // rot_s2 and rot_d2 read the same matrix row. Their numbers count from 1, the rows from 0.
    EXPECT_NE(warp->text.find("    float4 rot_d2 = float4(_md_u.rot_matrix[1]);\n"),
              std::string::npos);
    const auto comp = emitShader("", "ret = uv_orig.xyx;", {.isWarp = false});
    EXPECT_NE(comp->text.find("    float rad = in.radAng.x;\n"), std::string::npos);
    EXPECT_EQ(shaderBody(comp->text), "    ret = uv.xyx;\n");
    // A Metal variable is already in scope in its own initialiser, so "float time = time * 2.0"
    // would read itself. The built-in is kept as _bi_time for that one read; later uses of time
    // get the shader's doubled value.
    const auto shadow = emitShader("float time = time * 2.0;", "ret = time;");
    EXPECT_NE(shadow->text.find("    float _bi_time = _md_u.time;\n"), std::string::npos);
    EXPECT_NE(shadow->text.find("    float time = (_bi_time * 2.0);\n"), std::string::npos)
        << shadow->text;
    const auto half = emitShader("", "ret = 1;", {.halfPrecision = true});
    EXPECT_NE(half->text.find("    half time = _md_u.time;\n"), std::string::npos);
    EXPECT_NE(half->text.find("    half3x3 rot_f3 = half3x3(half3(_md_u.rot_matrix[0].xyz), "),
              std::string::npos);
}

// A Metal helper can't see the fragment function's parameters or locals, so uniforms, textures,
// samplers, precomputed values and the shader's globals are all passed to it. The globals go by
// reference, so that a write in a helper reaches the caller.
TEST(MSLHelpers, ExtraParametersArgumentsAndBuiltins) {
    const auto e =
        emitShader("float g; float3 f(inout float3 p) { return p * _qb.x; }", "ret = f(ret);");
    // The call checked below must list its extra arguments in this same order, with the global g
    // last.
    const std::string params =
        "constant MilkDropUniforms& _md_u, texture2d<float> texMain, texture2d<float> texBlur1, "
        "texture2d<float> texBlur2, texture2d<float> texBlur3, texture2d<float> texNoiseLQ, "
        "texture2d<float> texNoiseMQ, texture2d<float> texNoiseHQ, texture3d<float> "
        "texNoiseVolLQ, texture3d<float> texNoiseVolHQ, sampler samplerMain, sampler "
        "samplerMainClamp, sampler samplerNoise, sampler samplerPointWrap, sampler "
        "samplerPointClamp, thread const _MD_Precomp& _pc, thread float& g";
    // The semicolon marks a prototype ahead of the definition, which lets helpers call each other
    // whatever their order.
    EXPECT_NE(e->text.find("inline float3 f(thread float3& p, " + params + ");\n"),
              std::string::npos);
    // _qb is a local of the fragment function, so a helper that uses it builds it again from its
    // parts: q5 to q8 are q[4] to q[7] of the uniforms.
    EXPECT_NE(e->text.find("inline float3 f(thread float3& p, " + params +
                           ")\n{\n"
                           "    float q5 = _md_u.q[4];\n    float q6 = _md_u.q[5];\n"
                           "    float q7 = _md_u.q[6];\n    float q8 = _md_u.q[7];\n"
                           "    float4 _qb = float4(q5, q6, q7, q8);\n"),
              std::string::npos);
    EXPECT_NE(e->text.find("ret = f(ret, _md_u, texMain, texBlur1, texBlur2, texBlur3, "
                           "texNoiseLQ, texNoiseMQ, texNoiseHQ, texNoiseVolLQ, texNoiseVolHQ, "
                           "samplerMain, samplerMainClamp, samplerNoise, samplerPointWrap, "
                           "samplerPointClamp, _pc, g);\n"),
              std::string::npos);
    // With no parameters of its own, the helper's list must start with the first extra one and no
    // comma before it.
    const auto bare = emitShader("float h() { return 1; }", "ret = h();");
    EXPECT_NE(bare->text.find("inline float h(constant MilkDropUniforms& _md_u"),
              std::string::npos);
}

TEST(MSLHoisting, DeclarationsAndWidening) {
    // v is declared float2 but read as v.z, so its hoisted declaration grows to float3. w is read
    // only up to y and keeps its width.
    const auto e = emitShader("", "float a, b; float2 v; ret.x = v.z; float2 w; ret.xy = w.xy;");
    EXPECT_NE(e->text.find("    float a = {};\n    float b = {};\n    float3 v = {};\n"
                           "    float2 w = {};\n"),
              std::string::npos);
    // The map holds the declared width, 2, not the 3 that is written, and has no entry for names
    // that were not widened.
    EXPECT_EQ(e->emitter.widenedDeclWidths.at("v"), 2);
    EXPECT_EQ(e->emitter.widenedDeclWidths.count("w"), 0u);
    const auto len = emitShader("", "float length = 2; ret = length;");
    EXPECT_NE(len->text.find("    float _md_length = {};\n"), std::string::npos);
}

// Loop bounds: the outer loop keeps its bound, nested ones scale.
TEST(MSLLoops, NestedBoundsScale) {
    struct Case {
        float scale;
        const char* inner;
        const char* expected;
    };
    // Whole bounds scale and fractions go up: 16 * 0.5 is 8 and 5 * 0.5 = 2.5 becomes 3. Scaled
    // results stop at 2, as 4 * 0.25 = 1 and 4 * 0.0 = 0 both show. A bound of 3, a literal with a
    // decimal point and a named bound stay unchanged.
    const Case cases[] = {
        {0.5f, "j < 16", "(j < 8)"},  {0.5f, "j < 5", "(j < 3)"},       {0.5f, "j < 3", "(j < 3)"},
        {0.25f, "j < 4", "(j < 2)"},  {0.5f, "j < 16.0", "(j < 16.0)"}, {0.5f, "j < k", "(j < k)"},
        {1.0f, "j < 16", "(j < 16)"}, {0.0f, "j <= 4", "(j <= 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner);
        const auto e =
            emitShader("",
                       std::string("int k = 9; for (int i = 0; i < 16; i++) { for (int j = 0; ") +
                           c.inner + "; j++) { ret.x += 1; } }",
                       {.iterationScale = c.scale});
        EXPECT_NE(e->text.find("for (i = 0; (i < 16) && (_md_loops++ < 32768); i++)"),
                  std::string::npos)
            << e->text;
        // The loop variables are hoisted, so neither header declares a type. Both loops spend the
        // same counter.
        EXPECT_NE(e->text.find(std::string("for (j = 0; ") + c.expected +
                               " && (_md_loops++ < 32768); j++)"),
                  std::string::npos)
            << e->text;
    }
}

// The loop inside f is not nested in f's own text, but a call from a loop makes it so in effect: 8
// * 0.5 = 4. Called from outside, it keeps 8. The helper's text thus depends on how the body uses
// it.
TEST(MSLLoops, HelpersCalledInLoopsScaleTheirOwnLoops) {
    const std::string helper =
        "float f() { float s = 0; for (int i = 0; i < 8; i++) s += 1; "
        "return s; }";
    const auto inLoop =
        emitShader(helper, "for (int k = 0; k < 2; k++) ret.x += f();", {.iterationScale = 0.5f});
    EXPECT_NE(inLoop->text.find("for (i = 0; (i < 4) && (_md_loops++ < 32768); i++)"),
              std::string::npos);
    const auto outside = emitShader(helper, "ret.x = f();", {.iterationScale = 0.5f});
    EXPECT_NE(outside->text.find("for (i = 0; (i < 8) && (_md_loops++ < 32768); i++)"),
              std::string::npos);
}

// One row per statement or expression form: body text in, body text out.
TEST(MSLWriters, BodyTable) {
    // The body is compared whole. Hoisted declarations stand before the part compared, which is
    // why "float x = 1.0;" comes out as "x = 1.0;".
    struct Case {
        const char* body;
        const char* expected;
    };
    // Several forms guard against a change of meaning. -(-x) keeps its brackets because --x would
    // be a decrement. m[1] is a row in HLSL but a column in Metal, hence the transpose. sincos of
    // an expression stores it in _md_sincos, so it is evaluated once, and the braces keep that
    // name local; a plain name is simply used twice. When a float3 meets a float4, the missing
    // fourth component is filled with 1.0.
    const Case cases[] = {
        {"float x = 1.0; ret.x = -(-x);", "    x = 1.0;\n    ret.x = -(-x);\n"},
        {"float x = 1.0; ret.x = -x;", "    x = 1.0;\n    ret.x = -x;\n"},
        {"float x = 1.0; float y = 2.0; x /= y;",
         "    x = 1.0;\n    y = 2.0;\n    x = _md_div(x, y);\n"},
        {"float x = 1.0; ret.x = x / 2.0;", "    x = 1.0;\n    ret.x = (x / 2.0);\n"},
        {"float x = 1.0; ret.x = x / -2.0;", "    x = 1.0;\n    ret.x = (x / -2.0);\n"},
        {"float x = 1.0; ret.x = x / (1.0 + x);",
         "    x = 1.0;\n    ret.x = _md_div(x, (1.0 + x));\n"},
        {"ret.x = 5.0 % 3.0;", "    ret.x = fmod(5.0, 3.0);\n"},
        {"float3 a = 1.0; float4 b = 1.0; ret = (a + b).xyz;",
         "    a = float3(1.0);\n    b = float4(1.0);\n    ret = (float4((a), 1.0) + b).xyz;\n"},
        {"float3 a = 1.0; float3 b = 2.0; ret = a < b;",
         "    a = float3(1.0);\n    b = float3(2.0);\n    ret = float3(float3((a < b)));\n"},
        {"float s = 1.0; ret = s.xxx;", "    s = 1.0;\n    ret = float3(s);\n"},
        {"float4 v = 1.0; ret.xy = v;", "    v = float4(1.0);\n    ret.xy = (v).xy;\n"},
        {"float2x2 m = float2x2(1.0, 0.0, 0.0, 1.0); ret.xy = m[1];",
         "    m = float2x2(float2(1.0, 0.0), float2(0.0, 1.0));\n    ret.xy = transpose(m)[1];\n"},
        {"discard;", "    discard_fragment();\n"},
        {"z = uv;", "    float2 z = uv;\n"},
        {"float t = 1.0; float s; float c; sincos(t, s, c);",
         "    t = 1.0;\n    s = sin(t);\n    c = cos(t);\n"},
        {"float s; float c; sincos(time * 2.0, s, c);",
         "    {\n        float _md_sincos = (time * 2.0);\n        s = sin(_md_sincos);\n"
         "        c = cos(_md_sincos);\n    }\n"},
        {"float a = 1.0; if (a > 0.0) ret.x = 1.0; else if (a < 0.0) { ret.x /= a; } else ret.x = "
         "2.0;",
         "    a = 1.0;\n    if ((a > 0.0))\n        ret.x = 1.0;\n    else\n    if ((a < 0.0))\n"
         "    {\n        ret.x = _md_div(ret.x, a);\n    }\n    else\n        ret.x = 2.0;\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto e = emitShader("", c.body);
        EXPECT_EQ(shaderBody(e->text), c.expected) << e->text;
    }
}

// pow is chosen by its exponent: 2 gives _md_pow2, 1 gives the base itself, .5 a square root, and
// an unknown one pow(abs(x), x), since pow of a negative base is undefined. normalize of a plain
// name is written inline, where the floor of 1.0e-20 turns a zero vector into 0 instead of 0 / 0;
// a longer expression goes to _md_normalize, so it is not repeated.
TEST(MSLWriters, CallTable) {
    struct Case {
        const char* body;
        // A piece to be found in the body, not the whole of it.
        const char* expected;
    };
    // HLSL fills matrices by rows and Metal by columns, so constructor arguments are regrouped: 1,
    // 2, 3, 4 has the rows (1, 2) and (3, 4) and is written as the columns (1, 3) and (2, 4).
    // Vector arguments are split by component for the same reason. A constructor with too few
    // values, such as float4(uv, 1.0), is filled up with 0.0.
    const Case cases[] = {
        {"float3 a = 1.0; ret = lerp(a, ret, 0.5);", "mix(a, ret, 0.5)"},
        {"float x = 1.0; ret.x = pow(x, 2.0);", "_md_pow2(x)"},
        {"float x = 1.0; ret.x = pow(x, 1.0);", "ret.x = x;"},
        {"float x = 1.0; ret.x = pow(x, .5);", "sqrt(abs(x))"},
        {"float x = 1.0; ret.x = pow(x, x);", "pow(abs(x), x)"},
        {"float x = 1.0; ret.x = sqrt(x);", "sqrt(abs(x))"},
        {"float x = 1.0; ret.x = normalize(x);", "sign(x)"},
        {"ret = normalize(ret);", "(ret / max(length(ret), 1.0e-20))"},
        {"ret = normalize(ret * 2.0);", "_md_normalize((ret * float3(2.0)))"},
        {"ret.x = mul(ret, ret);", "dot(ret, ret)"},
        {"float x = 1.0; ret.x = length(x);", "abs(x)"},
        {"int i = 1.0; ret.x = saturate(i);", "saturate(float(i))"},
        {"ret.x = atan2(uv.y, uv.x);", "atan2(uv.y, uv.x)"},
        {"ret.x = lum(ret);", "_md_lum(ret)"},
        {"ret.x = asin(uv.x);", "_md_asin(uv.x)"},
        {"ret = frac(ret) + ddx(ret);", "fract(ret)"},
        {"ret = tex2D(sampler_main, uv).xyz;", "texMain.sample(samplerMain, uv).xyz"},
        {"ret = tex2D(sampler_fc_main, uv).xyz;", "texMain.sample(samplerMainClamp, uv)"},
        {"ret = tex2D(sampler_blur2, uv).xyz;", "texBlur2.sample(samplerMainClamp, uv)"},
        {"ret = tex2D(sampler_pw_blur2, uv).xyz;", "texBlur2.sample(samplerPointWrap, uv)"},
        {"ret = tex3D(sampler_noisevol_lq, ret).xyz;", "texNoiseVolLQ.sample(samplerNoise, ret)"},
        {"ret = GetBlur3(uv);",
         "(texBlur3.sample(samplerMainClamp, uv).xyz * _md_u.blur_rescale_scale.z + "
         "_md_u.blur_rescale_bias.z)"},
        {"ret = tex2Dlod(sampler_main, float4(uv, 0.0, 1.0)).xyz;",
         "texMain.sample(samplerMain, float2((float4(uv, 0.0, 1.0)).xy), "
         "level((float4(uv, 0.0, 1.0)).w))"},
        {"float2x2 m = float2x2(1.0, 2.0, 3.0, 4.0);",
         "float2x2(float2(1.0, 3.0), float2(2.0, 4.0))"},
        {"float3 p = 1.0; float3x3 m = float3x3(p, p, p);",
         "float3x3(float3((p).x, (p).x, (p).x), float3((p).y, (p).y, (p).y), float3((p).z, "
         "(p).z, (p).z))"},
        {"float4 v = 1.0; float2x2 m = float2x2(v);",
         "float2x2(float2((v).x, (v).z), float2((v).y, "
         "(v).w))"},
        {"float2x2 m = float2x2(uv, 0.0, 1.0);",
         "float2x2(float2((uv).x, 0.0), float2((uv).y, 1.0))"},
        {"float4 c = float4(uv, 1.0);", "float4(uv, 1.0, 0.0)"},
        {"float2 c = float2(ret);", "float2((ret).xy)"},
        {"ret = time.xxx;", "float3(time)"},
        {"ret.x = undefinedThing + abs;", "(undefinedThing + float(0))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto e = emitShader("", c.body);
        EXPECT_NE(shaderBody(e->text).find(c.expected), std::string::npos) << shaderBody(e->text);
    }
}

// Each block sets its variable before it emits and holds it to the closing brace, so that one
// switch doesn't reach into the next block.
TEST(MSLWriters, EnvironmentSwitches) {
    {
        ScopedEnv env("MILKDROP_MSL_RAW_SCALAR_MATRIX_CTOR", "1");
        const auto e = emitShader("", "float2x2 m = float2x2(1.0, 2.0, 3.0, 4.0);");
        // The arguments keep their written order as columns, where the call table expects (1.0,
        // 3.0) and (2.0, 4.0).
        EXPECT_NE(shaderBody(e->text).find("float2x2(float2(1.0, 2.0), float2(3.0, 4.0))"),
                  std::string::npos);
    }
    {
        ScopedEnv env("KX_MD_POW_NO_ABS", "");
        const auto e = emitShader("", "float x = 1; ret.x = pow(x, x);");
        // With this switch the base loses the abs() that the call table expects.
        EXPECT_NE(shaderBody(e->text).find("pow(x, x)"), std::string::npos);
    }
    {
        ScopedEnv env("MILKDROP_MSL_SQRT_MODE", "signabs");
        const auto e = emitShader("", "float x = 1.0; ret.x = sqrt(x) + sqrt(x * 2.0);");
        // This mode keeps the sign: for -4 it gives -1 * 2 = -2, where sqrt(abs(x)) gives 2. As
        // the operand is needed twice, only a plain name is written inline; x * 2.0 goes through a
        // function.
        EXPECT_NE(shaderBody(e->text).find("(sign(x) * sqrt(abs(x)))"), std::string::npos);
        EXPECT_NE(shaderBody(e->text).find("_md_signabs_sqrt((x * 2.0))"), std::string::npos);
    }
    {
        ScopedEnv unset("MILKDROP_MSL_MAIN_SAMPLE_TEXEL_OFFSET", nullptr);
        const auto e =
            emitShader("", "ret = tex2D(sampler_main, uv).xyz;", {.pointSampledMain = true});
        // Half a texel is taken off in uv units: with a width of 512 the shift in x is -0.5 / 512.
        // With the variable unset, pointSampledMain brings in this offset.
        EXPECT_NE(shaderBody(e->text).find(
                      "(uv + float2(-0.5 / _md_u.texsize_x, -0.5 / _md_u.texsize_y))"),
                  std::string::npos);
        ScopedEnv one("MILKDROP_MSL_MAIN_SAMPLE_TEXEL_OFFSET", "0.25");
        // A value in the variable is used as given on both axes, here without pointSampledMain.
        const auto q = emitShader("", "ret = tex2D(sampler_main, uv).xyz;");
        EXPECT_NE(shaderBody(q->text).find("float2(0.25 / _md_u.texsize_x, 0.25 / "),
                  std::string::npos);
        // The variable is still 0.25, but only warp shaders take the offset, so the composite
        // samples at plain uv.
        const auto comp = emitShader("", "ret = tex2D(sampler_main, uv).xyz;", {.isWarp = false});
        EXPECT_EQ(shaderBody(comp->text).find("texsize_x"), std::string::npos);
    }
    {
        ScopedEnv env("MILKDROP_MSL_FLIP_VECTOR_MATRIX_MUL", "00");
        const auto e = emitShader("", "float3x3 m = float3x3(ret, ret, ret); ret = mul(ret, m);");
        // The order of the operands matters: m * v and v * m differ by a transpose of m.
        EXPECT_NE(shaderBody(e->text).find("(m * ret)"), std::string::npos);
    }
}

}  // namespace
}  // namespace visualizer::hlsl::msltest
