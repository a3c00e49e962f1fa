// Values every pixel of a draw shares: which subtrees of a shader's main body are worked out
// once per draw, how the fragment stage reads them and what its vertex stage's part writes.
#include <gtest/gtest.h>

#include "glsl_test_support.h"

namespace visualizer::hlsl::glsltest {
namespace {

// An empty slots list is an expectation in itself: the shader must then have no per-draw part at
// all. An empty inMain list checks nothing.
struct Row {
    const char* name;
    const char* helpers;
    const char* body;
    // The per-draw part's slot assignments, in order; none for a shader without the part.
    std::vector<std::string> slots;
    // Lines of the main function's body.
    std::vector<std::string> inMain;
    // Kept last and defaulted, so that rows can leave it out; these rows therefore test the
    // composite stage unless they say otherwise.
    bool warp = false;
};

// Returns the text from the begin marker up to, but not including, the end marker. If either
// marker is missing the result is empty, which callers read as a shader without the part.
std::string perDrawPart(const std::string& text) {
    const std::size_t begin = text.find(per_draw_stage::kBegin);
    if (begin == std::string::npos) return "";
    // Searching from begin keeps the length below from going negative if the end marker's text
    // occurred earlier.
    const std::size_t end = text.find(per_draw_stage::kEnd, begin);
    return end == std::string::npos ? "" : text.substr(begin, end - begin);
}

// Each row's shader emitted: its per-draw part holds the row's slot assignments (or is absent),
// its main body the row's lines, and the whole text validates.
void expectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Options options;
        options.isWarp = row.warp;
        const auto e = emitShader(row.helpers, row.body, options);
        ASSERT_TRUE(e->parser->errors.empty()) << e->parser->errors.front();
        const std::string part = perDrawPart(e->text);
        // Compares the two states, so it fails both when an expected part is missing and when a
        // row without slots gets one.
        EXPECT_EQ(part.empty(), row.slots.empty()) << e->text;
        for (const std::string& slot : row.slots)
            EXPECT_TRUE(has(part, slot)) << slot << "\n" << part;
        // The search is limited to main's body because the per-draw part contains similar
        // expressions that could otherwise satisfy a line meant for the fragment code.
        const std::string body = mainBody(e->text);
        for (const std::string& line : row.inMain)
            EXPECT_TRUE(has(body, line)) << line << "\n" << body;
        EXPECT_EQ(validate(e->text), "") << e->text;
    }
}

// Values are packed together into the components of a vec4, with unused ones filled by 0.0: two
// scalars land in _md_pd0.x and .y, while a vec3 takes .xyz. Where a whole operand is per-frame it
// is moved in one piece, so float3(sin(q1) * 0.5 + 0.5, q2 * q3, 1) becomes one vec3 and not two
// scalars.
TEST(GlslPerDraw, TheLargestSubtreesOfPerFrameValuesAreWorkedOutOncePerDraw) {
    // The rows with empty slots mark the limits. A value read per pixel disqualifies the
    // expression, and so does any write to a name it uses, be it an assignment, an inout argument
    // or an output of sincos. A single multiplication such as q1 * 2 is left in place as well.
    const std::vector<Row> rows = {
        {"trigonometry of a q variable and of time",
         "",
         "ret = tex2D(sampler_main, uv).xyz * sin(q1) + cos(time * 0.05);",
         {"    float time = _md_u.time;\n    float q1 = _md_u.q[0];\n"
          "    _md_pd0 = vec4(cos((time * 0.05)), sin(q1), 0.0, 0.0);"},
         {"ret = ((texture(texMain, uv).xyz * vec3(_md_pd0.y)) + vec3(_md_pd0.x));"}},
        {"the whole per-frame operand, not its parts",
         "",
         "ret = uv.x * float3(sin(q1) * 0.5 + 0.5, q2 * q3, 1);",
         {"_md_pd0 = vec4(vec3(((sin(q1) * 0.5) + 0.5), (q2 * q3), 1), 0.0);"},
         {"ret = (vec3(uv.x) * _md_pd0.xyz);"}},
        {"a subtree met twice is one value",
         "",
         "ret = sin(q1) * uv.x + sin(q1) * uv.y;",
         {"_md_pd0 = vec4(sin(q1), 0.0, 0.0, 0.0);"},
         {"ret = vec3(((_md_pd0.x * uv.x) + (_md_pd0.x * uv.y)));"}},
        {"a texture coordinate offset, not the lookup",
         "",
         "ret = tex2D(sampler_main, uv + float2(cos(time), sin(time)) * 0.1).xyz;",
         {"_md_pd0 = vec4((vec2(cos(time), sin(time)) * vec2(0.1)), 0.0, 0.0);"},
         {"ret = texture(texMain, (uv + _md_pd0.xy)).xyz;"}},
        {"the roam values, with the time they read",
         "",
         "ret = roam_cos.xyz * uv.x;",
         {"_md_pd0 = vec4(roam_cos.xyz, 0.0);"},
         {"ret = (_md_pd0.xyz * vec3(uv.x));"}},
        {"a per-pixel operand keeps the call per pixel", "", "ret = sin(uv.x * q1);", {}, {}},
        {"a derivative is per pixel",
         "",
         "ret = ddx(sin(q1) * uv.x);",
         {"_md_pd0 = vec4(sin(q1)"},
         {}},
        {"one operation is cheaper than its lookup", "", "ret = uv.x * (q1 * 2);", {}, {}},
        {"a q variable the shader writes is no per-frame value",
         "",
         "q1 = q1 * uv.x; ret = sin(q1);",
         {},
         {}},
        {"nor a built-in's name the shader declares",
         "",
         "float bass = uv.x; ret = sin(bass);",
         {},
         {}},
        {"nor a loop's counter", "", "for (int i = 0; i < 3; i++) { ret += sin(i * q2); }", {}, {}},
        {"nor what a function of the shader may write",
         "void bump(inout float v) { v = v + 1; }",
         "bump(q3); ret = sin(q3);",
         {},
         {}},
        {"nor what sincos writes",
         "",
         "float s; float c; sincos(uv.x, q4, c); ret = sin(q4);",
         {},
         {}},
        {"a call of the shader's function stays, its per-frame argument does not",
         "float twice(float v) { return v * 2; }",
         "ret = twice(sin(q1)) * uv.x;",
         {"    float q1 = _md_u.q[0];\n    _md_pd0 = vec4(sin(q1), 0.0, 0.0, 0.0);"},
         {}},
        {"an argument of a product with a helper's matrix",
         "float2x2 rotation(float a) { float s, c; sincos(a, s, c); return float2x2(c, -s, s, c); "
         "}",
         "float2 p = uv - 0.5; float2 t = mul(rotation(time * 0.1 + q3), p); ret = t.xyy;",
         {"    float time = _md_u.time;\n    float q3 = _md_u.q[2];\n"
          "    _md_pd0 = vec4(((time * 0.1) + q3), 0.0, 0.0, 0.0);"},
         {}},
        {"a warp stage too",
         "",
         "ret = tex2D(sampler_main, uv).xyz * exp(-bass_att);",
         {"_md_pd0 = vec4(exp(-bass_att), 0.0, 0.0, 0.0);"},
         {},
         true},
    };
    expectRows(rows);
}

// A local of the main body worked out from per-frame values is one itself: what is built on it
// is worked out once per draw, the vertex stage writing its initialiser in its place.
TEST(GlslPerDraw, LocalsOfPerFrameValuesAreFollowed) {
    // The vertex stage does not have the fragment shader's locals, so the initializer replaces the
    // name: with a = time * 0.1, cos(a) becomes cos(((time * 0.1))). The added parentheses keep
    // the precedence right inside larger expressions, and replacement repeats through chains, as b
    // = a + q2 shows. The rows without slots show what stops it: a second write, a read before the
    // declaration, a declaration inside a branch or loop, or a name declared twice. In each of
    // these the name does not stand for one fixed initializer.
    const std::vector<Row> rows = {
        {"a local of time",
         "",
         "float a = time * 0.1; ret = tex2D(sampler_main, uv).xyz * cos(a);",
         {"    float time = _md_u.time;\n"
          "    _md_pd0 = vec4(cos(((time * 0.1))), 0.0, 0.0, 0.0);"},
         {"a = (time * 0.1);", "ret = (texture(texMain, uv).xyz * vec3(_md_pd0.x));"}},
        {"a local built on another",
         "",
         "float a = time * 0.1; float b = a + q2; ret = uv.x * sin(b);",
         {"    float q2 = _md_u.q[1];\n",
          "_md_pd0 = vec4(sin(((((time * 0.1)) + q2))), 0.0, 0.0, 0.0);"},
         {"ret = vec3((uv.x * _md_pd0.x));"}},
        {"a vector local, converted as its declaration converts",
         "",
         "float2 d = bass; ret = uv.x * sin(d).xyy;",
         {"_md_pd0 = vec4(sin((vec2(bass))).xyy, 0.0);"},
         {"ret = (vec3(uv.x) * _md_pd0.xyz);"}},
        {"a local set again stays per pixel",
         "",
         "float a = time; a = a * uv.x; ret = cos(a);",
         {},
         {}},
        {"nor one read before its declaration",
         "",
         "ret = uv.xyx * cos(a); float a = time;",
         {},
         {}},
        {"nor one set in a branch",
         "",
         "float a = time; if (uv.x > 0.5) { a += 1; } ret = cos(a);",
         {},
         {}},
        {"nor one declared in a loop",
         "",
         "for (int i = 0; i < 2; i++) { float a = time; ret += cos(a); }",
         {},
         {}},
        {"nor one declared in a branch",
         "",
         "if (uv.x > 0.5) { float a = time; ret = cos(a); }",
         {},
         {}},
        {"nor one whose name is declared twice",
         "",
         "float a = time; { float a = uv.x; ret = cos(a); } ret += cos(a);",
         {},
         {}},
        {"nor one read from a pixel's values", "", "float a = time * uv.x; ret = cos(a);", {}, {}},
        {"a local of numbers within a per-frame value",
         "",
         "float k = 0.5; ret = uv.x * sin(time * k);",
         {"_md_pd0 = vec4(sin((time * (0.5))), 0.0, 0.0, 0.0);"},
         {"ret = vec3((uv.x * _md_pd0.x));"}},
        {"but no per-frame value by itself", "", "float a = 0.5; ret = uv.x * cos(a);", {}, {}},
        {"nor one a function of the shader may write",
         "void bump(inout float v) { v = v + 1; }",
         "float a = time; bump(a); ret = cos(a);",
         {},
         {}},
        {"nor a matrix",
         "",
         "float2x2 m = float2x2(cos(time), 0, 0, 1); ret = mul(uv, m).xyy;",
         {"_md_pd0 = vec4(cos(time)"},
         {}},
    };
    expectRows(rows);
}

// What does not fit the slots is worked out per pixel, the costliest values taking the slots.
TEST(GlslPerDraw, ValuesBeyondTheSlotsStayPerPixel) {
    // The pow comes first in the source, so handing out slots in order of appearance would give it
    // one. It has to lose to the terms added below for the test to show that cost decides.
    std::string body = "ret = uv.x * pow(time, 3.5)";
    // Each term uses a different q variable; equal subtrees would be merged into one value and
    // leave slots free.
    for (int q = 1; q <= per_draw_stage::kSlots; ++q) {
        const std::string n = std::to_string(q);
        // The float4 is per-frame as a whole and needs all four components, so one term fills one
        // slot and kSlots terms leave no room for even a scalar. The uv.xyxy operand keeps the dot
        // itself per pixel.
        body += " + dot(float4(sin(q" + n + ") * cos(q" + n + "), 1, 2, 3), uv.xyxy)";
    }
    body += ";";
    const auto e = emitShader("", body);
    ASSERT_TRUE(e->parser->errors.empty()) << e->parser->errors.front();
    // Every slot must be in use, otherwise the pow would have had room and the checks below would
    // prove nothing.
    EXPECT_EQ(e->emitter.perDraw.slots, per_draw_stage::kSlots);
    // Together with the next check this places the pow: it is in the text but not in the per-draw
    // part, so it is computed per pixel.
    EXPECT_TRUE(has(e->text, "pow(abs(time), 3.5)")) << e->text;
    EXPECT_FALSE(has(perDrawPart(e->text), "pow(")) << e->text;
    // Slots are numbered from 0, so the last of eight is _md_pd7 and _md_pd8 must not appear. The
    // flat qualifier passes the value on without interpolation.
    EXPECT_TRUE(has(e->text, "flat in vec4 _md_pd7;"));
    EXPECT_FALSE(has(e->text, "_md_pd8"));
    EXPECT_EQ(validate(e->text), "") << e->text;
}

// The flavour whose hosts bring their own vertex stages computes every value per pixel.
TEST(GlslPerDraw, TheGlesFlavourKeepsEveryValuePerPixel) {
    Options options;
    // The same kind of expression gets a slot in the desktop rows above, so this flag is what
    // makes the difference.
    options.gles = true;
    const auto e = emitShader("", "ret = tex2D(sampler_main, uv).xyz * sin(q1);", options);
    ASSERT_TRUE(e->parser->errors.empty());
    EXPECT_EQ(perDrawPart(e->text), "");
    // The empty part alone would also fit a lost expression; this shows that the sine is still
    // computed in main.
    EXPECT_TRUE(has(mainBody(e->text), "sin(q1)"));
}

}  // namespace
}  // namespace visualizer::hlsl::glsltest
