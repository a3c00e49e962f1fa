/*
 * Checks the steps that bring raw HLSL text into Metal spelling: sampler aliases are expanded,
 * types, intrinsics and texture reads are renamed, mul and GetBlur calls become expressions, and
 * sampler declarations are removed. The replacement table also has a row each for mul and GetBlur,
 * so those two rewrites are covered both through the combined step and through their own
 * functions. Names are matched as whole words, since many are prefixes of others.
 */
#include <gtest/gtest.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

// A define counts as a sampler alias when it starts its line, apart from blanks, and its value has
// at least one character after sampler_. Whole-word replacement keeps TEXT and TEX2 intact while
// TEX is expanded.
TEST(LegacySamplerDefines, Table) {
    // An alias defined on the last line still applies to the text above it, unlike a preprocessor
    // macro, which takes effect only from its definition onwards.
    expectTable(Old::expandSamplerDefines,
                {
                    {"sampler alias expanded and its line removed",
                     "#define TEX sampler_main\nx = tex2D(TEX, uv); TEXT; TEX2;",
                     "x = tex2D(sampler_main, uv); TEXT; TEX2;"},
                    {"indented define", "  \t#define T sampler_noise_lq\nT", "sampler_noise_lq"},
                    {"value not a sampler", "#define T noise_main\nT", "#define T noise_main\nT"},
                    {"value of 8 characters", "#define T sampler_\nT", "#define T sampler_\nT"},
                    {"define after other text", "x; #define T sampler_main\nT",
                     "x; #define T sampler_main\nT"},
                    {"define on the last line", "T;\n#define T sampler_blur1", "sampler_blur1;\n"},
                    {"no name", "#define\n", "#define\n"},
                });
}

// Metal has no double, so those types become float. Function names are replaced only where they
// are called, which lets a variable named lerp survive beside lerp(a, b, t).
TEST(LegacyHlslReplacements, Table) {
    // Sampler names with fw_ or pc_ lead to the same texture names as those without, as
    // sampler_fw_main gives texMain. Names that already start with an underscore, such as _mix,
    // must not be prefixed again.
    expectTable(
        Old::applyHlslReplacements,
        {
            {"tex2D with blanks", "tex2D (sampler_main, uv)", "sampleTexture(texMain, uv)"},
            {"tex2Dlod before tex2D", "tex2Dlod(sampler_fw_main, c)",
             "sampleTextureLod(texMain, c)"},
            {"tex3D", "tex3D(sampler_noisevol_hq, p)", "sampleTexture3D(texNoiseVolHQ, p)"},
            {"lerp variable kept", "float lerp = lerp(a, b, t);", "float lerp = _mix(a, b, t);"},
            {"frac and ddx", "frac(x) + ddx(y)", "fract(x) + dfdx(y)"},
            {"double types", "double2 a; double b;", "float2 a; float b;"},
            {"vector constructor swizzles", "float2.xy(1,2) float4.xyzw(a)",
             "float2(1,2) float4(a)"},
            {"float2x2", "float2x2(a,b,c,d)", "_float2x2(a,b,c,d)"},
            {"sampler2D declaration", "sampler2D sampler_foo;", "texture2d<float> sampler_foo;"},
            {"mul", "mul(a + b, c)", "((a + b) * c)"},
            {"prefixed sampler", "sampler_pc_blur3 sampler_blur2", "texBlur3 texBlur2"},
            {"GetBlur", "GetBlur2(uv)", "(texBlur2.sample(samplerMain, uv))"},
            {"intrinsics", "max(a, min(b, c)) + smoothstep(0, 1, step(a, b))",
             "_max(a, _min(b, c)) + _smoothstep(0, 1, _step(a, b))"},
            {"already prefixed", "_mix(a, b, c) + normalize(v)", "_mix(a, b, c) + _normalize(v)"},
            {"lerp becomes _mix once", "lerp(a, b, t)", "_mix(a, b, t)"},
        });
}

// The call becomes a * operator, so an additive argument needs parentheses. For a = 1, b = 2, c =
// 3, mul(a + b, c) is 9, while a + b * c would be 7.
TEST(LegacyMul, Table) {
    // A minus at the start or after ( or , is a sign and needs no parentheses, and a difference
    // that is already enclosed gets no second pair. One run rewrites the outer call only, so the
    // nested mul is still there afterwards.
    expectTable(Old::replaceMul,
                {
                    {"additive first operand", "mul(a + b, c)", "((a + b) * c)"},
                    {"leading minus only", "mul(-a, m)", "(-a * m)"},
                    {"minus after ( or ,", "mul(f(-a,-b), m)", "(f(-a,-b) * m)"},
                    {"subtraction", "mul(m, a - b)", "(m * (a - b))"},
                    {"subtraction inside parentheses", "mul((a - b), m)", "((a - b) * m)"},
                    {"one argument", "mul(a)", "mul(a)"},
                    {"unclosed", "mul(a, b", "mul(a, b"},
                    {"longer name", "mymul(a, b) mul2(a, b)", "mymul(a, b) mul2(a, b)"},
                    {"blank before (", "mul \t(a, b)", "(a * b)"},
                    {"nested stays", "mul(mul(a, b), c)", "(mul(a, b) * c)"},
                    {"spaces trimmed", "mul(  a  ,  b  )", "(a * b)"},
                    {"mul at the end", "x = mul", "x = mul"},
                });
}

// The sample is enclosed in parentheses so that an operator following the call applies to the
// whole read. The end of the argument is found by matching parentheses, which keeps f(uv)
// together.
TEST(LegacyGetBlur, Table) {
    // Function and texture names are parameters of the rewrite; the table checks it for one pair.
    auto blur = [](const std::string& t) { return Old::replaceGetBlur(t, "GetBlur2", "texBlur2"); };
    expectTable(
        blur,
        {
            {"plain", "GetBlur2(uv)", "(texBlur2.sample(samplerMain, uv))"},
            {"nested parens", "GetBlur2(f(uv))*2", "(texBlur2.sample(samplerMain, f(uv)))*2"},
            {"unclosed runs to the end", "GetBlur2(uv;", "(texBlur2.sample(samplerMain, uv))"},
            {"unclosed, nothing after", "GetBlur2(", "(texBlur2.sample(samplerMain, ))"},
        });
}

// A line is dropped when it begins with a sampler or texture type, apart from blanks, and its
// declaration ends in a semicolon. Empty lines go at the start but stay between other lines, and
// the final newline is not kept.
TEST(LegacyStripSamplerDeclarations, Table) {
    expectTable(
        Old::stripSamplerDeclarations,
        {
            {"leading empty lines dropped", "\n\nfloat a;\n\nfloat b;\n", "float a;\n\nfloat b;"},
            {"sampler line", "sampler sampler_foo;\nx;", "x;"},
            {"texture line with comment", "  texture2d<float> sampler_foo; // tex\nx;", "x;"},
            {"qualified texture line kept", "uniform texture2d<float> t;",
             "uniform texture2d<float> t;"},
            {"short texture line kept", "texture;", "texture;"},
            {"no semicolon", "sampler s", "sampler s"},
        });
}

}  // namespace
}  // namespace visualizer::legacy_test
