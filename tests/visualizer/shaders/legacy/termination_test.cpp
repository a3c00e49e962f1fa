// Text shaped to make the scans loop or grow: every translation must end, and its output must
// stay within a bound of its input (the fuzz target checks the same on arbitrary text).
#include <gtest/gtest.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

constexpr size_t kFrameBytes = 64 * 1024;
constexpr size_t kGrowthPerInputByte = 512;

std::string repeat(const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
}

TEST(LegacyTermination, AdversarialTextEndsWithinABound) {
    const std::vector<std::string> texts = {
        // Helpers named after the width wrappers call themselves when wrapped.
        "/* helpers */float _f1(float a) { return a; }\nfloat2 _f2(float2 a) { return a; }\n"
        "float3 _f3(float3 a) { return a; }\n/* body */x = _f1(_f2(_f3(y)));",
        repeat("(", 400),
        repeat(")", 400) + " % 2",
        repeat("%", 300),
        repeat("ret=", 200),
        "float3 a = GetPixel(" + repeat("(", 50),
        repeat("sincos(", 40) + "a, b, c" + repeat(")", 40) + ";",
        "(a.x)" + repeat(".r", 200),
        repeat("float3 a = ret;\n", 50) + repeat("a = ret;", 50),
        repeat("auto f = [&](float a) -> float { return a; };\n", 30) + repeat("f(f(", 30),
        repeat("float2x2(", 60),
        repeat("mul(", 80) + "a, b" + repeat(")", 80),
        repeat("float lum = lum(c);\n", 40) + "lum",
        "/* body */" + repeat("/* helpers */", 30),
        repeat("for (i = 0;;) ", 100),
        repeat("#define T sampler_main\n", 50) + repeat("T ", 50),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        for (bool warp : {true, false}) {
            const std::string out = Old::translateToMSL(text, warp, nullptr);
            EXPECT_LE(out.size(), kFrameBytes + kGrowthPerInputByte * text.size());
            EXPECT_TRUE(out.ends_with("    return ret;\n}\n"));
        }
    }
}

TEST(LegacyTermination, HelperNamedLikeAWrapperKeepsItsCalls) {
    const std::string out = Old::translateToMSL(
        "/* helpers */float _f1(float a) { return a * 2; }\n/* body */x = _f1(y);", true, nullptr);
    EXPECT_NE(out.find("auto _f1 = [&](float a) -> float {"), std::string::npos);
    EXPECT_NE(out.find("x = _f1(y);"), std::string::npos);
}

}  // namespace
}  // namespace visualizer::legacy_test
