/*
 * Pins the text helpers of the legacy translator in two groups: replacements that rewrite names or
 * calls, and tests that judge from the text alone whether an expression may be a vector. The
 * replacements run through expectTable or direct comparisons, the yes or no tests through small
 * local row tables. The judgements work on spelling, without parsing types, so the rows record
 * where the spelling decides.
 */
#include <gtest/gtest.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

TEST(LegacyToolkit, ReplaceAll) {
    // Matches are taken from the left without overlap: the first two bytes become b and the single
    // a left over no longer matches.
    EXPECT_EQ(Old::replaceAll("aaa", "aa", "b"), "ba");
    // A replacement holding its search text is not searched again.
    EXPECT_EQ(Old::replaceAll("x.x", "x", "xx"), "xx.xx");
    EXPECT_EQ(Old::replaceAll("", "x", "y"), "");
}

// A digit or an underscore after the name still ends it, a letter does not.
TEST(LegacyToolkit, ReplaceWordBoundaryTestsOnlyTheByteAfter) {
    const std::vector<PassCase> cases = {
        {"followed by _x", "aspect_x", "A_x"},          {"followed by a digit", "aspect2", "A2"},
        {"followed by a letter", "aspects", "aspects"}, {"preceded by a letter", "myaspect", "myA"},
        {"two in a row", "aspect*aspect", "A*A"},
    };
    expectTable([](const std::string& t) { return Old::replaceWordBoundary(t, "aspect", "A"); },
                cases);
}

// Blanks and line ends between name and parenthesis are dropped with the old name, and a name
// without a call stays.
TEST(LegacyToolkit, ReplaceFuncCall) {
    const std::vector<PassCase> cases = {
        {"plain call", "lerp(a, b, t)", "_mix(a, b, t)"},
        {"blanks before (", "lerp  \t(a)", "_mix(a)"},
        {"newline before (", "lerp\r\n(a)", "_mix(a)"},
        {"longer name after", "lerpx(a)", "lerpx(a)"},
        {"longer name before", "mylerp(a)", "mylerp(a)"},
        {"no call", "float lerp = 1; lerp;", "float lerp = 1; lerp;"},
        {"at end of text", "x = lerp", "x = lerp"},
        {"nested", "lerp(lerp(a,b,c),d,e)", "_mix(_mix(a,b,c),d,e)"},
    };
    expectTable([](const std::string& t) { return Old::replaceFuncCall(t, "lerp", "_mix"); },
                cases);
}

// Only a cut to one of the usual single components makes a sample scalar, so .xy and even .s still
// count. Known names match inside longer ones, and a later uncut sample decides after an earlier
// cut one.
TEST(LegacyToolkit, ContainsKnownFloat4) {
    struct Row {
        const char* expr;
        bool expected;
    };
    const Row rows[] = {
        {"GetPixel(uv).x", false},
        {"GetPixel(uv).xy", true},
        {"GetPixel(uv).s", true},
        {"GetPixel(uv)", true},
        {"GetPixel(uv).r * 2", false},
        {"GetPixel(uv.x", false},  // never closed
        {"GetPixel(uv).", true},
        {"my_texsize_thing", true},
        {"a + b", false},
        {"_f4(x).w", false},
        {"GetPixel(a).x + GetPixel(b)", true},
        {"_c2", true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Old::containsKnownFloat4(r.expr), r.expected) << r.expr;
    }
}

TEST(LegacyToolkit, ContainsKnownVector) {
    EXPECT_TRUE(Old::containsKnownVector("a.xy * 2"));
    EXPECT_TRUE(Old::containsKnownVector("hue_shader"));
    EXPECT_TRUE(Old::containsKnownVector("normalize (v)"));
    EXPECT_TRUE(Old::containsKnownVector("GetPixel(uv)"));
    EXPECT_FALSE(Old::containsKnownVector("a.x * 2 + sin(b)"));
}

// The first argument supplies declarations, the second is judged against them. uv and ang_hq count
// without being declared there.
TEST(LegacyToolkit, ExprContainsDeclaredVector) {
    const std::string text = "float2 p = uv;\nfloat3 col;\n";
    struct Row {
        const char* expr;
        bool expected;
    };
    const Row rows[] = {
        {"p.x * 2", false},
        {"p * 2", true},
        {"p.rg", true},  // r is no single component for this
                         // test
        {"p.xy", true},
        {"col.z", false},
        {"col", true},
        {"pp + q", false},
        {"uv", true},
        {"uv.y", false},
        {"ang_hq", true},
        {"p.", true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Old::exprContainsDeclaredVector(text, r.expr), r.expected) << r.expr;
    }
    // A lambda returning a vector counts by the name assigned before its marker.
    EXPECT_TRUE(Old::exprContainsDeclaredVector("auto f = [&](float a) -> float3 {}", "f(1)"));
    // The same lambda with a scalar return type must not make f a vector.
    EXPECT_FALSE(Old::exprContainsDeclaredVector("auto f = [&](float a) -> float {}", "f(1)"));
    // The prefix at the very end of the text collects nothing.
    EXPECT_FALSE(Old::exprContainsDeclaredVector("float2 ", "x"));
}

}  // namespace
}  // namespace visualizer::legacy_test
