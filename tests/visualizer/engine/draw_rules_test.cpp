// The numeric rules of the waves, shapes, borders and sprite, as tables.

#include "visualizer/engine/draw_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace visualizer;

// Both functions scale by 255 and drop the fraction, so 0.5 gives 127.5 and then 127. They differ
// outside 0 to 1. The wrapped form keeps the low eight bits: 1.5 gives 382, less 256 is 126, and
// -0.1 gives -25, which wraps to 231. The clamped form pins the same inputs to 1 and 0. NaN
// becomes 0 in both, and the huge 1e30 must come out as 1 even when wrapped.
TEST(DrawRules, ColourQuantising) {
    struct Case {
        float in, wrapped, clamped;
    };
    const Case cases[] = {
        {1.0f, 1.0f, 1.0f},
        {1.5f, 126.0f / 255, 1.0f},
        {-0.1f, 231.0f / 255, 0.0f},
        {2.0f, 254.0f / 255, 1.0f},
        {0.5f, 127.0f / 255, 127.0f / 255},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f},
        {1e30f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        // FLOAT_EQ allows for rounding in the division by 255, yet neighbouring steps are 1/255
        // apart, so an off-by-one in the quantising still fails.
        EXPECT_FLOAT_EQ(quantizeWrapped(c.in), c.wrapped) << c.in;
        EXPECT_FLOAT_EQ(quantizeClamped(c.in), c.clamped) << c.in;
    }
}

// The step is the instance count divided by the limit, rounded up and never below 1, so 101 over
// 100 gives 2. A limit of 0 stands for 512: 512 instances keep step 1 and 513 need 2. Zero and
// negative counts also give 1, which matters because a loop advancing by 0 would not end.
TEST(DrawRules, ShapeInstanceStride) {
    struct Case {
        int32_t instances, limit, step;
    };
    // The last row guards the rounding up against overflow: 2147483647 / 512 is just under
    // 4194304, and adding limit - 1 to the count in 32 bits would pass the largest int32 before
    // the division.
    const Case cases[] = {
        {1000, 100, 10},
        {0, 0, 1},
        {1, 100, 1},
        {100, 100, 1},
        {101, 100, 2},
        {512, 0, 1},
        {513, 0, 2},
        {1000, 0, 2},
        {1000, 600, 2},
        {-5, 3, 1},
        {2147483647, 0, 4194304},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shapeInstanceStep(c.instances, c.limit), c.step) << c.instances << "/" << c.limit;
    }
    // 1,000 by 100: instances 0, 10, ... 990 are the ones drawn.
    int drawn = 0, last = -1;
    const int step = shapeInstanceStep(1000, 100);
    // The same kind of loop a caller would run: last keeps the highest index reached, which shows
    // that striding spreads the drawn instances over the whole range and does not just cut it off
    // after the first 100.
    for (int k = 0; k < 1000; k += step, ++drawn) last = k;
    EXPECT_EQ(drawn, 100);
    EXPECT_EQ(last, 990);
}

TEST(DrawRules, BuiltinWaveMode) {
    const double neg = -1.0, frac = 3.9, nan = std::nan(""), big = 1e300, twelve = 12;
    struct Case {
        int32_t preset;
        const double* frame;
        int32_t mode;
    };
    const Case cases[] = {{10, nullptr, 2}, {10, &neg, 2},   {0, &frac, 3},     {5, &nan, 5},
                          {4, &big, 4},     {1, &twelve, 4}, {-3, nullptr, -3}, {7, nullptr, 7}};
    for (const Case& c : cases) EXPECT_EQ(builtinWaveMode(c.preset, c.frame), c.mode) << c.preset;
}

// Three numbers travel together: the input, raw and remapped. 7 is alpha blending with inverted
// colour and reports raw 0, 12 keeps raw 12 but remaps to 10, and 9 is folded onto 5 in both. A
// negative value keeps its raw number while blending like 0. Modes 1, 2 and 12 expect a
// premultiplied colour, and 3 expects white.
TEST(DrawRules, SpriteBlendRemap) {
    struct Case {
        int32_t in;
        int32_t raw, remapped;
        bool invert;
        BlendMode mode;
        bool premultiplied, white;
    };
    const Case cases[] = {
        {7, 0, 0, true, BlendMode::Alpha, false, false},
        {12, 12, 10, false, BlendMode::Screen, true, false},
        {-3, -3, 0, false, BlendMode::Alpha, false, false},
        {9, 5, 5, false, BlendMode::Multiply, false, false},
        {5, 5, 5, false, BlendMode::Multiply, false, false},
        {1, 1, 1, false, BlendMode::None, true, false},
        {2, 2, 2, false, BlendMode::Additive, true, false},
        {3, 3, 3, false, BlendMode::SourceColor, false, true},
        {4, 4, 4, false, BlendMode::Alpha, false, false},
        {0, 0, 0, false, BlendMode::Alpha, false, false},
    };
    for (const Case& c : cases) {
        const SpriteBlend b = spriteBlendOf(c.in);
        EXPECT_EQ(b.raw, c.raw) << c.in;
        EXPECT_EQ(b.remapped, c.remapped) << c.in;
        EXPECT_EQ(b.invert, c.invert) << c.in;
        EXPECT_EQ(b.mode, c.mode) << c.in;
        EXPECT_EQ(b.premultiplied, c.premultiplied) << c.in;
        EXPECT_EQ(b.white, c.white) << c.in;
    }
}

// The first corner, its texture coordinate and the colour of a half-size sprite at the
// centre, varied one setting at a time from a square target and no image size.
TEST(DrawRules, SpriteQuadGeometry) {
    // Expected values are for corner 0 only; the vertex loop further down ties the two triangles
    // to all four corners. Each vary function is a lambda without captures, which is what lets it
    // sit in the table as a plain function pointer.
    struct Case {
        const char* name;
        void (*vary)(SpriteQuadInputs&);
        float x, y, u, v;
        float colour[4];
    };
    // 0.5 x 255 = 127.5 is cut to 127, and 0.25 x 255 = 63.75 is cut to 63.
    const float k127 = 127.0f / 255.0f, k63 = 63.0f / 255.0f;
    const Case cases[] = {
        {"centred", [](SpriteQuadInputs&) {}, 0.25f, 0.25f, 0.0f, 0.0f, {1, 1, 1, 1}},
        {"flipped across",
         [](SpriteQuadInputs& in) { in.flipx = true; },
         0.75f,
         0.25f,
         1.0f,
         0.0f,
         {1, 1, 1, 1}},
        {"flipped up",
         [](SpriteQuadInputs& in) { in.flipy = true; },
         0.25f,
         0.75f,
         0.0f,
         1.0f,
         {1, 1, 1, 1}},
        {"wide image",
         [](SpriteQuadInputs& in) {
             // The longer side keeps its size and the other shrinks by the image's proportions:
             // 100 / 200 halves the height from 0.5 to 0.25, so the top edge lies at 0.5 - 0.125 =
             // 0.375.
             in.imageWidth = 200;
             in.imageHeight = 100;
         },
         0.25f,
         0.375f,
         0.0f,
         0.0f,
         {1, 1, 1, 1}},
        {"tall image",
         [](SpriteQuadInputs& in) {
             // The mirror image of the wide case: the width halves, which moves the left edge to
             // 0.375 and leaves the top at 0.25.
             in.imageWidth = 100;
             in.imageHeight = 200;
         },
         0.375f,
         0.25f,
         0.0f,
         0.0f,
         {1, 1, 1, 1}},
        {"wide target",
         [](SpriteQuadInputs& in) {
             // On a target twice as wide as high the sprite's height doubles to 1 to keep its
             // shape in pixels, so the corner's y is 0. The offset then adds half a pixel per
             // axis: 0.5 / 200 = 0.0025 to x and 0.5 / 100 = 0.005 to y.
             in.targetWidth = 200;
             in.offsetPx = 0.5f;
         },
         0.2525f,
         0.005f,
         0.0f,
         0.0f,
         {1, 1, 1, 1}},
        {"moved right",
         [](SpriteQuadInputs& in) { in.x = 0.75f; },
         0.5f,
         0.25f,
         0.0f,
         0.0f,
         {1, 1, 1, 1}},
        {"repeated twice",
         [](SpriteQuadInputs& in) { in.repeatx = in.repeaty = 2.0; },
         0.25f,
         0.25f,
         -0.5f,
         -0.5f,
         {1, 1, 1, 1}},
        {"half turn",
         [](SpriteQuadInputs& in) { in.angle = 3.14159265f; },
         0.75f,
         0.75f,
         0.0f,
         0.0f,
         {1, 1, 1, 1}},
        {"premultiplied",
         [](SpriteQuadInputs& in) {
             // Colour is multiplied by alpha before it is quantised: red 1 x 0.5 gives 127, green
             // 0.5 x 0.5 gives 63 and blue stays 0. The alpha handed to the vertices is 0, not
             // 0.5.
             in.rgba[1] = 0.5f;
             in.rgba[2] = 0.0f;
             in.rgba[3] = 0.5f;
             in.blend.premultiplied = true;
         },
         0.25f,
         0.25f,
         0.0f,
         0.0f,
         {k127, k63, 0, 0}},
        {"white",
         [](SpriteQuadInputs& in) {
             // The white flag must override the sprite's own colour, so a red of 0.2 still comes
             // out as 1.
             in.rgba[0] = 0.2f;
             in.blend.white = true;
         },
         0.25f,
         0.25f,
         0.0f,
         0.0f,
         {1, 1, 1, 1}},
        {"colour quantised",
         [](SpriteQuadInputs& in) { in.rgba[0] = 0.5f; },
         0.25f,
         0.25f,
         0.0f,
         0.0f,
         {k127, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SpriteQuadInputs in;
        in.sx = in.sy = 0.5f;
        in.targetWidth = in.targetHeight = 100;
        // Without the half-pixel offset the centred corner is exactly 0.5 - 0.25 = 0.25. Only the
        // wide target case sets it again, through vary, which therefore has to run after these
        // defaults.
        in.offsetPx = 0.0f;
        c.vary(in);
        const SpriteQuad q = spriteQuadOf(in);
        // A tolerance is needed because the half turn uses a rounded pi, so its sine is not quite
        // 0.
        EXPECT_NEAR(q.corner[0][0], c.x, 1e-5f) << c.name;
        EXPECT_NEAR(q.corner[0][1], c.y, 1e-5f) << c.name;
        EXPECT_NEAR(q.uv[0][0], c.u, 1e-6f) << c.name;
        EXPECT_NEAR(q.uv[0][1], c.v, 1e-6f) << c.name;
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(q.colour[k], c.colour[k]) << c.name << k;
        // Two triangles over the corners 0 1 2 and 2 1 3.
        const int order[6] = {0, 1, 2, 2, 1, 3};
        // Corners 1 and 2 are the shared diagonal. Exact comparison is right here, because the
        // vertices should be copies of the corner values and not a second computation.
        for (int k = 0; k < 6; ++k) {
            const Vertex& v = q.vertices[static_cast<std::size_t>(k)];
            EXPECT_EQ(v.x, q.corner[order[k]][0]) << c.name << k;
            EXPECT_EQ(v.y, q.corner[order[k]][1]) << c.name << k;
            EXPECT_EQ(v.u, q.uv[order[k]][0]) << c.name << k;
            EXPECT_EQ(v.a, q.colour[3]) << c.name << k;
        }
    }
}

// Smoothing puts one midpoint between each pair of neighbours and keeps the input points, so n
// points become 2n - 1 and input point i lands at output 2i.
TEST(DrawRules, WaveLineSmoothing) {
    // The closed circle of the built-in mode 0: 241 points, last equal to first -> 481.
    std::vector<Vertex> in(241), out(481);
    for (int i = 0; i < 240; ++i) {
        const float a = static_cast<float>(i) / 240.0f * 6.2831853f;
        in[static_cast<std::size_t>(i)] = Vertex{std::cos(a), std::sin(a), 0, 0, 1, 1, 1, 1};
    }
    // The closing point is a copy, not cos and sin of a full turn, whose rounded result could
    // differ in the last bits and break the exact comparisons below.
    in[240] = in[0];
    ASSERT_EQ(smoothWaveLine(in.data(), 241, out.data()), 481);
    EXPECT_EQ(out[480].x, out[0].x);
    EXPECT_EQ(out[480].y, out[0].y);
    // A straight line stays straight and the midpoints fall between their neighbours.
    const Vertex line[3] = {{0, 0}, {1, 0}, {2, 0}};
    Vertex smoothed[5];
    ASSERT_EQ(smoothWaveLine(line, 3, smoothed), 5);
    // The four weights add up to 2 and the factor 0.5 brings them back to 1. At the ends the
    // missing outer neighbour is replaced by the end point itself, so this midpoint is 0.5 x (1.15
    // - 0.3) = 0.425 and not 0.5; the last one is 1.575 by the same rule.
    EXPECT_FLOAT_EQ(smoothed[1].x, 0.5f * (-0.15f * 0 + 1.15f * 0 + 1.15f * 1 - 0.15f * 2));
    EXPECT_FLOAT_EQ(smoothed[3].x, 0.5f * (-0.15f * 0 + 1.15f * 1 + 1.15f * 2 - 0.15f * 2));
    EXPECT_EQ(smoothed[4].x, 2.0f);
    EXPECT_EQ(smoothWaveLine(line, 1, smoothed), 1);
    // Taken literally, 2n - 1 would be -1 here; an empty line must give 0.
    EXPECT_EQ(smoothWaveLine(line, 0, smoothed), 0);
}

TEST(DrawRules, CustomWaveSampling) {
    // Ramps, so that each value says which sample or bin it was read from.
    std::vector<float> waveform(576), spectrum(512);
    for (std::size_t i = 0; i < waveform.size(); ++i) waveform[i] = static_cast<float>(i);
    for (std::size_t i = 0; i < spectrum.size(); ++i) spectrum[i] = static_cast<float>(i);
    struct Case {
        const char* what;
        bool spectrum;
        int channel, count;
        int32_t sep;
        float smoothing, scale;
        std::vector<float> expected;
    };
    // 0.98 x smoothing = 0.25: each value takes half of its neighbour's.
    const float half = 0.25f / 0.98f;
    // A waveform window is centred: 4 points start at (576 - 4) / 2 = 286, and sep shifts it by
    // half its value, left channel down and right channel up. Indices past either end are held at
    // the first or last sample. A spectrum is not shifted; its step is (512 - sep) / count, so sep
    // 256 gives 64. In the smoothed row the forward pass turns 286, 287, 288 into 286, 286.5,
    // 287.25, and the backward pass gives 286.875 and then 286.4375.
    const Case cases[] = {
        {"middle of the waveform", false, 0, 4, 0, 0.0f, 1.0f, {286, 287, 288, 289}},
        {"left channel sep/2 earlier", false, 0, 4, 10, 0.0f, 1.0f, {281, 282, 283, 284}},
        {"right channel sep/2 later", false, 1, 4, 10, 0.0f, 1.0f, {291, 292, 293, 294}},
        {"window before the start reads the first", false, 0, 4, 1000, 0.0f, 1.0f, {0, 0, 0, 0}},
        {"window past the end reads the last", false, 1, 4, 1000, 0.0f, 1.0f, {575, 575, 575, 575}},
        {"two points, scaled", false, 0, 2, 0, 0.0f, 2.0f, {574, 576}},
        {"spread over the spectrum", true, 0, 4, 0, 0.0f, 1.0f, {0, 128, 256, 384}},
        {"sep narrows the spectrum", true, 1, 4, 256, 0.0f, 1.0f, {0, 64, 128, 192}},
        {"sep past the spectrum reads bin 0", true, 0, 4, 1024, 0.0f, 1.0f, {0, 0, 0, 0}},
        {"smoothed forwards then backwards",
         false,
         0,
         3,
         0,
         half,
         1.0f,
         {286.4375f, 286.875f, 287.25f}},
    };
    for (const Case& c : cases) {
        // Filled with -1, which no row expects, so a point the function leaves unwritten fails the
        // comparison.
        std::vector<float> out(c.expected.size(), -1.0f);
        sampleCustomWave(c.spectrum ? spectrum.data() : waveform.data(), c.spectrum, c.channel,
                         c.count, c.sep, c.smoothing, c.scale, out.data());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i], c.expected[i], 1e-3f) << c.what << " point " << i;
        }
    }
    // The whole spectrum at 512 points is every bin once, up to the last.
    std::vector<float> all(512);
    // With 512 points the step is exactly 1, and with no smoothing and a scale of 1 the values
    // pass through untouched, so exact equality is fair.
    sampleCustomWave(spectrum.data(), true, 0, 512, 0, 0.0f, 1.0f, all.data());
    EXPECT_EQ(all, spectrum);
}

// A ring is four quads of 4 vertices and 6 indices each. Size and inset are halved: size 0.02 with
// inset 0.02 gives a band 0.01 thick whose outer edge runs from 0.01 to 0.99. Every position is
// also moved by half a pixel, 0.005 and 0.01 on a 100 x 50 target.
TEST(DrawRules, BorderGeometry) {
    struct Case {
        float size, inset;
        uint32_t w, h;
    };
    const Case cases[] = {{0.02f, 0.0f, 100, 50}, {0.02f, 0.02f, 100, 50}, {0.1f, 0.0f, 0, 0}};
    const float colour[4] = {1, 0.5f, 0, 1};
    for (const Case& c : cases) {
        Vertex v[16];
        uint16_t idx[24];
        appendBorderRing(c.size, c.inset, colour, c.w, c.h, v, idx, 32);
        // A target without a size gets no half-pixel shift, which avoids dividing by zero; the
        // third case covers it.
        const float px = c.w ? 0.5f / c.w : 0.0f, py = c.h ? 0.5f / c.h : 0.0f;
        const float lo = c.inset * 0.5f, hi = 1.0f - c.inset * 0.5f, half = c.size * 0.5f;
        // Top quad: the ring's top band, half the size thick, from the inset.
        EXPECT_FLOAT_EQ(v[0].x, lo + px);
        EXPECT_FLOAT_EQ(v[0].y, lo + py);
        EXPECT_FLOAT_EQ(v[3].x, hi + px);
        EXPECT_FLOAT_EQ(v[3].y, lo + py + half);
        // Bottom quad ends at the far edge; left and right fill between the bands.
        EXPECT_FLOAT_EQ(v[7].y, hi + py);
        EXPECT_FLOAT_EQ(v[4].y, hi + py - half);
        EXPECT_FLOAT_EQ(v[9].x, lo + px + half);
        EXPECT_FLOAT_EQ(v[12].x, hi + px - half);
        for (const Vertex& vertex : v) {
            EXPECT_EQ(vertex.r, 1.0f);
            EXPECT_EQ(vertex.u, 0.0f);
        }
        const uint16_t first[6] = {32, 33, 34, 33, 35, 34};
        for (int k = 0; k < 6; ++k) EXPECT_EQ(idx[k], first[k]);
        // The last quad starts at vertex 12 and its final index is its third vertex, so 12 + 2 =
        // 14 on top of the base of 32 passed in.
        EXPECT_EQ(idx[23], 32 + 14);
    }
}

TEST(DrawRules, DisabledWaveDrawList) {
    struct Case {
        const char* list;
        int wave;
        bool skip;
    };
    // Ranges work in either order, so 3-1 covers 2, and may start below zero, so -1-1 covers 0. A
    // semicolon separates like a comma, and text after a number is skipped up to the next
    // separator. An entry that starts with no number keeps later ones from counting (x,1 leaves
    // wave 1 drawn), and an open range such as 2- disables nothing.
    const Case cases[] = {
        {"", 1, false},        {"1", 1, true},    {"0,2", 1, false},
        {"3-1", 2, true},      {"0; 2", 2, true}, {"x,1", 1, false},
        {"0 junk,1", 1, true}, {"-1-1", 0, true}, {"2-", 2, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(customWaveDrawDisabled(c.list, c.wave), c.skip) << c.list << " " << c.wave;
    }
}

}  // namespace
