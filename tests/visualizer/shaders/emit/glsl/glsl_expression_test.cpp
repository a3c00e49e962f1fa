// Expressions, calls, texture sampling and constructors: each row is a few
// declarations and one expression statement; the expression is written with the
// emitter's state as main left it (built-ins, hoisted locals, helper tables).
#include <gtest/gtest.h>

#include <cstdlib>

#include "glsl_test_support.h"

namespace visualizer::hlsl::glsltest {
namespace {

// expected is the complete text of the expression, not a fragment to search for. The flags are
// positional, so a GLES row must spell out warp first and ends in "true, true", and a row with
// helpers spells out both.
struct Row {
    const char* name;
    const char* body;  // declarations, then the expression statement to write
    const char* expected;
    bool warp = true;
    bool gles = false;
    const char* helpers = "";
};

// Emits the whole shader first, then looks the probed expression up in the parsed program and
// writes it once more with the same emitter. That order matters: names and types resolve only
// because the declarations in body have already been processed.
std::string writeLast(const Row& row) {
    Options o;
    o.isWarp = row.warp;
    o.gles = row.gles;
    auto e = emitShader(row.helpers, probeLast(row.body), o);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(e->parser->errors.empty()) << e->parser->errors.front();
    const Expr* probed = probedExpression(e->program);
    // A probe that is not found gives an empty string, which matches no row and so shows up as a
    // failed comparison.
    return probed != nullptr ? e->emitter.emitExpr(probed) : "";
}

// The trace puts the row's name into the failure message, and EXPECT lets the remaining rows run
// after a mismatch.
void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(writeLast(row), row.expected);
    }
}

// Sets an environment variable for one scope; a null value removes it instead. On leaving, the
// variable is unset whatever it held before, so nested guards on one name end with it unset. The
// name is kept as a pointer and must outlive the guard, which string literals do.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

// GLSL yields bool from a comparison where these shaders want a number, hence the float(...) and
// vec3(...) around it. A narrower operand is brought to the wider width: scalars splat, a float2
// gains zeros, and a float3 going to four components gains 1.0 as its last. Division is guarded
// unless the divisor is a literal other than zero or the dividend is a matrix.
TEST(GlslExpressions, OperatorsConversionsAndWidths) {
    runRows({
        {"vector times scalar widens the scalar", "float3 v; v * 2.0;", "(v * vec3(2.0))"},
        {"division goes through _md_div", "float a; float b; a / b;", "_md_div(a, b)"},
        {"division by a non-zero literal stays plain", "float a; a / 2.0;", "(a / 2.0)"},
        {"division by a negated literal stays plain", "float a; a / -2.0;", "(a / -2.0)"},
        {"division by zero is guarded", "float a; a / 0.0;", "_md_div(a, 0.0)"},
        {"a matrix divided stays plain", "float2x2 m; float x; m / x;", "(m / x)"},
        {"float modulo", "float a; float b; a % b;", "_md_fmod(a, b)"},
        {"float modulo by an int in GLES", "float a; int b; a % b;", "_md_fmod(a, float(b))", true,
         true},
        {"int modulo", "int i; int j; i % j;", "(i % j)"},
        {"scalar comparison is a number", "float a; float b; a < b;", "float(a < b)"},
        {"vector comparison", "float3 a; float3 b; a < b;", "vec3(lessThan(a, b))"},
        {"vector against scalar", "float3 a; float b; a < b;", "vec3(lessThan(a, vec3(b)))"},
        {"GLES int against float", "int i; float x; i < x;", "float(float(i) < x)", true, true},
        {"not of a vector", "float3 v; !v;", "vec3(equal(v, vec3(0.0)))"},
        {"not of a scalar bool", "bool b; !b;", "!b"},
        {"logical and takes conditions", "float a; bool b; a && b;", "((a != 0.0) && b)"},
        {"conditional converts both branches", "bool c; float3 a; float b; c ? a : b;",
         "(c ? a : vec3(b))"},
        {"float literal gains .0", "float a; a * 3.0f;", "(a * 3.0)"},
        {"exponent literal unchanged", "float a; a * 1e3;", "(a * 1e3)"},
        {"an undeclared reserved name reads 0.0", "sample;", "0.0"},
        {"float to float4", "float x; float4(x, x, x, x) + x;", "(vec4(x, x, x, x) + vec4(x))"},
        {"float3 to float", "float3 v; float f; f + v.x + (float)v;", "((f + v.x) + float(v))"},
        {"float2 to float4", "float4 a; float2 b; a + b;", "(a + vec4((b), 0.0, 0.0))"},
        {"float3 to float4", "float4 a; float3 b; a + b;", "(a + vec4((b), 1.0))"},
        {"int to float", "float a; int i; a + i;", "(a + float(i))"},
        {"postfix", "int i; i++;", "i++"},
    });
}

// Asks the emitter directly for widths and conversions. The source is only parsed here and no
// shader is emitted, so the test itself must supply the state that an emission would leave behind.
TEST(GlslExpressions, WidthsAndConversionsToBool) {
    Emitted e;
    e.program = e.parser->parse("",
                                "float3 c; float2 d; bool k; float2 p; int3 iv; float f;\n"
                                "tex2D(sampler_main, p); dot(c, c); p.xy; k && k; k ? c : d;");
    ASSERT_TRUE(e.parser->errors.empty());
    const auto& s = e.program.body->statements;
    // Statements 0 to 5 are the declarations. Their types go into declaredVars by hand, because
    // without them the widths of c, d, k and p below could not be looked up.
    for (size_t i = 0; i < 6; ++i) {
        std::vector<std::pair<std::string, Type>> decls;
        GLSLEmitter::collectAllVarDecls(s[i].get(), decls);
        for (const auto& [n, t] : decls) e.emitter.declaredVars[n] = t;
    }
    // The cast is unchecked, so the index must name an expression statement, here 6 to 10. Adding
    // a declaration to the source shifts these indices and the bound of the loop above.
    const auto expr = [&](size_t i) {
        return static_cast<const ExprStmtNode*>(s[i].get())->expr.get();
    };
    EXPECT_EQ(e.emitter.resolveExprWidth(expr(6)), 4);
    EXPECT_EQ(e.emitter.resolveExprWidth(expr(7)), 1);
    EXPECT_EQ(e.emitter.resolveExprWidth(expr(8)), 2);
    EXPECT_EQ(e.emitter.resolveExprWidth(expr(9)), 1);
    // The branches have 3 and 2 components, and the conditional counts as 3.
    EXPECT_EQ(e.emitter.resolveExprWidth(expr(10)), 3);

    struct Conv {
        Type from;
        Type to;
        const char* expected;
    };
    // The source text is put in parentheses before a swizzle because it may be a longer
    // expression: a + b has to become (a + b).x, not a + b.x. Conversions to bool compare with a
    // zero of the source's own type, so an int is tested against 0 and a float against 0.0.
    const Conv convs[] = {
        {Type(BaseType::Float, 1), Type(BaseType::Float, 4), "vec4(x)"},
        {Type(BaseType::Float, 3), Type(BaseType::Float, 1), "(x).x"},
        {Type(BaseType::Float, 2), Type(BaseType::Float, 4), "vec4((x), 0.0, 0.0)"},
        {Type(BaseType::Float, 3), Type(BaseType::Float, 4), "vec4((x), 1.0)"},
        {Type(BaseType::Float, 4), Type(BaseType::Float, 3), "(x).xyz"},
        {Type(BaseType::Int, 1), Type(BaseType::Float, 1), "float(x)"},
        {Type(BaseType::Float, 1), Type(BaseType::Int, 1), "int(x)"},
        {Type(BaseType::Float, 1), Type(BaseType::Bool, 1), "(x != 0.0)"},
        {Type(BaseType::Bool, 1), Type(BaseType::Float, 1), "float(x)"},
        // Vectors to bool vectors compare component-wise, valid in both flavours.
        {Type(BaseType::Float, 3), Type(BaseType::Bool, 3), "notEqual(x, vec3(0))"},
        {Type(BaseType::Int, 2), Type(BaseType::Bool, 2), "notEqual(x, ivec2(0))"},
        {Type(BaseType::Int, 1), Type(BaseType::Bool, 1), "(x != 0)"},
        {Type(BaseType::Float, 2), Type(BaseType::Int, 2), "ivec2(x)"},
        {Type(BaseType::Bool, 3), Type(BaseType::Float, 3), "vec3(x)"},
    };
    for (const Conv& c : convs) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(e.emitter.emitTypeConversion("x", c.from, c.to), c.expected);
    }
}

// p is declared with two components but read at .z, so its hoisted declaration has to be a vec3.
// The map keeps the declared width, 2, which is what lets a later use of the whole variable be cut
// back to the size the shader asked for.
TEST(GlslExpressions, WidestUseScan) {
    const auto e = emitShader("", "float2 p = uv;\nret = float3(p.z, 0, 0);");
    EXPECT_EQ(e->emitter.widenedDeclWidths.at("p"), 2);
    EXPECT_NE(e->text.find("    vec3 p = vec3(0.0);\n"), std::string::npos);
    // A shadowed built-in's own initializer records nothing for the name.
    const auto s = emitShader("", "float2 uv = uv.xy * 2.0;\nret = float3(uv, 0);");
    EXPECT_TRUE(s->emitter.widenedDeclWidths.empty());
    EXPECT_NE(s->text.find("    vec2 uv = vec2(0.0);\n"), std::string::npos);
    // The declaration is hoisted and zeroed, and the initializer becomes an assignment. Its right
    // side must say _bi_uv: by then plain uv is the local, which still holds zero.
    EXPECT_NE(s->text.find("    uv = (_bi_uv.xy * vec2(2.0));\n"), std::string::npos);
}

TEST(GlslCalls, IntrinsicsHelpersAndConditions) {
    // The normalize rows expect the output for an unset mode; a value inherited from the caller's
    // environment could change it.
    ScopedEnv normalize("MILKDROP_GLSL_NORMALIZE_MODE", nullptr);
    // A whole power made of twos and threes turns into nested helpers: 8 = 4 * 2 gives
    // _md_pow2(_md_pow4(...)), and 64 = 4 * 4 * 4 gives three fours. Others, such as 7, 96 or 8.5,
    // stay with pow on abs(b), since GLSL leaves pow undefined for a negative base. The guarded
    // normalize writes its argument twice, so only a plain name takes it inline and an expression
    // goes through _md_normalize. Indexing a GLSL matrix picks a column, so reading a row needs
    // transpose.
    runRows({
        {"lerp with two arguments is a plain call", "float a; lerp(a, a);", "lerp(a, a)"},
        {"tex2D with four arguments is a plain call", "float2 p; tex2D(sampler_main, p, p, p);",
         "tex2D(texMain, p, p, p)"},
        {"pow by 2.0f", "float3 b; pow(b, 2.0f);", "_md_pow2(b)"},
        {"pow by 3", "float3 b; pow(b, 3);", "_md_pow3(b)"},
        {"pow by 0.5", "float b; pow(b, 0.5);", "sqrt(abs(b))"},
        {"pow by 1 is the converted base alone", "float3 b; pow(b, 1);", "b"},
        {"pow by 8 is nested products of the magnitude", "float3 b; pow(b, 8.0);",
         "_md_pow2(_md_pow4(abs(b)))"},
        {"pow by 6 takes a three and a two", "float b; pow(b, 6);", "_md_pow2(_md_pow3(abs(b)))"},
        {"pow by 64 is three fours", "float b; pow(b, 64.00);",
         "_md_pow4(_md_pow4(_md_pow4(abs(b))))"},
        {"pow by 7 has a factor past three", "float b; pow(b, 7.0);", "pow(abs(b), 7.0)"},
        {"pow by 96 is past the nested range", "float b; pow(b, 96.0);", "pow(abs(b), 96.0)"},
        {"pow by 8.5 is not whole", "float b; pow(b, 8.5);", "pow(abs(b), 8.5)"},
        {"pow by a negated literal", "float b; pow(b, -2.0);", "pow(abs(b), -2.0)"},
        {"pow with a float exponent widens it", "float3 b; float e; pow(b, e);",
         "pow(abs(b), vec3(e))"},
        {"saturate of an int", "int i; saturate(i);", "clamp(float(i), 0.0, 1.0)"},
        {"length of a scalar", "float s; length(s);", "abs(s)"},
        {"normalize of a scalar", "float s; normalize(s);", "sign(s)"},
        {"normalize of a name: the guarded form", "float3 v; normalize(v);",
         "(v / max(length(v), 1.0e-20))"},
        {"normalize of an expression runs it once", "float3 v; normalize(v * 2.0);",
         "_md_normalize((v * vec3(2.0)))"},
        {"dot of a vector and a scalar", "float3 v; float s; dot(v, s);", "dot(v, vec3(s))"},
        {"mul of a scalar and a vector", "float s; float3 v; mul(s, v);", "(s * v)"},
        {"mul of a vector and a 3x3", "float3 v; float3x3 m; mul(v, m);", "(v * m)"},
        {"mul of a float2 and a 3x2", "float2 v; float3x2 m; mul(v, m);", "(vec3((v), 0.0) * m)"},
        {"mul of two vectors is a dot product", "float3 a; float3 b; mul(a, b);", "dot(a, b)"},
        {"asin", "float x; asin(x);", "_md_asin(x)"},
        {"atan with two arguments", "float y; float x; atan(y, x);", "atan(y, x)"},
        {"atan2", "float2 y; float x; atan2(y, x);", "atan(y, x)"},
        {"sin of an int", "int i; sin(i);", "sin(float(i))"},
        {"min widens to the wider", "float3 a; float b; min(a, b);", "min(a, vec3(b))"},
        {"clamp keeps its first argument", "float3 a; clamp(a, 0, 1);",
         "clamp(a, vec3(0), vec3(1))"},
        {"smoothstep", "float3 x; smoothstep(0.2, 0.8, x);",
         "_md_smoothstep(vec3(0.2), vec3(0.8), x)"},
        {"smoothstep in GLES", "float3 x; smoothstep(0, 1, x);",
         "_md_smoothstep(vec3(0), vec3(1), vec3(x))", true, true},
        {"step in GLES", "float x; step(0, x);", "step(float(0), float(x))", true, true},
        {"fmod", "float3 a; float b; fmod(a, b);", "_md_fmod(a, vec3(b))"},
        {"frac", "float a; frac(a);", "fract(a)"},
        {"rsqrt", "float a; rsqrt(a);", "inversesqrt(a)"},
        {"lum", "float3 c; lum(c);", "_md_lum(c)"},
        {"cross widens", "float2 a; float3 b; cross(a, b);", "cross(vec3((a), 0.0), b)"},
        {"GetPixel", "float2 p; GetPixel(p);", "texture(texMain, p)"},
        {"GetBlur2 rescales", "float2 p; GetBlur2(p);",
         "(texture(texBlur2, p).xyz * _md_u.blur_rescale_scale_y + _md_u.blur_rescale_bias_y)"},
        {"tex2Dlod", "float4 c; tex2Dlod(sampler_main, c);", "textureLod(texMain, (c).xy, (c).w)"},
        {"a floor call reaches GLSL as written", "float a; floor(a);", "floor(a)"},
        {"helper: arguments converted, _pc appended", "float3 v; f(v, 1);",
         "f((v).xy, float(1), _pc)", true, false, "float f(float2 p, float k) { return k; }"},
        {"helper without arguments", "g();", "g(_pc)", true, false, "float g() { return 1; }"},
        {"scalar swizzle .x is the scalar", "time.x;", "time"},
        {"scalar swizzle .xy splats", "time.xy;", "vec2(time)"},
        {"vector swizzle stays", "float3 v; v.xy;", "v.xy"},
        {"matrix index is a row through the transpose", "float3x3 m; m[1];", "transpose(m)[1]"},
        {"cast to float3", "float a; (float3)a;", "vec3(a)"},
    });
}

// Covers expressions where GLSL demands a single bool. emitExpr writes a < b as float(a < b),
// while emitCondition gives back the bare comparison. Numbers are compared with zero, and a vector
// is reduced with any(...), because a GLSL condition cannot be a vector.
TEST(GlslCalls, ConditionForm) {
    struct Case {
        const char* name;
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {"a float is compared with zero", "float x; x;", "(x != 0.0)"},
        {"a scalar comparison turns back into a truth value", "float a; float b; a < b;",
         "(a < b)"},
        {"a float cast is never stripped into a float condition", "int i; (float)i;",
         "(float(i) != 0.0)"},
        {"a product of comparisons stays a number", "float a; (a < 1) * (a > 0);",
         "((float(float(a < 1)) * float(float(a > 0))) != 0.0)"},
        {"not", "bool b; !b;", "!b"},
        {"and", "bool b; float x; b && x;", "(b && (x != 0.0))"},
        {"a bool name", "bool b; b;", "b"},
        {"an int", "int i; i;", "(i != 0)"},
        {"a vector comparison means any component", "float3 a; float3 b; a < b;",
         "any(notEqual(vec3(vec3(lessThan(a, b))), vec3(0.0)))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = emitShader("", c.body);
        ASSERT_TRUE(e->parser->errors.empty());
        // The cast relies on each body ending in an expression statement; a case that ended in a
        // declaration would be read as the wrong node type.
        const auto* last =
            static_cast<const ExprStmtNode*>(e->program.body->statements.back().get());
        EXPECT_EQ(e->emitter.emitCondition(last->expr.get()), c.expected);
    }
    // The table compares text only, so two of its forms, a cast int and a vector comparison, are
    // also put into real if statements and validated.
    const auto shader =
        emitShader("", "int i = 2;\nif ((float)i) ret = 1;\nif (uv < 0.5) ret = 0;");
    EXPECT_EQ(validate(shader->text), "");
    // The lambda is called on the spot, just to build Options with gles set inside the argument
    // list. GLES is checked separately because it has no implicit conversion from int to float.
    const auto gles =
        emitShader("", "int i = 2;\nif ((float)i) ret = 1;\nif (uv < 0.5) ret = 0;", [] {
            Options o;
            o.gles = true;
            return o;
        }());
    EXPECT_EQ(validate(gles->text), "");
}

// sincos becomes two assignments that both need the angle. An expression is stored in a local
// first so that it runs once, while a plain name such as i is written into both calls.
TEST(GlslCalls, SinCosEvaluatesItsAngleOnce) {
    const auto e = emitShader("",
                              "float s, c;\nsincos(time * 2.0, s, c);\n"
                              "for (int i = 0; i < 2; i++) sincos(i, s, c);\nret = s + c;");
    // The braces give _md_sincos its own scope, so a second sincos in the same block can declare
    // the name again.
    EXPECT_NE(e->text.find("    {\n        float _md_sincos = (time * 2.0);\n"
                           "        s = sin(_md_sincos);\n        c = cos(_md_sincos);\n    }\n"),
              std::string::npos);
    // Here the braces are needed for another reason: the loop body was one statement and is now
    // two, and without them only the sine would repeat. The counter _md_loops comes after the
    // loop's own test, so it rises only when a pass is due, and it ends a loop that would not stop
    // by itself.
    EXPECT_NE(
        e->text.find(
            "    for (i = 0; (i < 2) && (_md_loops++ < 32768); i++)\n    {\n        s = sin(i);\n"
            "        c = cos(i);\n    }\n"),
        std::string::npos);
    EXPECT_EQ(validate(e->text), "");
}

TEST(GlslTextures, SamplerNamesFiltersAndOffsets) {
    // Both offset variables are cleared before any row runs, since a set value would change how
    // sampler_main is written.
    ScopedEnv offset("MILKDROP_GLSL_MAIN_SAMPLE_TEXEL_OFFSET", nullptr);
    ScopedEnv compOffset("MILKDROP_GLSL_COMP_MAIN_SAMPLE_TEXEL_OFFSET", nullptr);
    // Keeps the coordinate half a texel inside the edge: for a 64-wide texture 0.5 / 64 = 0.0078
    // up to 0.9922. The size is taken from the texture being sampled, so the three strings differ
    // only in that name.
    const std::string clampPrev =
        "clamp(uv, (vec2(0.5) / vec2(textureSize(texPrevFrame, 0))), vec2(1.0) - (vec2(0.5) / "
        "vec2(textureSize(texPrevFrame, 0))))";
    const std::string clampMain =
        "clamp(uv, (vec2(0.5) / vec2(textureSize(texMain, 0))), vec2(1.0) - (vec2(0.5) / "
        "vec2(textureSize(texMain, 0))))";
    const std::string clampBlur =
        "clamp(uv, (vec2(0.5) / vec2(textureSize(texBlur1, 0))), vec2(1.0) - (vec2(0.5) / "
        "vec2(textureSize(texBlur1, 0))))";
    // Point sampling turns the clamped coordinate into a texel index: 0.5 on a 64-wide texture
    // gives texel 32. The outer clamp to size - 1 keeps the index valid, because texelFetch does
    // no wrapping or clamping of its own.
    const std::string pcPrev = "texelFetch(texPrevFrame, clamp(ivec2((" + clampPrev +
                               ") * vec2(textureSize(texPrevFrame, 0))), ivec2(0), "
                               "textureSize(texPrevFrame, 0) - 1), 0)";
    const std::string pcMain = "texelFetch(texMain, clamp(ivec2((" + clampMain +
                               ") * vec2(textureSize(texMain, 0))), ivec2(0), "
                               "textureSize(texMain, 0) - 1), 0)";
    const std::string fcBlur = "texture(texBlur1, " + clampBlur + ")";
    // Some rows take c_str() of the strings above, which must therefore stay alive until runRows
    // returns. The pw rows wrap instead of clamping: on a 256-wide texture 1.25 becomes 320, and
    // mod 256 leaves texel 64.
    runRows({
        {"warp main", "tex2D(sampler_main, uv);", "texture(texMain, uv)"},
        {"composite pc_main reads the previous frame", "tex2D(sampler_pc_main, uv);",
         pcPrev.c_str(), false},
        {"warp pc_main reads main", "tex2D(sampler_pc_main, uv);", pcMain.c_str()},
        {"pw noise wraps", "tex2D(sampler_pw_noise_lq, uv);",
         "texelFetch(texNoiseLQ, ivec2(mod((uv) * vec2(textureSize(texNoiseLQ, 0)), "
         "vec2(textureSize(texNoiseLQ, 0)))), 0)"},
        {"fc blur clamps", "tex2D(sampler_fc_blur1, uv);", fcBlur.c_str()},
        {"a short name reaches its uniform", "sampler2D blur2; tex2D(blur2, uv);",
         "texture(texBlur2, uv)"},
        {"an extra texture keeps its sampler name", "tex2D(sampler_clouds, uv);",
         "texture(sampler_clouds, uv)"},
        {"an extra pw texture is point-sampled", "tex2D(sampler_pw_rock, uv);",
         "texelFetch(sampler_pw_rock, ivec2(mod((uv) * vec2(textureSize(sampler_pw_rock, 0)), "
         "vec2(textureSize(sampler_pw_rock, 0)))), 0)"},
        {"a coordinate is converted to float2", "float3 p; tex2D(sampler_main, p);",
         "texture(texMain, (p).xy)"},
        {"tex3D converts to float3", "float2 p; tex3D(sampler_noisevol_hq, p);",
         "texture(texNoiseVolHQ, vec3((p), 0.0))"},
    });

    // Short names: X gives sampler_X only when it is an extra texture.
    Emitted e;
    e.program = e.parser->parse("", "ret = 0;");
    // Filled by hand, as nothing is emitted here. clouds maps to sampler_clouds because that name
    // is in the list; other has no entry and stays as it is.
    e.emitter.extraTextures = {"sampler_clouds"};
    IdentifierExpr clouds("clouds");
    IdentifierExpr other("other");
    EXPECT_EQ(e.emitter.emitTextureName(&clouds), "sampler_clouds");
    EXPECT_EQ(e.emitter.emitTextureName(&other), "other");

    // value goes to the main variable and comp to the composite one; a null comp leaves that
    // variable unset.
    struct Offset {
        const char* value;
        const char* comp;
        bool warp;
        const char* expected;
    };
    // One number serves both axes, and a pair gives x and then y. The digits are copied as
    // written, so 1 stays 1 in front of the division by the texture size. An offset of zero leaves
    // the coordinate alone. Composite shaders ignore the offset until the second variable is set,
    // and the text 00 counts as set.
    const Offset offsets[] = {
        {"0.5", nullptr, true,
         "texture(texMain, (uv + vec2(0.5 / _md_u.texsize_x, 0.5 / "
         "_md_u.texsize_y)))"},
        {"1,-0.25", nullptr, true,
         "texture(texMain, (uv + vec2(1 / _md_u.texsize_x, -0.25 / "
         "_md_u.texsize_y)))"},
        {"0", nullptr, true, "texture(texMain, uv)"},
        {"0.5", nullptr, false, "texture(texMain, uv)"},
        {"0.5", "00", false,
         "texture(texMain, (uv + vec2(0.5 / _md_u.texsize_x, 0.5 / "
         "_md_u.texsize_y)))"},
        {"0,0", "1", false, "texture(texMain, uv)"},
    };
    for (const Offset& o : offsets) {
        SCOPED_TRACE(std::string(o.value) + (o.warp ? " warp" : " comp"));
        // The guards end with each pass, so no value reaches the next row. The rows share one
        // process and expect different results, so the emitter has to look at the environment
        // again for each translation; keeping the first value would break the second row.
        ScopedEnv v("MILKDROP_GLSL_MAIN_SAMPLE_TEXEL_OFFSET", o.value);
        ScopedEnv c("MILKDROP_GLSL_COMP_MAIN_SAMPLE_TEXEL_OFFSET", o.comp);
        Row row{"offset", "tex2D(sampler_main, uv);", o.expected, o.warp};
        EXPECT_EQ(writeLast(row), o.expected);
    }
}

TEST(GlslConstructors, VectorAndMatrixForms) {
    // Source matrices list their rows while GLSL constructors take columns, so elements are
    // regrouped: a, b, c, d becomes the columns (a, c) and (b, d). For the same reason float2x3,
    // two rows of three, is written mat3x2, three columns of two. Surplus components are cut from
    // the argument that overflows: two float2 in a float3 leave (b).x. In the widened row p.w
    // makes p a vec4, and its declared width of 2 brings it back to (p).xy.
    runRows({
        {"float3 from a float4 is cut", "float4 v; float3(v);", "vec3((v).xyz)"},
        {"float3 from two float2", "float2 a; float2 b; float3(a, b);", "vec3(a, (b).x)"},
        {"float4 from float2 and float is padded", "float2 a; float b; float4(a, b);",
         "vec4(a, b, 0.0)"},
        {"float4 from one float2 is not padded", "float2 a; float4(a);", "vec4(a)"},
        {"no padding after a call of unknown type", "float3 a; float4(a, mystery());",
         "vec4(a, mystery())"},
        {"a widened local is cut back to its declared width",
         "float2 p = uv;\nfloat z = p.w;\nfloat3(p, z);", "vec3((p).xy, z)"},
        {"int vector", "float2 p; int2(p);", "ivec2(p)"},
        {"2x2 from four scalars", "float a; float b; float c; float d; float2x2(a, b, c, d);",
         "mat2(vec2(a, c), vec2(b, d))"},
        {"3x3 from three rows", "float3 r0; float3 r1; float3 r2; float3x3(r0, r1, r2);",
         "mat3(vec3((r0).x, (r1).x, (r2).x), vec3((r0).y, (r1).y, (r2).y), vec3((r0).z, "
         "(r1).z, (r2).z))"},
        {"2x3 from two rows", "float3 r0; float3 r1; float2x3(r0, r1);",
         "mat3x2(vec2((r0).x, (r1).x), vec2((r0).y, (r1).y), vec2((r0).z, (r1).z))"},
        {"2x2 from one float4", "float4 v; float2x2(v);",
         "mat2(vec2((v).x, (v).z), vec2((v).y, (v).w))"},
        {"3x3 from one float3 fills row 0", "float3 v; float3x3(v);",
         "mat3(vec3((v).x, 0, 0), vec3((v).y, 0, 0), vec3((v).z, 0, 0))"},
        {"3x3 from a scalar is diagonal", "float s; float3x3(s);", "mat3(s)"},
        {"2x2 from a float2 and two scalars flattens",
         "float2 a; float b; float c; "
         "float2x2(a, b, c);",
         "mat2(vec2((a).x, b), vec2((a).y, c))"},
        {"3x3 from two float3 passes through", "float3 a; float3 b; float3x3(a, b);", "mat3(a, b)"},
    });
}

// Every row above also has to be GLSL: one shader using them all validates.
TEST(GlslConstructors, ConstructorShaderValidates) {
    // Each term added to ret must come out three wide. mul(c3, m3) already is, while mul(a, m2)
    // and mul(m23, c3) give two components and are filled up with a 0 by float3.
    const char* body =
        "float4 v = float4(uv, 0.5, 1);\n"
        "float2 a = uv; float b = 0.5;\n"
        "float3 c3 = float3(v) + float3(a, a) + float4(a, b).xyz;\n"
        "float2x2 m2 = float2x2(a.x, a.y, b, b) + float2x2(v) + float2x2(a, b, b);\n"
        "float3x3 m3 = float3x3(c3, c3, c3) + float3x3(c3) + float3x3(b);\n"
        "float2x3 m23 = float2x3(c3, c3);\n"
        "ret = c3 + mul(c3, m3) + float3(mul(a, m2), 0) + float3(mul(m23, c3), 0);\n";
    // The same source runs in both flavours because its whole-number literals, such as the 1 in
    // float4(uv, 0.5, 1), need an explicit conversion in GLES.
    for (bool gles : {false, true}) {
        Options o;
        o.gles = gles;
        const auto e = emitShader("", body, o);
        ASSERT_TRUE(e->parser->errors.empty());
        EXPECT_EQ(validate(e->text), "") << mainBody(e->text);
    }
}

}  // namespace
}  // namespace visualizer::hlsl::glsltest

namespace visualizer::hlsl::glsltest {
namespace {

// Each operand is written once however deeply comparisons and conditions nest;
// writing one twice per level would double the work at every level.
TEST(GlslExpressions, DeeplyNestedComparisonsAreWrittenOnce) {
    std::string vectors = "uv";
    std::string conditions = "uv";
    // Each pass wraps the previous text once, so two passes give ((uv < uv) < uv). The source
    // grows by a fixed amount per level, and the emitted text should grow the same way.
    for (int i = 0; i < 40; ++i) {
        vectors = "(" + vectors + " < uv)";
        conditions = "((" + conditions + ") ? uv : uv)";
    }
    const auto e = emitShader(
        "", "float2 a = " + vectors + ";\nfloat2 b = " + conditions + ";\nret = float3(a, b.x);");
    ASSERT_TRUE(e->parser->errors.empty()) << e->parser->errors.front();
    // The limit leaves ample room for linear growth over 40 levels, but an operand written twice
    // per level would pass it before level 20. Parse errors are ruled out first, since a shader
    // cut short would also be small.
    EXPECT_LT(e->text.size(), 200000u);
    EXPECT_EQ(validate(e->text), "");
}

}  // namespace
}  // namespace visualizer::hlsl::glsltest
