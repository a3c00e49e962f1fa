/*
 * Pins the text rewrites that narrow float3 and float4 values where shader source combines them
 * with narrower operands, which Metal does not do implicitly. Each test hands expectTable a
 * string-to-string pass and rows of label, input and expected output; passes that also need
 * declarations from elsewhere are first bound to a context string in a lambda. Rows whose input
 * and output are equal matter as much as the edits, because they fix where a pass has to stop.
 */
#include <gtest/gtest.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

// A float3 name gets .xy when its neighbours or its target are float2. Calls are judged by what
// they return: length gives a scalar, so cutting its argument would silently drop the third
// component from the result, while saturate keeps the width it is given, so narrowing the argument
// narrows the result.
TEST(LegacyFloat3InFloat2Arithmetic, Table) {
    auto fix = [](const std::string& t) { return Old::fixFloat3InFloat2Arithmetic(t, ""); };
    // The pass knows col by its float3 declaration, so the rows carry one in front of the
    // statement under test.
    const std::string decl = "float3 col = f(); ";
    // The group rows show how far the search for a float2 operand reaches. In (uv * 2.0 + col) the
    // uv sits in the same group as col and triggers the edit; in (uv * 2.0) * col it is closed off
    // in a group of its own and does not.
    expectTable(
        fix, {
                 {"left operand uv", "float3 col = f(); float2 p = uv + col * 0.5;",
                  "float3 col = f(); float2 p = uv + col.xy * 0.5;"},
                 {"float2 initialiser", decl + "float2 q = col;", decl + "float2 q = col.xy;"},
                 {"width-changing call", decl + "float2 q = length(col);",
                  decl + "float2 q = length(col);"},
                 {"width-keeping call", decl + "float2 q = saturate(col);",
                  decl + "float2 q = saturate(col.xy);"},
                 {"float3 statement", decl + "col = col * 2.0;", decl + "col = col * 2.0;"},
                 {"context search of a group", decl + "p2 = (uv * 2.0 + col) * 0.5;",
                  decl + "p2 = (uv * 2.0 + col.xy) * 0.5;"},
                 {"left operand in a group", decl + "p2 = (uv * col) * 0.5;",
                  decl + "p2 = (uv * col.xy) * 0.5;"},
                 {"nested group", decl + "p2 = (uv * 2.0) * col;", decl + "p2 = (uv * 2.0) * col;"},
                 {"comment and swizzle", decl + "// p2 = uv + col;\np2 = uv + col.x;",
                  decl + "// p2 = uv + col;\np2 = uv + col.x;"},
                 {"right operand float2(", decl + "x = col * float2(1, 2);",
                  decl + "x = col.xy * float2(1, 2);"},
             });
    // A name declared as float2 as well, or one byte long, is never edited.
    EXPECT_EQ(Old::fixFloat3InFloat2Arithmetic("float3 col; float2 q = col;", "float2 col;"),
              "float3 col; float2 q = col;");
    EXPECT_EQ(fix("float3 c; float2 q = c;"), "float3 c; float2 q = c;");
    // The context's declarations count for the text.
    EXPECT_EQ(Old::fixFloat3InFloat2Arithmetic("float2 q = hc;", "float3 hc;"),
              "float2 q = hc.xy;");
}

// The .xy goes behind the constructor's closing parenthesis, so all three arguments stay in the
// text: float3(1, 2, 3).xy yields (1, 2). The need for two components is read from the left, from
// a float2 declaration, a uv target or a two-letter swizzle factor. An existing swizzle blocks the
// edit, since .z has already made a scalar.
TEST(LegacyFloat3ConstructorInFloat2Context, Table) {
    auto fix = [](const std::string& t) { return Old::fixFloat3ConstructorInFloat2Context(t, ""); };
    expectTable(
        fix,
        {
            {"float2 declaration", "float2 d = float3(1, 2, 3);", "float2 d = float3(1, 2, 3).xy;"},
            {"compound on uv", "uv += float3(a, b, c);", "uv += float3(a, b, c).xy;"},
            {"after a two-letter swizzle", "p = v.zw * float3(1, 1, 1);",
             "p = v.zw * float3(1, 1, 1).xy;"},
            {"swizzled", "float2 d = float3(1, 2, 3).z;", "float2 d = float3(1, 2, 3).z;"},
            {"already .xy", "float2 d = float3(1, 2, 3).xy;", "float2 d = float3(1, 2, 3).xy;"},
            {"float3 context", "float3 d = float3(1, 2, 3);", "float3 d = float3(1, 2, 3);"},
        });
}

// The trigger is an indexed target with = directly after the bracket. One blank before = is enough
// to leave the text alone, so the spacing in these rows is part of what they check.
TEST(LegacyGetPixelToFloat3, Table) {
    expectTable(Old::fixGetPixelToFloat3,
                {
                    {"indexed target", "col[i]= GetPixel(uv)", "col[i]= GetPixel(uv).xyz"},
                    {"space before =", "col[i] = GetPixel(uv)", "col[i] = GetPixel(uv)"},
                    {"plain target", "x = GetPixel(uv)", "x = GetPixel(uv)"},
                    {"swizzled", "c[0]=GetPixel(uv).x", "c[0]=GetPixel(uv).x"},
                    {"longer name", "c[0]=myGP(uv)", "c[0]=myGP(uv)"},
                    {"GB", "c[0]=GB(uv)", "c[0]=GB(uv).xyz"},
                });
}

// Two things call for narrowing: a float2 factor after the sample, or a coordinate target such as
// uv or p before it. A plain number needs no edit because it scales a vector of whatever width.
TEST(LegacyTextureSampleTimesFloat2, Table) {
    // The suffix follows the sample's own parenthesis and not the group's, so in (sampleTexture(s,
    // uv).xy - 0.5) * texsize.zw the subtraction already runs on two components.
    expectTable(
        Old::fixTextureSampleTimesFloat2,
        {
            {"times float2", "sampleTexture(s, uv) * float2(1, 2)",
             "sampleTexture(s, uv).xy * float2(1, 2)"},
            {"times texsize.zw", "sampleTexture(s, uv) * texsize.zw",
             "sampleTexture(s, uv).xy * texsize.zw"},
            {"times a number", "sampleTexture(s, uv) * 2.0", "sampleTexture(s, uv) * 2.0"},
            {"wrapped", "_f2(sampleTexture(s, uv)) * float2(1, 2)",
             "_f2(sampleTexture(s, uv)) * float2(1, 2)"},
            {"parenthesised", "(sampleTexture(s, uv)) * float2(1, 2)",
             "(sampleTexture(s, uv).xy) * float2(1, 2)"},
            {"sum in a group", "(sampleTexture(s, uv) - 0.5) * texsize.zw",
             "(sampleTexture(s, uv).xy - 0.5) * texsize.zw"},
            {"added to uv", "uv += 0.1*sampleTexture(s, uv)", "uv += 0.1*sampleTexture(s, uv).xy"},
            {"space before the factor's *", "uv += 0.1 * sampleTexture(s, uv)",
             "uv += 0.1 * sampleTexture(s, uv)"},
            {"added to a colour", "col += sampleTexture(s, uv)", "col += sampleTexture(s, uv)"},
            {"added to p", "p += sampleTexture(s, uv)", "p += sampleTexture(s, uv).xy"},
            {"method call has no target", "p += texMain.sample(s, uv)",
             "p += texMain.sample(s, uv)"},
        });
}

TEST(LegacyFloat4TimesFloat3Constructor, Table) {
    // The context declares the float4 names for the rows. It includes ret to show that a float4
    // declaration alone does not get a name edited, and xq to show that a leading x does not
    // prevent the edit.
    auto fix = [](const std::string& t) {
        return Old::fixFloat4TimesFloat3Constructor(t, "float4 c4; float4 ret; float4 xq;");
    };
    // In the row with a float4 between, the sample's direct neighbour is another float4, so the
    // sample keeps its four components. In the swizzled row the sample has already been reduced to
    // one component inside float2( and needs nothing more.
    expectTable(
        fix,
        {
            {"before", "a = c4 * float3(1, 0, 0);", "a = c4.xyz * float3(1, 0, 0);"},
            {"after", "a = float3(1, 0, 0) * c4;", "a = float3(1, 0, 0) * c4.xyz;"},
            {"ret not edited", "a = ret * float3(1, 0, 0) ;", "a = ret * float3(1, 0, 0) ;"},
            {"name starting with x", "a = xq + float3 (1, 0, 0);",
             "a = xq.xyz + float3 (1, 0, 0);"},
            {"sample before", "ret = sampleTexture(s, uv) * float3(1, 0, 0);",
             "ret = sampleTexture(s, uv).xyz * float3(1, 0, 0);"},
            {"swizzled sample", "ret = float2(sampleTexture(s, uv).x, 0) * float3(1, 0, 0);",
             "ret = float2(sampleTexture(s, uv).x, 0) * float3(1, 0, 0);"},
            {"float4 between", "ret = sampleTexture(s, uv) * float4(1, 1, 1, 1) * float3(1, 0, 0);",
             "ret = sampleTexture(s, uv) * float4(1, 1, 1, 1) * float3(1, 0, 0);"},
        });
}

}  // namespace
}  // namespace visualizer::legacy_test
