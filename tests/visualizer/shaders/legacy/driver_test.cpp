/*
 * The whole translation is run from shader text to Metal source and checked for how the text is
 * split, the order of the passes, the helper lambdas, the extra textures and the fixed frame
 * around the result. The second argument of translateToMSL selects the warp form when true and the
 * composite form when false; the third is an optional list that receives the extra texture names.
 * bodyOf and helpersOf cut the two variable sections out of the output by their headings, so most
 * tests needn't repeat the frame.
 */
#include <gtest/gtest.h>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

// Only the start of the line is held, enough to tell whether the frame declares its own aspect.
// The two headings below must match the output to the character, since the section helpers search
// for them.
constexpr const char* kAspectLocal = "    float4 aspect = float4(_md_u.aspect_x";
constexpr const char* kHelpersHeading = "    // Preset helpers\n";
constexpr const char* kBodyHeading = "    // Translated shader body\n";

size_t count(const std::string& s, const std::string& part) {
    size_t n = 0;
    // The search resumes one character further on, so overlapping hits count too: "aa" is found
    // twice in "aaa".
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
    return n;
}

// The translated body as the output holds it (first line indented by the frame).
std::string bodyOf(const std::string& out) {
    size_t b = out.find(kBodyHeading);
    // The search runs from the end because the frame writes its alpha line after the body; a
    // similar line within the body then doesn't cut it short.
    size_t e = out.rfind("\n\n    ret.a = ");
    // A missing heading gives a readable marker that fails the comparison, where substr with npos
    // would throw.
    if (b == std::string::npos || e == std::string::npos) return "<no body>";
    // The 4 skips the indent the frame puts before the first body line; later lines have none
    // added.
    b += std::string(kBodyHeading).size() + 4;
    return out.substr(b, e - b);
}

std::string helpersOf(const std::string& out) {
    size_t b = out.find(kHelpersHeading);
    size_t e = out.find(kBodyHeading);
    if (b == std::string::npos || e == std::string::npos) return "<no helpers>";
    b += std::string(kHelpersHeading).size() + 4;
    // The end stops two characters early to drop the last line's newline and the blank line before
    // the next heading. Only the first line loses its indent: two helper lines come back as "float
    // a = 1;\n    float b = 2;".
    return out.substr(b, e - b - 2);
}

// Empty text returns before the list is cleared, unlike non-empty text without extra textures,
// which empties it.
TEST(LegacyDriver, EmptyTextGivesNothingAndLeavesTheList) {
    std::vector<std::string> list = {"keep"};
    EXPECT_EQ(Old::translateToMSL("", true, &list), "");
    EXPECT_EQ(list, std::vector<std::string>{"keep"});
}

// The text is split only when both markers are present. With just one, all of it counts as the
// body and the marker itself stays in.
TEST(LegacyDriver, MarkerSplit) {
    struct Row {
        const char* what;
        const char* text;
        const char* helpers;  // nullptr: no helpers section
        const char* body;
    };
    const Row rows[] = {
        {"both markers", "/* helpers */x = 1;/* body */y = 2;", "x = 1;", "y = 2;"},
        {"no markers", "y = 2;", nullptr, "y = 2;"},
        {"only the helpers marker", "/* helpers */y = 2;", nullptr, "/* helpers */y = 2;"},
        {"only the body marker", "x = 1;/* body */y = 2;", nullptr, "x = 1;/* body */y = 2;"},
        // The body marker before the helpers marker: the helpers run to the end of the text.
        {"body marker first", "/* body */y = 2;/* helpers */x = 1;", "x = 1;",
         "y = 2;/* helpers */x = 1;"},
        {"helpers empty after the split", "/* helpers *//* body */y = 2;", nullptr, "y = 2;"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string out = Old::translateToMSL(r.text, false, nullptr);
        EXPECT_EQ(bodyOf(out), r.body);
        if (r.helpers == nullptr) {
            // Without helpers the heading itself must be missing, not merely be followed by
            // nothing.
            EXPECT_EQ(out.find(kHelpersHeading), std::string::npos);
        } else {
            EXPECT_EQ(helpersOf(out), r.helpers);
        }
    }
}

// Here the helpers have text at the split and lose it later, unlike the empty row in MarkerSplit.
// Emptiness therefore has to be judged again after the defines are expanded.
TEST(LegacyDriver, HelpersEmptiedByDefineExpansionSkipTheHelperPasses) {
    // The only helpers line is a sampler alias; once it is gone, no helpers section is written.
    const std::string out = Old::translateToMSL(
        "/* helpers */#define T sampler_main\n/* body */ret = 1;", true, nullptr);
    EXPECT_EQ(out.find(kHelpersHeading), std::string::npos);
}

// Every row passes through the complete chain and is compared as a whole, so a row can change
// because of any pass, not just those it is named for. In the mul row, mul(a + b, abs(c)) first
// becomes a product with its left operand in parentheses, and abs then turns into _abs.
TEST(LegacyDriver, StepOrderThroughInteractingPasses) {
    struct Row {
        const char* what;
        const char* body;
        const char* expected;
    };
    const Row rows[] = {
        // Zero initialisation runs before the comma split.
        {"zero-init then split", "float a, b;", "float a = {};\nfloat b = {};"},
        // The frame replacement runs before the modulo pass, which then takes int(frame) whole.
        {"frame then modulo", "x = frame%4;", "x = fmod(int(frame), float(4));"},
        // The constructor spacing is closed after the width wrapping and before the final
        // swizzle-constructor replacements.
        {"spaced constructor", "x = float2 (1, 2);", "x = float2(1, 2);"},
        {"static dropped", "static const float k = 2;", "const float k = 2;"},
        // mul and the intrinsic renames come before the declaration passes.
        {"mul then intrinsics", "y = mul(a + b, abs(c));", "y = ((a + b) * _abs(c));"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(bodyOf(Old::translateToMSL(r.body, true, nullptr)), r.expected);
    }
}

// The noise sample starts as .xyz and is cut to .x, after which the float3 fix sees a single
// component and changes the declaration to float. In the reverse order the fix would still see
// several components and leave float3 in place.
TEST(LegacyDriver, DitherSampleIsScalarisedBeforeTheFloat3Fix) {
    const std::string body = bodyOf(
        Old::translateToMSL("float3 d = tex2D(sampler_noise_lq, dither_uv).xyz;", true, nullptr));
    EXPECT_NE(body.find("float d ="), std::string::npos) << body;
    EXPECT_NE(body.find("sampleTexture(texNoiseLQ, dither_uv).x)"), std::string::npos) << body;
}

// The helpers section sits inside the fragment function, where C++ allows no function definitions,
// so each helper becomes a lambda. Capturing by reference lets it use the locals declared before
// it.
TEST(LegacyDriver, HelperFunctionsBecomeWrappedLambdas) {
    const std::string text =
        "/* helpers */\nfloat3 tint(float3 c, float k)\n{\n    return c * k;\n}\n"
        "float f(float a) { return a; }\nfloat f(float a) { return 2 * a; }\n"
        "/* body */\nret = tint(GetPixel(uv), 2);";
    const std::string out = Old::translateToMSL(text, true, nullptr);
    const std::string helpers = helpersOf(out);
    EXPECT_NE(helpers.find("auto tint = [&](float3 c, float k) -> float3 {"), std::string::npos)
        << helpers;
    // The returned value is wrapped to the width of the declared return type, here float3.
    EXPECT_NE(helpers.find("return  _f3(c * k);"), std::string::npos) << helpers;
    // A second definition of one name gets a name of its own; calls reach the first.
    EXPECT_NE(helpers.find("auto f = [&](float a) -> float { return  _f1(a); };"),
              std::string::npos)
        << helpers;
    // Two lambdas called f in one scope would be a redefinition.
    EXPECT_NE(helpers.find("auto f_v2 = [&](float a)"), std::string::npos) << helpers;
    // The body's call gets its arguments wrapped to the parameter widths.
    const std::string body = bodyOf(out);
    // ...and, later, the whole value is widened for ret and the sample inside the float3
    // conversion narrowed.
    EXPECT_EQ(body, "\nret = _f4( tint(_f3(GetPixel(uv).xyz),_f1( 2)));");
}

TEST(LegacyDriver, FindExtraTextures) {
    // Names are listed in order of first appearance, the first text before the second, and without
    // repeats. Spaces and tabs before the name are skipped, and texMain is left out as a built-in.
    EXPECT_EQ(Old::findExtraTextures("a = sampleTexture(texFoo, uv); sampleTexture( \ttexBar,uv);",
                                     "sampleTexture3D(texFoo, p); sampleTexture(texMain, uv);"),
              (std::vector<std::string>{"texFoo", "texBar"}));
    // Built-ins are never listed.
    EXPECT_TRUE(
        Old::findExtraTextures("sampleTexture(texNoiseLQ, uv) sampleTexture3D(texNoiseVolHQ, "
                               "p) sampleTexture(texBlur3, uv)",
                               "")
            .empty());
    // "sampler_" counts only at the start of an identifier, and keeps its prefix.
    EXPECT_EQ(Old::findExtraTextures("mysampler_x + (sampler_y) + sampler_y", "\tsampler_z"),
              (std::vector<std::string>{"sampler_y", "sampler_z"}));
    // A call without a name after its parenthesis adds nothing.
    EXPECT_TRUE(Old::findExtraTextures("sampleTexture((a), uv)", "").empty());
}

TEST(LegacyDriver, ExtraTexturesAreBoundFromIndexNine) {
    // The old entry has to disappear, because the list is replaced and not extended.
    std::vector<std::string> list = {"stale"};
    const std::string out = Old::translateToMSL(
        "ret = tex2D(sampler_foo, uv) + tex2D(sampler_bar, uv) + tex2D(sampler_foo, uv);", false,
        &list);
    // The position in the list gives the binding: entry 0 is at texture(9) and entry 1 at
    // texture(10), directly after the last built-in at 8. A caller has to bind its textures in
    // this order.
    EXPECT_EQ(list, (std::vector<std::string>{"sampler_foo", "sampler_bar"}));
    const std::string head =
        "    texture3d<float> texNoiseVolHQ [[texture(8)]],\n"
        "    texture2d<float> sampler_foo [[texture(9)]],\n"
        "    texture2d<float> sampler_bar [[texture(10)]],\n"
        "    sampler samplerMain [[sampler(0)]],\n";
    EXPECT_NE(out.find(head), std::string::npos);

    // Reusing the filled list shows that a shader without extra textures empties it.
    const std::string plain = Old::translateToMSL("ret = 1;", false, &list);
    EXPECT_TRUE(list.empty());
    EXPECT_NE(plain.find("    texture3d<float> texNoiseVolHQ [[texture(8)]],\n"
                         "    sampler samplerMain [[sampler(0)]],\n"),
              std::string::npos);
}

// The body shares the fragment function's scope with the frame's float4 aspect, so a body that
// declares aspect itself would define the name twice. The frame's line is then left out. Only the
// body's text is searched for this.
TEST(LegacyDriver, AspectLocalIsSuppressedOnlyByTheBody) {
    EXPECT_NE(Old::translateToMSL("ret = 1;", true, nullptr).find(kAspectLocal), std::string::npos);
    EXPECT_EQ(
        Old::translateToMSL("float aspect = 2.0;\nret = aspect;", true, nullptr).find(kAspectLocal),
        std::string::npos);
    EXPECT_NE(
        Old::translateToMSL("/* helpers */float aspect = 2.0;\n/* body */ret = 1;", true, nullptr)
            .find(kAspectLocal),
        std::string::npos);
}

// The two forms differ in their entry points, inputs and final alpha: warp takes it from the
// vertex colour, composite sets it to 1.0. Only composite computes ang here, and only warp is
// checked for uv_orig.
TEST(LegacyFrame, WarpAndCompositeForms) {
    const std::string warp = Old::translateToMSL("ret = 1;", true, nullptr);
    const std::string comp = Old::translateToMSL("ret = 1;", false, nullptr);
    EXPECT_EQ(count(warp, "vertex "), 1u);
    EXPECT_EQ(count(warp, "fragment "), 1u);
    EXPECT_NE(warp.find("vertex WarpVertexOut warpVertex(\n"), std::string::npos);
    EXPECT_NE(warp.find("fragment float4 warpFragment(\n    WarpVertexOut in [[stage_in]],\n"),
              std::string::npos);
    EXPECT_NE(warp.find("    float2 uv_orig = in.origCoord;\n"), std::string::npos);
    EXPECT_NE(warp.find("    ret.a = in.color.a;\n    return ret;\n}\n"), std::string::npos);
    EXPECT_EQ(count(comp, "vertex "), 1u);
    EXPECT_EQ(count(comp, "fragment "), 1u);
    EXPECT_NE(comp.find("vertex CompositeVertexOut compositeVertex(\n"), std::string::npos);
    EXPECT_NE(comp.find("fragment float4 compositeFragment(\n"), std::string::npos);
    EXPECT_NE(comp.find("    float ang = atan2(uv.y - 0.5, uv.x - 0.5);\n"), std::string::npos);
    EXPECT_NE(comp.find("    ret.a = 1.0;\n    return ret;\n}\n"), std::string::npos);
    EXPECT_EQ(comp.find("origCoord = pos"), std::string::npos);
    // Nothing may follow the closing brace of the fragment function.
    EXPECT_TRUE(warp.ends_with("    ret.a = in.color.a;\n    return ret;\n}\n"));
}

// Helper lines are all indented by 4 spaces and lose their outer newlines. The body gets the
// indent once, at its very start, and keeps its leading newline, so the expected text has a line
// of 4 spaces before "c = 1;".
TEST(LegacyFrame, SectionsAndIndentation) {
    const std::string out = Old::translateToMSL(
        "/* helpers */\nfloat a = 1;\nfloat b = 2;\n/* body */\nc = 1;\nd = 2;", false, nullptr);
    EXPECT_NE(out.find("    #define GetBlur3(c) texBlur3.sample(samplerClamp, _f2(c))\n\n"
                       "    // Preset helpers\n    float a = 1;\n    float b = 2;\n\n"
                       "    // Translated shader body\n    \nc = 1;\nd = 2;\n\n    ret.a = 1.0;\n"),
              std::string::npos)
        << out;
    // Without helpers the body heading follows the last define after a single blank line.
    const std::string noHelpers = Old::translateToMSL("c = 1;", false, nullptr);
    EXPECT_NE(noHelpers.find("_f2(c))\n\n    // Translated shader body\n    c = 1;\n\n"),
              std::string::npos);
}

TEST(LegacyFrame, FixedLocalsAndLibrary) {
    const std::string out = Old::translateToMSL("ret = 1;", true, nullptr);
    // Many entries reach across the border between two sections, so they also check the order of
    // those sections and the blank lines between them. The q locals count from 1 and the array
    // from 0: q1 reads q[0] and q32 reads q[31].
    for (const char* line : {
             "#pragma clang diagnostic ignored \"-Wunused-variable\"\n\n#ifndef M_PI\n",
             "#define float1 float\n\n\nstruct MilkDropUniforms {\n    float time;\n",
             "    float q[32];\n",
             "    float _pad[1];\n};\n\nstruct WarpVertexIn {\n",
             "    float2 texCoord;\n};\n\nvertex WarpVertexOut warpVertex(",
             "    return out;\n}\n\ninline float _mix(float a, float b, float t) { return mix(a, "
             "b, t); }\n",
             "template<typename T> inline T _max(T a, T b) { return max(a, b); }\n",
             "float4(0); }\n\ninline float lum(float4 c)",
             "inline float lum(float c) { return c; }\n\ninline float _normalize(float x)",
             "inline float4 _f4(float  v) { return float4(v, v, v, 0.0); }\n",
             "inline float _f1(bool2 v) { return float(v.x); }\n\ninline float2x2 _float2x2(",
             "float2(ab.y,cd.y)); }\n\nfragment float4 warpFragment(",
             "    float q1 = _md_u.q[0];\n",
             "    float q32 = _md_u.q[31];\n",
             "    float _qa = q1;\n",
             "    float _qz = q26;\n    float3 hue_shader = float3(\n",
             "    float4 rot_d4 = _md_u.rot_matrix[3];\n    float3x3 rot_f3",
             "        0.5 + 0.5*cos(time*0.329 + 4.189));\n\n    #define sampleTexture(tex, coord)",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    // The loop above samples only a few library functions; this total notices one added or lost
    // anywhere. It has to change together with the library.
    EXPECT_EQ(count(out, "inline "), 142u);
}

}  // namespace
}  // namespace visualizer::legacy_test
