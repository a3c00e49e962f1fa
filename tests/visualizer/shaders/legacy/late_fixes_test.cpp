/*
 * Checks the repairs that settle widths, name clashes and operators in text that already uses
 * Metal spellings, together with the scan for declared names. Many of these passes decide by a
 * name's declared type, which they take from the text itself or from a context string holding the
 * helpers' declarations. The lambdas bind that context so that the rows can stay short. Edits
 * mostly append a swizzle or wrap an expression, and each table also holds near misses that have
 * to come back unchanged.
 */
#include <gtest/gtest.h>

#include "pass_table.h"
#include "visualizer/shaders/legacy/legacy_declared_names.h"

namespace visualizer::legacy_test {
namespace {

using legacy::collectDeclaredNames;
using legacy::DeclarationScan;
using legacy::float3Scan;
using legacy::typedScan;
using Names = std::vector<std::string>;

// In "float lum = lum(c)" the new variable already hides the function within its own initialiser,
// so the call would not compile. The variable and its plain uses become lum_val, while lum
// followed by a parenthesis, even after a blank, remains the function.
TEST(LegacyLumFixes, Table) {
    // The rename depends on the initialiser being a call of lum, directly or inside _f1(. With a
    // constant there is no call to hide, so the name stays.
    expectTable(
        Old::fixLumShadowing,
        {
            {"declared from a call", "float lum = lum(c);\nret *= lum; x = lum (d); lum",
             "float lum_val = lum(c);\nret *= lum_val; x = lum (d); lum_val"},
            {"wrapped call", "float lum = _f1( lum(c)); y = lum;",
             "float lum_val = _f1( lum(c)); y = lum_val;"},
            {"no space before =", "float lum= lum(c); y = lum;", "float lum= lum(c); y = lum;"},
            {"constant", "float lum = 1; y = lum;", "float lum = 1; y = lum;"},
        });
    // A scalar has no components to select in Metal, so a one-letter swizzle on the result of lum
    // is dropped.
    expectTable(Old::fixLumSwizzle, {
                                        {"one letter", "lum(c).x + lum(d).r", "lum(c) + lum(d)"},
                                        {"at the end", "lum(c).g", "lum(c)"},
                                        {"digit after", "lum(c).x2", "lum(c)2"},
                                        {"two letters", "lum(c).xy", "lum(c).xy"},
                                        {"longer name", "mylum(c).x", "mylum(c).x"},
                                    });
}

// One float4 is split into the two float2 columns, xy first and zw second. The argument's text is
// written twice, so a GetPixel call given here appears twice in the output.
TEST(LegacyFloat2x2SingleArg, Table) {
    // A single argument is split only when it is recognised as a float4, as _c0 and GetPixel are.
    // The name m is not, and may well be a matrix.
    expectTable(
        Old::fixFloat2x2SingleArg,
        {
            {"float4 argument", "float2x2( _c0 )", "float2x2(float2(_c0.xy), float2(_c0.zw))"},
            {"sample", "float2x2(GetPixel(uv))",
             "float2x2(float2(GetPixel(uv).xy), float2(GetPixel(uv).zw))"},
            {"two arguments", "float2x2(a, b)", "float2x2(a, b)"},
            {"empty", "float2x2()", "float2x2()"},
            {"not a float4", "float2x2(m)", "float2x2(m)"},
        });
}

// The factor has three components, so ret is cut to .xyz. In the compound form the swizzle is on
// the target, which leaves the fourth component of ret as it was.
TEST(LegacyRetTimesFloat3, Table) {
    // The last row ends in a bare ret, so the look-ahead for an operator must cope with the end of
    // the text.
    expectTable(Old::fixRetTimesFloat3InF4,
                {
                    {"product", "x = ret * float3(1, 0, 0);", "x = ret.xyz * float3(1, 0, 0);"},
                    {"compound", "ret *= float3(1, 0, 0);", "ret.xyz *= float3(1, 0, 0);"},
                    {"number, swizzle, longer name and end",
                     "ret * 2; ret.x * float3(1); myret * float3(1); ret",
                     "ret * 2; ret.x * float3(1); myret * float3(1); ret"},
                });
}

// The .xyz goes directly behind the call, before any further factor, so "GetBlur1(uv) * 2" is
// computed on three components. A swizzle already present prevents the edit, and == is not taken
// for an initialiser.
TEST(LegacyFloat3InitFromFloat4Func, Table) {
    expectTable(
        Old::fixFloat3InitFromFloat4Func,
        {
            {"blur call", "float3 b = GetBlur1(uv) * 2;\nx;",
             "float3 b = GetBlur1(uv).xyz * 2;\nx;"},
            {"already narrowed", "float3 b = GetBlur1(uv).x;", "float3 b = GetBlur1(uv).x;"},
            {"comparison", "float3 b == GetPixel(uv);", "float3 b == GetPixel(uv);"},
            {"comment narrowed too", "float3 b = a; // GetPixel(uv)",
             "float3 b = a; // GetPixel(uv).xyz"},
            {"underscore before", "_float3 b = GP(uv);", "_float3 b = GP(uv).xyz;"},
            {"two lines", "float3 a = GB(x);\nfloat3 b = GB(y);",
             "float3 a = GB(x).xyz;\nfloat3 b = GB(y).xyz;"},
        });
}

// The % operator accepts only integers in Metal, so operands that do not look integral go to fmod.
// An unknown name counts as floating: a % b becomes fmod(a, b), while i and int(...) on the left
// keep the operator.
TEST(LegacyFloatModulo, Table) {
    // The left operand is found by walking backwards over a name, a group with its swizzle or a
    // whole call, so (uv.x * 4) moves into fmod in one piece. Without anything to the left, as at
    // position 0, the text stays. An unclosed group on the right is given its missing parenthesis.
    expectTable(Old::fixFloatModulo,
                {
                    {"time", "x = time % 2;", "x = fmod(time, 2);"},
                    {"integer name and digits", "x = i % 2;", "x = i % 2;"},
                    {"integer name and fraction", "x = i % k.5;", "x = i % k.5;"},
                    {"two names", "x = a % b;", "x = fmod(a, b);"},
                    {"%% and %=", "a %% b; a %= b;", "a %% b; a %= b;"},
                    {"int conversion", "x = int(a) % b; y = int((a)) % b;",
                     "x = int(a) % b; y = int((a)) % b;"},
                    {"at position 0", "% 2", "% 2"},
                    {"unclosed right group", "x = frame % (a + b", "x = fmod(frame, (a + b)"},
                    {"group with a swizzle", "(uv.x * 4) % 1.0", "fmod((uv.x * 4), 1.0)"},
                    // Mends: a ")" without its "(" leaves the operator; a call's name goes
                    // inside fmod( with the call.
                    {"unmatched )", "a.x) % b", "a.x) % b"},
                    {"call operand", "y = floor(time) % 4;", "y = fmod(floor(time), 4);"},
                });
}

TEST(LegacyDeclaredNames, Scans) {
    // The text mixes the hard cases: initialisers with commas of their own, an array, parameters,
    // and names in parentheses. The commas in f(1, 2) and {1, 2} must not start new declarators.
    const std::string text =
        "float a = f(1, 2), bb[2] = {1, 2}, ret;\nfloat3 xc, d = g(1, 2), ee;\n"
        "f(float3 pp, float q)\nfloat3 (c);\nfloat2 (k); float2 kk;";
    const DeclarationScan floats{.type = "float", .refused = {"ret"}};
    // This scan takes just the first name of each declaration and refuses names shorter than two
    // characters, so xc and pp remain while d and ee are passed over.
    const DeclarationScan firstFloat3{
        .type = "float3", .everyDeclarator = false, .shortest = 2, .refused = {"ret"}};
    EXPECT_EQ(collectDeclaredNames(text, floats), (Names{"a", "bb", "q"}));
    EXPECT_EQ(collectDeclaredNames(text, firstFloat3), (Names{"xc", "pp"}));
    // This scan keeps the one-letter d and returns the names sorted. The word float is among them
    // because, after the comma in "float3 pp, float q", it is read as the next declarator.
    EXPECT_EQ(collectDeclaredNames(text, float3Scan()), (Names{"d", "ee", "float", "pp", "xc"}));
    // The same declarations through typedScan come back in text order and without the one-letter
    // d.
    EXPECT_EQ(collectDeclaredNames(text, typedScan("float3")), (Names{"xc", "ee", "pp", "float"}));
    EXPECT_EQ(collectDeclaredNames(text, typedScan("float3", false)), (Names{"xc", "pp"}));
    // A name in parentheses, as in "float2 (k)", is not taken as a declaration.
    EXPECT_EQ(collectDeclaredNames(text, typedScan("float2")), (Names{"kk"}));
    // The type must be a whole word, so myfloat3 declares nothing here, and a declaration may end
    // with the text instead of a semicolon.
    EXPECT_EQ(collectDeclaredNames("myfloat3 a;\nfloat3 ret", float3Scan()), (Names{"ret"}));
    EXPECT_EQ(collectDeclaredNames("float3 ab, cd", typedScan("float3")), (Names{"ab", "cd"}));
    // Tabs separate the words only where the scan says so.
    EXPECT_EQ(collectDeclaredNames("float3 ab,\tcd;", typedScan("float3")), (Names{"ab", "cd"}));
    // This scan leaves the tab setting at its default, so the tab before cd ends the list after
    // ab.
    EXPECT_EQ(collectDeclaredNames("float4 ab,\tcd;", {.type = "float4"}), (Names{"ab"}));
}

// The number of repeated letters selects the constructor: s.xx becomes float2(s), s.yyy becomes
// float3(s), and s.x is just s. The latest declaration before the use decides, so a later float3 s
// protects s.xx. A use ahead of every declaration still counts as scalar.
TEST(LegacyScalarSwizzle, Table) {
    auto fix = [](const std::string& t) { return Old::fixScalarSwizzle(t, "float hs;"); };
    expectTable(
        fix, {
                 {"pair", "float s = 1; x = s.xx;", "float s = 1; x = float2(s);"},
                 {"triple and single", "float s; x = s.yyy + s.x;", "float s; x = float3(s) + s;"},
                 {"later float3 declaration", "float s; float3 s; x = s.xx;",
                  "float s; float3 s; x = s.xx;"},
                 {"use before every declaration", "x = s.xx; float s;", "x = float2(s); float s;"},
                 {"further swizzle letter", "float s; x = s.xxy; y = s.xr;",
                  "float s; x = s.xxy; y = sr;"},
                 {"helpers declaration", "x = hs.zzzz;", "x = float4(hs);"},
                 {"ret", "float ret; x = ret.x;", "float ret; x = ret.x;"},
             });
}

TEST(LegacyFloat3TimesFloat2InCoords, Table) {
    auto fix = [](const std::string& t) {
        return Old::fixFloat3TimesFloat2InCoords(
            t, "auto warp = [&](float2 p) -> float3 { return p.xyy; };");
    };
    // Only cc is collected from these declarations: dd is not the first declarator and e has a
    // single letter, which the row "not collected" relies on.
    const std::string d = "float3 cc, dd; float3 e;\n";
    expectTable(
        fix, {
                 {"times float2(", d + "u = cc * float2(1, 2);", d + "u = cc.xy * float2(1, 2);"},
                 {"one factor between", d + "u = cc * k.x * float2(1, 2);",
                  d + "u = cc.xy * k.x * float2(1, 2);"},
                 {"compound and swizzle", d + "cc *= float2(1, 2); cc.x * float2(1, 2);",
                  d + "cc *= float2(1, 2); cc.x * float2(1, 2);"},
                 {"not collected", d + "u = dd * float2(1, 2) + e * float2(1, 2);",
                  d + "u = dd * float2(1, 2) + e * float2(1, 2);"},
                 {"lambda call", "u = warp(uv) * float2(1, 2);", "u = warp(uv).xy * float2(1, 2);"},
             });
    // The defining text also contains the lambda's name, but it is no call and must not receive a
    // swizzle.
    const std::string def = "auto warp = [&](float2 p) -> float3 { return p.xyy; };";
    EXPECT_EQ(Old::fixFloat3TimesFloat2InCoords(def, ""), def);
}

// A 2D texture is read with a float2 coordinate, so float3 names and whole texture reads used
// inside the coordinate are cut to .xy.
TEST(LegacyTypesInTexCoords, Table) {
    auto fix = [](const std::string& t) { return Old::fixTypesInTexCoords(t, "float3 c3;"); };
    // For sampleTexture the coordinate starts after the first comma, so a call without a comma has
    // none to edit. GetPixel takes nothing but the coordinate, so its whole argument is examined.
    expectTable(fix,
                {
                    {"float3 coordinate", "sampleTexture(texMain, c3 * 2)",
                     "sampleTexture(texMain, c3.xy * 2)"},
                    {"reads inside", "sampleTexture(texMain, GetPixel(uv) + texMain.sample(s, uv))",
                     "sampleTexture(texMain, GetPixel(uv).xy + texMain.sample(s, uv).xy)"},
                    {"no comma", "sampleTexture(c3)", "sampleTexture(c3)"},
                    {"whole argument of GetPixel", "GetPixel(c3)", "GetPixel(c3.xy)"},
                    {"swizzled", "GetPixel(c3.zy)", "GetPixel(c3.zy)"},
                });
}

// Reads on the right of a compound assignment to .xy are narrowed to the target's two components.
// The effect stops at the semicolon: the read assigned to q in the next statement keeps its full
// width.
TEST(LegacySampleTextureInXYAssign, Table) {
    expectTable(Old::fixSampleTextureInXYAssign,
                {
                    {"added read", "p.xy += GetPixel(uv) * 0.1; q = GetPixel(uv);",
                     "p.xy += GetPixel(uv).xy * 0.1; q = GetPixel(uv);"},
                    {"swizzled read", "p.xy-=GetBlur1(uv).x;", "p.xy-=GetBlur1(uv).x;"},
                });
}

// Comparing vectors in Metal yields a vector of bool, which cannot take part in float arithmetic.
// The group is converted with float( by default and with float3( when it contains a declared
// float3 such as v3.
TEST(LegacyBoolVectorArithmetic, Table) {
    auto fix = [](const std::string& t) { return Old::fixBoolVectorArithmetic(t, "float3 v3;"); };
    // Only a parenthesised comparison that is multiplied or assigned is converted. A condition of
    // if stays bool, and the second = of == must not be mistaken for an assignment.
    expectTable(
        fix, {
                 {"multiplied", "x = (a > 0.5) * 2;", "x = float(a > 0.5) * 2;"},
                 {"assigned", "x = (a > b); y += (a < b);", "x = float(a > b); y += float(a < b);"},
                 {"float3 inside", "c = (v3 >= 0.5) * c;", "c = float3(v3 >= 0.5) * c;"},
                 {"already typed", "x = float(a > b) * 2;", "x = float(a > b) * 2;"},
                 {"if", "if (a > b) x;", "if (a > b) x;"},
                 {"after ==", "if (c == (a > b)) x;", "if (c == (a > b)) x;"},
                 {"no group", "x = a > b;", "x = a > b;"},
             });
}

// A float3 assigned to a scalar is reduced to its first component, since Metal does not truncate
// it implicitly.
TEST(LegacyFloat3ToFloatAssignment, Table) {
    auto fix = [](const std::string& t) {
        return Old::fixFloat3VarToFloatAssignment(t, "float3 c3; float2 p2;");
    };
    // A target that is not declared on the spot has to pass for a scalar by its name: sv does,
    // while ret, uv, the declared float2 p2 and the one-letter s do not. Inside f(c3) the name
    // stays whole, because the call may need all three components.
    expectTable(fix, {
                         {"float initialiser", "float s = c3 * 2;", "float s = c3.x * 2;"},
                         {"scalar assignment", "sv = c3;", "sv = c3.x;"},
                         {"vector targets", "ret = c3; uv = c3; p2 = c3; s = c3;",
                          "ret = c3; uv = c3; p2 = c3; s = c3;"},
                         {"comment, call argument, swizzle", "// sv = c3;\nsv = f(c3) + c3.y;",
                          "// sv = c3;\nsv = f(c3) + c3.y;"},
                         {"own declaration", "float3 c3 = 1;", "float3 c3 = 1;"},
                     });
    EXPECT_EQ(Old::fixFloat3VarToFloatAssignment("float s = c3;", ""), "float s = c3;");
}

// This is the same reduction for a constructor: float3(1, 2, 3).x * 2 gives 2. A constructor that
// is a call's argument stays whole.
TEST(LegacyFloat3ConstructorInFloatAssign, Table) {
    // The context declares c3 as float3, which is how the pass can tell that an assignment to it
    // needs all three components.
    auto fix = [](const std::string& t) {
        return Old::fixFloat3ConstructorInFloatAssign(t, "float3 c3;");
    };
    expectTable(fix, {
                         {"scalar", "sv = float3(1, 2, 3) * 2;", "sv = float3(1, 2, 3).x * 2;"},
                         {"call argument", "sv = f(float3(1, 2, 3));", "sv = f(float3(1, 2, 3));"},
                         {"swizzled", "sv = float3(1, 2, 3).y;", "sv = float3(1, 2, 3).y;"},
                         {"float3 target", "c3 = float3(1, 2, 3);", "c3 = float3(1, 2, 3);"},
                         {"unclosed", "float s = float3(1, 2", "float s = float3(1, 2.x"},
                     });
}

}  // namespace
}  // namespace visualizer::legacy_test
