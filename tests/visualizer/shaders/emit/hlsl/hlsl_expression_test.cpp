// Expressions and conversions, calls and intrinsics, texture sampling: each row
// is a few declarations and one expression; the expression is written with the
// emitter's state as the pixel function left it (built-ins, hoisted locals,
// helper tables).
#include <gtest/gtest.h>

#include "../glsl/glsl_test_support.h"
#include "hlsl_test_support.h"

namespace visualizer::hlsl::hlsltest {
namespace {

// Checks the HLSL written for single expressions, one table row at a time. A row's helpers and
// body go through a full emission, then the expression at the end of the body is looked up in the
// parsed program and written once more by the same emitter, and that string is compared exactly.
// The emission has to come first, since the expression's text depends on the types, helper
// signatures and per-draw slots it leaves in the emitter. Rows are filled by position, so one that
// needs helpers must also give the warp flag, and one with extra textures must give both.
struct Row {
    const char* name;
    const char* body;  // declarations, then the expression statement to write
    const char* expected;
    bool warp = true;
    const char* helpers = "";
    // Names of the preset's own textures. A name listed here is found with or without its sampler_
    // prefix; a name that is not is written as it stands.
    std::vector<std::string> extras = {};
};

// Returns the text of the row's last expression. Parse errors are reported but do not stop the
// function, so a row with a broken body can fail twice: once for the error and once for the text.
std::string writeLast(const Row& row) {
    Options o;
    o.isWarp = row.warp;
    o.extraTextures = row.extras;
    auto e = emitShader(row.helpers, glsltest::probeLast(row.body), o);
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty error list.
    EXPECT_TRUE(e->parser->errors.empty()) << e->parser->errors.front();
    const Expr* probed = glsltest::probedExpression(e->program);
    // An expression that cannot be found gives an empty string. No row expects one, so the
    // comparison in runRows then fails instead of passing unnoticed.
    return probed != nullptr ? e->emitter.emitExpr(probed) : "";
}

// Uses EXPECT, not ASSERT, so one wrong row does not hide the ones after it; the trace adds the
// row's name to each failure.
void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(writeLast(row), row.expected);
    }
}

// Division is where the value of a literal matters: a / 2.0 and a / -2.0 keep the plain operator
// because the divisor is known not to be zero, while a / 0.0 and a / b go through _md_div. A
// matrix dividend keeps the plain operator whatever the divisor is.
TEST(HlslExpressions, LiteralsIdentifiersAndOperators) {
    // Comparisons and logic give numbers, not bools: a < b on scalars becomes ((a < b) ? 1.0 :
    // 0.0), and && first tests each operand against 0.0. In a conditional both values end up with
    // the same width, so a scalar beside a float3 becomes float3(a, a, a). The two lerp rows
    // differ only in the declaration: without one the bare name is written as float(0), with one
    // it is a variable and takes the prefix that keeps it apart from the intrinsic.
    runRows({
        {"a float literal without a point gets one", "3f;", "3.0"},
        {"a float literal with a point stays", "2.5;", "2.5"},
        {"a leading point stays", ".5;", ".5"},
        {"an exponent stays", "1e3;", "1e3"},
        {"an int literal stays", "3;", "3"},
        {"vector times scalar spreads the scalar", "float3 v; v * 2.0;",
         "(v * float3(2.0, 2.0, 2.0))"},
        {"division goes through _md_div", "float a; float b; a / b;", "_md_div(a, b)"},
        {"division by a non-zero literal stays plain", "float a; a / 2.0;", "(a / 2.0)"},
        {"division by a negated literal stays plain", "float a; a / -2.0;", "(a / -2.0)"},
        {"division by zero is guarded", "float a; a / 0.0;", "_md_div(a, 0.0)"},
        {"a matrix divided stays plain", "float2x2 m; float x; m / x;", "(m / x)"},
        {"scalar comparison is a number", "float a; float b; a < b;", "((a < b) ? 1.0 : 0.0)"},
        {"vector comparison", "float3 a; float3 b; a < b;", "float3((a < b))"},
        {"logical and of scalars", "float a; float b; a && b;",
         "(((a != 0.0) && (b != 0.0)) ? 1.0 : 0.0)"},
        {"not of a scalar", "float a; !a;", "((a != 0.0) ? 0.0 : 1.0)"},
        {"negation", "float a; -a;", "-a"},
        {"postfix", "int i; i++;", "i++"},
        {"modulo stays an operator", "float a; float b; a % b;", "(a % b)"},
        {"conditional converts both values", "float a; float3 v; a > 0.5 ? v : a;",
         "((a > 0.5) ? v : float3(a, a, a))"},
        {"an undeclared intrinsic name is zero", "lerp;", "float(0)"},
        {"a declared intrinsic name takes the prefix", "float lerp = 1.0; lerp;", "_md_lerp"},
        {"a sampler name is its texture", "sampler_fw_main;", "texMain"},
        {"a cast", "float x; (float3)x;", "float3(x)"},
        {"an index", "float4 c; c[1];", "c[1]"},
    });
}

// A constructor counts components. float4(c.rg, 0.5) supplies 2 + 1 = 3, so one 0.0 is added;
// float3(a, b, c, d) supplies four, so d is dropped. A single vector argument that is too narrow,
// as in float4(c.rgb), is left alone. In the widened variable row, v is declared float2 but v.z is
// read, so v is stored wider than declared; the constructor must take (v).xy, or v and a together
// would give more than three components.
TEST(HlslExpressions, ConstructorsAndSwizzles) {
    // How a scalar is spread depends on what it costs to write it several times. A plain name or a
    // literal is repeated, as in float2(0.5, 0.5); a call or a sum is written once inside a cast
    // such as (float3)(...), which HLSL spreads over all components.
    runRows({
        {"missing components are filled with two or more arguments", "float4 c; float4(c.rg, 0.5);",
         "float4(c.rg, 0.5, 0.0)"},
        {"one narrow argument is written unchanged", "float4 c; float4(c.rgb);", "float4(c.rgb)"},
        {"a wide argument is cut", "float3 p; float2(p);", "float2((p).xy)"},
        {"too many scalars are cut", "float a; float b; float c; float d; float3(a, b, c, d);",
         "float3(a, b, c)"},
        {"one scalar is spread", "float2(0.5);", "float2(0.5, 0.5)"},
        {"a scalar fills a matrix", "float s; float2x2(s);",
         "float2x2(float2(s, s), float2(s, s))"},
        {"a scalar swizzle spreads", "float x; x.xxx;", "float3(x, x, x)"},
        {"a one-letter scalar swizzle is the scalar", "float x; x.x;", "x"},
        {"a vector swizzle stays", "float3 v; v.zy;", "v.zy"},
        {"a widened variable is cut back to its width",
         "float2 w; float a; float2 v = w; v.z; float3(v, a);", "float3((v).xy, a)"},
        // Evaluated once: a costly scalar is spread by a cast, never written again.
        {"a call spread to a vector is a cast", "float3 v; v * sin(uv.x);",
         "(v * ((float3)(_md_sin(uv.x))))"},
        // A value worked out once per draw is read from its slot, cheap to repeat.
        {"a per-draw value spread to a vector", "float3 v; v * sin(time);",
         "(v * float3(input._md_pd0.x, input._md_pd0.x, input._md_pd0.x))"},
        {"a sum swizzled is a cast", "float a; float b; (a + b).xx;", "((float2)((a + b)))"},
        {"a call filling a matrix is a cast", "float2x2(length(uv));", "((float2x2)(length(uv)))"},
    });
}

// Helpers with one typed parameter serve to name the target type, since the argument must be
// converted to it. Widening fills with 0.0, except that a float3 going to float4 gets 1.0 as its
// last component: float2 v becomes float4((v), 0.0, 0.0), float3 v becomes float4((v), 1.0).
TEST(HlslExpressions, ConversionsByTarget) {
    // Narrowing takes the leading components by swizzle, and a scalar of another base type is
    // wrapped in a cast such as float(i) or int(x). For int2 into float3 no separate cast is
    // written, because the float3 constructor that widens the value converts it as well. The
    // matrix row passes rot_f3 to a float3 parameter and expects it untouched.
    runRows({
        {"float2 into a float4 helper parameter", "float2 v; f4(v);", "f4(float4((v), 0.0, 0.0))",
         true, "float4 f4(float4 x) { return x; }"},
        {"float3 into float4", "float3 v; f4(v);", "f4(float4((v), 1.0))", true,
         "float4 f4(float4 x) { return x; }"},
        {"float4 into float", "float4 v; f1(v);", "f1((v).x)", true,
         "float f1(float x) { return x; }"},
        {"float4 into float3", "float4 v; f3(v);", "f3((v).xyz)", true,
         "float3 f3(float3 x) { return x; }"},
        {"int into float", "int i; f1(i);", "f1(float(i))", true,
         "float f1(float x) { return x; }"},
        {"float into int", "float x; i1(x);", "i1(int(x))", true, "int i1(int x) { return x; }"},
        {"bool into float", "bool b; f1(b);", "f1(float(b))", true,
         "float f1(float x) { return x; }"},
        {"int2 into float3 only widens", "int2 i; f3(i);", "f3(float3((i), 0.0))", true,
         "float3 f3(float3 x) { return x; }"},
        {"a matrix is never converted", "f3(rot_f3);", "f3(rot_f3)", true,
         "float3 f3(float3 x) { return x; }"},
    });
}

// A call is matched by name and by number of arguments. With a count the table does not know, as
// in tex2D with three arguments or lerp with two, the call is written as it came, without
// conversions. Capital letters matter too: Lerp, LERP and Frac are recognised, FRAC is not.
TEST(HlslCalls, DispatchTable) {
    // The pow rows depend on how the exponent is spelled: 2, 3.0 and 4.0f pick a _md_pow function,
    // .5 becomes a square root and 1.0 leaves just the base, but 2.00 takes the general form
    // although it equals 2. The general form and sqrt wrap their operand in abs, because HLSL
    // gives no usable result for a negative one. Where operands differ in width the narrower one
    // is widened, so dot of a float2 and a float3 pads the first with 0.0. Helper arguments follow
    // the parameter types, unless the name is defined twice; then they pass unchanged and HLSL
    // picks the overload.
    runRows({
        {"tex2D with three arguments is generic", "tex2D(sampler_main, uv, 1.0);",
         "tex2D(texMain, uv, 1.0)"},
        {"lerp with two arguments is generic", "float a; lerp(a, a);", "lerp(a, a)"},
        {"Lerp", "float3 a; float3 b; float t; Lerp(a, b, t);", "lerp(a, b, t)"},
        {"LERP widens its ends, not a scalar weight", "float3 a; float b; float t; LERP(a, b, t);",
         "lerp(a, float3(b, b, b), t)"},
        {"lerp of a vector weight", "float3 a; float3 b; float2 t; lerp(a, b, t);",
         "lerp(a, b, float3((t), 0.0))"},
        {"Frac", "float a; Frac(a);", "frac(a)"},
        {"other capitals are generic", "float a; FRAC(a);", "FRAC(a)"},
        {"dFdx", "float a; dFdx(a);", "ddx(a)"},
        {"ddy", "float a; ddy(a);", "ddy(a)"},
        {"mul", "float3 v; mul(rot_f3, v);", "mul(rot_f3, v)"},
        {"saturate", "float a; saturate(a);", "saturate(a)"},
        {"pow by 2", "float3 v; pow(v, 2);", "_md_pow2(v)"},
        {"pow by 3.0", "float3 v; pow(v, 3.0);", "_md_pow3(v)"},
        {"pow by 4 with a suffix", "float3 v; pow(v, 4.0f);", "_md_pow4(v)"},
        {"pow by .5", "float a; pow(a, .5);", "sqrt(abs(a))"},
        {"pow by 1.0 is the base", "float3 v; pow(v, 1.0);", "v"},
        {"pow by 2.00 is general", "float a; pow(a, 2.00);", "pow(abs(a), 2.00)"},
        {"pow by a signed literal is general", "float a; pow(a, -2.0);", "pow(abs(a), -2.0)"},
        {"pow widens its exponent", "float3 v; float e; pow(v, e);",
         "pow(abs(v), float3(e, e, e))"},
        {"sqrt", "float a; sqrt(a);", "sqrt(abs(a))"},
        {"asin of an int is converted", "int i; asin(i);", "_md_asin(float(i))"},
        {"sin", "int i; sin(i);", "_md_sin(i)"},
        {"log2", "float a; log2(a);", "_md_log2(a)"},
        {"tan converts", "int i; tan(i);", "tan(float(i))"},
        {"atan with two arguments keeps both", "int i; float2 v; atan(i, v);", "atan(float(i), v)"},
        {"sin with three arguments keeps the first", "float a; sin(a, a, a);", "sin(a)"},
        {"normalize of a scalar", "float a; normalize(a);", "sign(a)"},
        {"normalize of a vector", "float3 v; normalize(v);", "normalize(v)"},
        {"sincos in an expression", "float a; float s; float c; sincos(a, s, c) + 1.0;",
         "(sin(a) + 1.0)"},
        {"cross", "float2 a; float3 b; cross(a, b);", "cross(float3((a), 0.0), b)"},
        {"dot of scalars", "float a; float b; dot(a, b);", "(a * b)"},
        {"dot widens", "float2 a; float3 b; dot(a, b);", "dot(float3((a), 0.0), b)"},
        {"length of a scalar", "float a; length(a);", "abs(a)"},
        {"length of a vector", "float3 v; length(v);", "length(v)"},
        {"max widens", "float3 v; max(v, 0);", "max(v, float3(0, 0, 0))"},
        {"clamp converts only the bounds", "float2 v; clamp(v, 0.0, 1.0);",
         "clamp(v, float2(0.0, 0.0), float2(1.0, 1.0))"},
        {"smoothstep converts only the edges", "float3 v; smoothstep(0.0, 1.0, v);",
         "smoothstep(float3(0.0, 0.0, 0.0), float3(1.0, 1.0, 1.0), v)"},
        {"step converts only the edge", "float2 v; step(0.5, v);", "step(float2(0.5, 0.5), v)"},
        {"abs", "float a; abs(a);", "abs(a)"},
        {"distance", "float2 a; float b; distance(a, b);", "distance(a, float2(b, b))"},
        {"atan2", "float a; float b; atan2(a, b);", "atan2(a, b)"},
        {"fmod", "float3 v; fmod(v, 2.0);", "fmod(v, float3(2.0, 2.0, 2.0))"},
        {"lum", "float3 c; lum(c);", "_md_lum(c)"},
        {"a preset helper named lum still reads as _md_lum", "float3 c; lum(c);", "_md_lum(c)",
         true, "float lum(float3 c) { return c.x; }"},
        {"a helper converts its arguments", "float a; h(a, a);", "h(float2(a, a), a)", true,
         "float h(float2 p, float k) { return p.x * k; }"},
        {"a helper defined twice passes arguments as they are", "float a; h(a);", "h(a)", true,
         "float h(float2 p) { return p.x; }\nfloat h(float3 p) { return p.x; }"},
        {"extra arguments beyond the parameters stay", "float a; h(a, a);", "h(float2(a, a), a)",
         true, "float h(float2 p) { return p.x; }"},
        {"a helper named like an intrinsic is called with the prefix", "float a; round(a, a);",
         "_md_round(a, a)", true, "float round(float a, float b) { return a + b; }"},
        {"a generic call", "float a; foo(a, 2);", "foo(a, 2)"},
        {"a generic call without arguments", "foo();", "foo()"},
    });
}

// The texture and the sampler are both chosen from the name, by separate rules. A filter part
// picks the sampler: _pw_ gives samplerPointWrap, _pc_ samplerPointClamp and _fc_
// samplerMainClamp, even in the middle of a preset's own name. It wins over the noise kind in 2D
// reads, but blur textures keep samplerMainClamp under fw and 3D reads keep samplerNoise under pw.
TEST(HlslTextures, ReadsPickTextureAndSampler) {
    // The filter part needs its leading underscore, so bare pw_main falls back to samplerMain,
    // although in the composite shader it still selects texPrevFrame. The shader kind matters for
    // such point-filtered main reads; GetPixel reads texMain in both. Level and bias reads use the
    // coordinate twice, once for .xy and once for .w, so only a plain name is written out that
    // way. The blur functions scale and offset the sample with their own component: .y for level
    // 2, .z for level 3.
    runRows({
        {"point wrap in the warp shader", "tex2D(sampler_pw_main, uv);",
         "texMain.Sample(samplerPointWrap, uv)"},
        {"point wrap in the composite shader", "tex2D(sampler_pw_main, uv);",
         "texPrevFrame.Sample(samplerPointWrap, uv)", false},
        {"point clamp in the composite shader", "tex2D(sampler_pc_main, uv);",
         "texPrevFrame.Sample(samplerPointClamp, uv)", false},
        {"plain main", "tex2D(sampler_main, uv);", "texMain.Sample(samplerMain, uv)"},
        {"filtered wrap", "tex2D(sampler_fw_main, uv);", "texMain.Sample(samplerMain, uv)"},
        {"filtered clamp", "tex2D(sampler_fc_main, uv);", "texMain.Sample(samplerMainClamp, uv)"},
        {"noise", "tex2D(sampler_noise_lq, uv);", "texNoiseLQ.Sample(samplerNoise, uv)"},
        {"filter prefix before texture kind", "tex2D(sampler_pw_noise_lq, uv);",
         "texNoiseLQ.Sample(samplerPointWrap, uv)"},
        {"blur", "tex2D(sampler_blur2, uv);", "texBlur2.Sample(samplerMainClamp, uv)"},
        {"filtered blur", "tex2D(sampler_fw_blur2, uv);", "texBlur2.Sample(samplerMainClamp, uv)"},
        {"3D reads always use the noise sampler", "float3 p; tex3D(sampler_pw_noisevol_lq, p);",
         "texNoiseVolLQ.Sample(samplerNoise, p)"},
        {"3D coordinate widened", "tex3D(sampler_noisevol_hq, uv);",
         "texNoiseVolHQ.Sample(samplerNoise, float3((uv), 0.0))"},
        {"without prefix", "tex2D(main, uv);", "texMain.Sample(samplerMain, uv)"},
        {"blur without prefix", "tex2D(blur1, uv);", "texBlur1.Sample(samplerMainClamp, uv)"},
        {"noise without prefix", "tex2D(noise_hq, uv);", "texNoiseHQ.Sample(samplerNoise, uv)"},
        {"fw_main without prefix", "tex2D(fw_main, uv);", "texMain.Sample(samplerMain, uv)"},
        {"pw_main has no underscore before pw", "tex2D(pw_main, uv);",
         "texMain.Sample(samplerMain, uv)"},
        {"pw_main in the composite shader", "tex2D(pw_main, uv);",
         "texPrevFrame.Sample(samplerMain, uv)", false},
        {"a preset texture",
         "tex2D(sampler_clouds, uv);",
         "sampler_clouds.Sample(samplerMain, uv)",
         true,
         "",
         {"sampler_clouds"}},
        {"a preset texture without prefix",
         "tex2D(clouds, uv);",
         "sampler_clouds.Sample(samplerMain, uv)",
         true,
         "",
         {"sampler_clouds"}},
        {"a name found nowhere", "tex2D(mystery, uv);", "mystery.Sample(samplerMain, uv)"},
        {"names are case-sensitive", "tex2D(sampler_Main, uv);",
         "sampler_Main.Sample(samplerMain, uv)"},
        {"a user name with a filter part",
         "tex2D(sampler_my_fc_tex, uv);",
         "sampler_my_fc_tex.Sample(samplerMainClamp, uv)",
         true,
         "",
         {"sampler_my_fc_tex"}},
        {"the coordinate is made two wide", "float3 p; tex2D(sampler_main, p);",
         "texMain.Sample(samplerMain, (p).xy)"},
        {"level read", "float4 c; tex2Dlod(sampler_main, c);",
         "texMain.SampleLevel(samplerMain, (c).xy, (c).w)"},
        {"bias read", "float4 c; tex2Dbias(sampler_fc_main, c);",
         "texMain.SampleBias(samplerMainClamp, (c).xy, (c).w)"},
        // Evaluated once: a costly coordinate goes to the library form.
        {"level read of a computed coordinate", "float4 c; tex2Dlod(sampler_main, c * 2.0);",
         "_md_sample_level(texMain, samplerMain, (c * float4(2.0, 2.0, 2.0, 2.0)))"},
        {"bias read of a call", "tex2Dbias(sampler_blur1, float4(uv, 0, 1));",
         "_md_sample_bias(texBlur1, samplerMainClamp, float4(uv, 0, 1))"},
        {"main image", "float3 p; GetPixel(p);", "texMain.Sample(samplerMain, (p).xy)"},
        {"main image in the composite shader", "GetPixel(uv);", "texMain.Sample(samplerMain, uv)",
         false},
        {"blur level 2", "GetBlur2(uv);",
         "(texBlur2.Sample(samplerMainClamp, uv).xyz * _md_u_blur_rescale_scale.y + "
         "_md_u_blur_rescale_bias.y)"},
        {"blur level 3", "GetBlur3(uv);",
         "(texBlur3.Sample(samplerMainClamp, uv).xyz * _md_u_blur_rescale_scale.z + "
         "_md_u_blur_rescale_bias.z)"},
    });
}

}  // namespace
}  // namespace visualizer::hlsl::hlsltest
