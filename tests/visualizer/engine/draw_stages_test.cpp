// The built-in waveform, custom waves, custom shapes, borders and sprite over the
// recording renderer: operation sequences as golden files and the geometry they draw.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <stb_image_write.h>

#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/frame_rig.h"
#include "tests/visualizer/engine/log_capture.h"

namespace {

using presettest::expectGolden;
using presettest::FrameRig;
using presettest::ScopedEnv;
using visualizer::Vertex;

// A steady, recognisable signal in both channels.
void fillAudio(visualizer::MilkDropEngine& e) {
    // The channel number is added to the phase, so left and right hold different samples and a
    // stage that reads the wrong channel changes the golden output.
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < visualizer::kWaveformSamples; ++i) {
            engineView(e).audioFrame().waveform[static_cast<std::size_t>(c)]
                                               [static_cast<std::size_t>(i)] =
                0.3f * std::sin(0.05f * static_cast<float>(i) + static_cast<float>(c));
        }
        for (int i = 0; i < visualizer::kSpectrumBins; ++i) {
            // Levels repeat 0 to 0.06 every seven bins, so a shifted bin index shows up in the
            // values.
            engineView(e).audioFrame().spectrum[static_cast<std::size_t>(c)]
                                               [static_cast<std::size_t>(i)] =
                0.01f * static_cast<float>(i % 7);
        }
    }
    // Without treble, mode 3 of the built-in waveform gets alpha 0 and would draw nothing.
    engineView(e).audioFrame().treb = 1.0f;
    engineView(e).audioFrame().vol = 1.0f;
}

// Boils a vertex list down to its count, both end points and the first colour, which keeps golden
// files short while still catching moved or recoloured geometry. Four decimals keep tiny rounding
// differences out of the text.
std::string describe(const char* label, const std::vector<Vertex>& v) {
    // front and back on an empty vector are undefined, so the empty case returns before they are
    // touched.
    if (v.empty()) return std::string(label) + " none";
    char text[200];
    std::snprintf(text, sizeof text,
                  "%s n=%zu first=(%.4f,%.4f) last=(%.4f,%.4f) rgba=(%.4f,%.4f,%.4f,%.4f)", label,
                  v.size(), double(v.front().x), double(v.front().y), double(v.back().x),
                  double(v.back().y), double(v.front().r), double(v.front().g), double(v.front().b),
                  double(v.front().a));
    return text;
}

// The calls of one stage, then what the latest mesh and line strip held.
template <typename Stage>
std::vector<std::string> stageCalls(FrameRig& rig, Stage stage) {
    // Cleared first, so a stage that draws nothing reports none and not the geometry of an earlier
    // stage.
    rig.renderer.lastMesh.clear();
    rig.renderer.lastLineStrip.clear();
    // An index and not an iterator, because the stage appends to this vector and a reallocation
    // would invalidate an iterator taken now.
    const std::size_t from = rig.renderer.calls.size();
    stage();
    std::vector<std::string> lines(rig.renderer.calls.begin() + static_cast<std::ptrdiff_t>(from),
                                   rig.renderer.calls.end());
    lines.push_back(describe("mesh", rig.renderer.lastMesh));
    lines.push_back(describe("strip", rig.renderer.lastLineStrip));
    return lines;
}

// Goes between loading a preset and the first frame or stage, and gives the shape, wave and sprite
// code the contexts it runs in. The start time is fixed at 0 so that results do not depend on when
// the test runs.
void setUpCustom(FrameRig& rig) {
    engineView(rig.engine).current().startTime = 0.0;
    engineView(rig.engine).setupShapeContexts();
    engineView(rig.engine).setupWaveContexts();
    engineView(rig.engine).setupSpriteContext();
}

// Runs 2 widths x 8 modes x 4 drawing variants, 64 combinations, into one golden file. The heading
// pushed before each group of calls tells which combination a difference belongs to.
TEST(BuiltinWaveform, EveryModeAndDrawingPath) {
    std::vector<std::string> lines;
    const char* variants[] = {"", "bwavedots=1\n", "bwavethick=1\n", "badditivewaves=1\n"};
    for (uint32_t width : {64u, 1024u}) {
        for (int mode = 0; mode < 8; ++mode) {
            for (const char* variant : variants) {
                // A new rig for each combination, so that no waveform state carries over from the
                // mode before.
                FrameRig rig(width, width * 3 / 4);
                rig.load("nwavemode=" + std::to_string(mode) + "\n" + variant +
                         "fwavealpha=0.9\nfwavesmoothing=0.5\n");
                fillAudio(rig.engine);
                // The stage draws from what the frame equations leave behind, so they run first
                // and their own calls stay outside the captured range.
                rig.engine.runFrameEquations(engineView(rig.engine).current());
                lines.push_back("--- width " + std::to_string(width) + " mode " +
                                std::to_string(mode) + " " + variant);
                for (std::string& l :
                     stageCalls(rig, [&] { engineView(rig.engine).renderWaveforms(); })) {
                    lines.push_back(std::move(l));
                }
            }
        }
    }
    expectGolden("builtin_waveform_modes", lines);
}

// Checks which mode is chosen through the size of the mesh it draws. No audio is filled in, so the
// bands are silent and alpha that depends on them is 0.
TEST(BuiltinWaveform, ModeResolutionPointCountsAndAlphaGates) {
    struct Case {
        const char* preset;
        uint32_t width;
        std::string expectDraw;  // empty: nothing drawn
    };
    // A thin band has two vertices per smoothed point and six indices per segment. For 480 points
    // that is 959 smoothed, 1918 vertices and 958 x 6 = 5748 indices; mode 1 starts from 240
    // points and reaches 479, 958 and 2868. Mode 4 takes a third of the target's width, 900 / 3 =
    // 300 points.
    const Case cases[] = {
        // 10 is mode 2: 480 points smoothed into 959, a one-pixel band of 2 x 959 vertices.
        {"nwavemode=10\n", 64, "drawMesh(1918,5748)"},
        // mode 0: 241 points closing the circle, 481 after smoothing.
        {"nwavemode=0\n", 64, "drawMesh(962,2880)"},
        // per-frame wave_mode 3.9 selects mode 3; treb 0 gives it alpha 0.
        {"nwavemode=0\nper_frame_1=wave_mode = 3.9;\n", 64, ""},
        // a negative per-frame mode keeps the preset's.
        {"nwavemode=1\nper_frame_1=wave_mode = -1;\n", 64, "drawMesh(958,2868)"},
        // mode 4 on a 900-pixel target: 300 points.
        {"nwavemode=4\n", 900, "drawMesh(1198,3588)"},
        // mode 7 draws even with alpha 0 (two bands).
        {"nwavemode=7\nfwavealpha=0\n", 64, "drawMesh(164,720)"},
        {"nwavemode=6\nfwavealpha=0.003\n", 64, ""},
    };
    for (const Case& c : cases) {
        FrameRig rig(c.width, 48);
        rig.load(c.preset);
        rig.engine.runFrameEquations(engineView(rig.engine).current());
        const std::size_t from = rig.renderer.calls.size();
        engineView(rig.engine).renderWaveforms();
        const std::vector<std::string> calls(
            rig.renderer.calls.begin() + static_cast<std::ptrdiff_t>(from),
            rig.renderer.calls.end());
        // A gated waveform must leave the renderer alone completely, including its blend mode.
        if (c.expectDraw.empty()) {
            EXPECT_TRUE(calls.empty()) << c.preset << presettest::joined(calls);
        } else {
            EXPECT_NE(std::find(calls.begin(), calls.end(), c.expectDraw), calls.end())
                << c.preset << presettest::joined(calls);
            // The stage ends by putting the blend mode back to 0, so that later drawing does not
            // inherit it.
            EXPECT_EQ(calls.back(), "setBlendMode(0)") << c.preset;
        }
    }
}

// Maximising divides the colour by its largest channel: 0.2, 0.1, 0.05 over 0.2 becomes 1, 0.5,
// 0.25. The exact 0.5 also shows that this colour is not cut to eight-bit steps, which would give
// 127/255.
TEST(BuiltinWaveform, MaximisedColourAndThinPathPixelShift) {
    FrameRig rig(64, 48);
    rig.load("nwavemode=6\nwave_r=0.2\nwave_g=0.1\nwave_b=0.05\nbmaxwavecolor=1\nfwavealpha=1\n");
    rig.engine.runFrameEquations(engineView(rig.engine).current());
    engineView(rig.engine).renderWaveforms();
    const auto& mesh = rig.renderer.lastMesh;
    ASSERT_FALSE(mesh.empty());
    EXPECT_FLOAT_EQ(mesh[0].r, 1.0f);
    EXPECT_FLOAT_EQ(mesh[0].g, 0.5f);
    EXPECT_FLOAT_EQ(mesh[0].b, 0.25f);
    // Silence: mode 6 with m = 0 is the horizontal centre line, clipped at x = -1.1 and
    // moved one pixel right and down; the band's two edges lie half a pixel either side.
    EXPECT_NEAR(mesh[0].x, (-1.1f + 1.0f) * 0.5f + 1.0f / 64, 1e-5);
    // The first two vertices are the band's opposite edges, so their mean is the line itself, with
    // the one-pixel shift added: 0.5 + 1/48, about 0.5208.
    EXPECT_NEAR((mesh[0].y + mesh[1].y) * 0.5f, 0.5f + 1.0f / 48, 1e-5);
}

// The built-in waveform is silenced by alpha 0, which works for mode 0 but not for mode 7. Green
// 1.5 is out of range on purpose to show wrapping, and the point code replaces blue for each
// point, so the preset's 0.5 should not survive.
constexpr const char* kPerPointWave =
    "nwavemode=0\nfwavealpha=0\n"
    "wavecode_0_enabled=1\nwavecode_0_samples=64\nwavecode_0_smoothing=0.3\n"
    "wavecode_0_r=0.2\nwavecode_0_g=1.5\nwavecode_0_b=0.5\nwavecode_0_a=1\n"
    "wave_0_per_frame1=t1 = t1 + 1;\n"
    "wave_0_per_point1=x = sample; y = 0.5 + 0.25 * sin(sample * 6.28); b = sample;\n";

TEST(CustomWaves, PerPointWaveGolden) {
    FrameRig rig(64, 48);
    rig.load(kPerPointWave);
    setUpCustom(rig);
    fillAudio(rig.engine);
    rig.engine.runFrameEquations(engineView(rig.engine).current());
    expectGolden("custom_wave_per_point",
                 stageCalls(rig, [&] { engineView(rig.engine).renderCustomWaves(); }));
    // One strip of 2 x 64 - 1 vertices; x from the code plus half a pixel; green wrapped as
    // an 8-bit channel would hold 1.5; y flipped and stretched by the aspect.
    const auto& strip = rig.renderer.lastLineStrip;
    ASSERT_EQ(strip.size(), 127u);
    // The first point has sample 0 and the last has sample 1, so x spans the whole width, moved
    // only by half a pixel.
    EXPECT_FLOAT_EQ(strip[0].x, 0.5f / 64);
    EXPECT_FLOAT_EQ(strip.back().x, 1.0f + 0.5f / 64);
    EXPECT_FLOAT_EQ(strip[0].g, 126.0f / 255);
    EXPECT_NEAR(strip[0].y, 0.5f + 0.5f / 48, 1e-5);
    // Even strip entries are the original points and odd ones the midpoints, so entry 32 is point
    // 16 of 64, with sample 16/63. Its sine is almost 1, so the offset of about 0.25 is stretched
    // by 64/48 to 0.333, flipped to about 0.167 and moved half a pixel, giving roughly 0.177.
    EXPECT_NEAR(strip[32].y,
                1.0f -
                    ((0.5f + 0.25f * std::sin(16.0f / 63 * 6.28f) - 0.5f) * (64.0f / 48) + 0.5f) +
                    0.5f / 48,
                1e-4);
}

// Point counts are held between 2 and 512 before smoothing turns n into 2n - 1, hence 1023 for
// 1000 samples and 3 for 0 or -7.
TEST(CustomWaves, SampleCountsDotsAndAlphaGate) {
    struct Case {
        const char* extra;
        uint32_t width;
        std::string expect;  // empty: no renderer call at all
    };
    // Dots skip the smoothing: 16 points make 16 quads of 4 vertices and 6 indices. The thick line
    // smooths 16 points into 31, with 4 vertices for each point and 18 indices for each of the 30
    // segments.
    const Case cases[] = {
        {"wavecode_0_samples=1000\n", 64, "drawLineStrip(1023)"},
        {"wavecode_0_samples=0\n", 64, "drawLineStrip(3)"},
        {"wavecode_0_samples=-7\n", 64, "drawLineStrip(3)"},
        {"wavecode_0_samples=16\nwavecode_0_busedots=1\n", 1024, "drawMesh(64,96)"},
        {"wavecode_0_samples=16\nwavecode_0_bdrawthick=1\n", 64, "drawMesh(124,540)"},
        {"wavecode_0_samples=16\nwavecode_0_a=0.003\n", 64, ""},
    };
    for (const Case& c : cases) {
        FrameRig rig(c.width, 48);
        rig.load(std::string("nwavemode=0\nfwavealpha=0\nwavecode_0_enabled=1\n") + c.extra);
        setUpCustom(rig);
        rig.engine.runFrameEquations(engineView(rig.engine).current());
        const std::size_t from = rig.renderer.calls.size();
        engineView(rig.engine).renderCustomWaves();
        const std::vector<std::string> calls(
            rig.renderer.calls.begin() + static_cast<std::ptrdiff_t>(from),
            rig.renderer.calls.end());
        if (c.expect.empty()) {
            EXPECT_TRUE(calls.empty()) << c.extra << presettest::joined(calls);
            // Leaves before the search below, which would look for an empty call.
            continue;
        }
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.expect), calls.end())
            << c.extra << presettest::joined(calls);
    }
    // 1024 wide: dots are 2-pixel squares, 3 when also thick.
    for (const auto& [extra, size] :
         {std::pair{"", 2.0f}, std::pair{"wavecode_0_bdrawthick=1\n", 3.0f}}) {
        FrameRig rig(1024, 768);
        rig.load(std::string("fwavealpha=0\nwavecode_0_enabled=1\nwavecode_0_busedots=1\n") +
                 extra);
        setUpCustom(rig);
        rig.engine.runFrameEquations(engineView(rig.engine).current());
        engineView(rig.engine).renderCustomWaves();
        const auto& m = rig.renderer.lastMesh;
        ASSERT_GE(m.size(), 4u);
        // Positions are fractions of the target, so multiplying by its width or height gives
        // pixels. Vertices 0 to 1 run across the dot and 1 to 2 run down it; both must match, or
        // the dot would not be square.
        EXPECT_NEAR((m[1].x - m[0].x) * 1024.0f, size, 1e-3);
        EXPECT_NEAR((m[2].y - m[1].y) * 768.0f, size, 1e-3);
    }
}

// Shape 0 places its 20 instances from x = 0.1 to 0.86 with alpha rising from 0 to 0.95, so
// instance and num_inst must both reach the code. Shape 1 covers the textured, additive path and
// has no outline.
constexpr const char* kTwentyShapes =
    "fwavealpha=0\n"
    "shapecode_0_enabled=1\nshapecode_0_sides=5\nshapecode_0_num_inst=20\nshapecode_0_rad=0.05\n"
    "shapecode_0_border_a=0.5\nshapecode_0_thickoutline=1\n"
    "shape_0_per_frame1=x = 0.1 + instance * 0.04; a = instance / num_inst;\n"
    "shapecode_1_enabled=1\nshapecode_1_textured=1\nshapecode_1_additive=1\nshapecode_1_sides=6\n"
    "shapecode_1_border_a=0\n";

// A match must start at position 0, so a short prefix such as drawMesh( counts every mesh, while
// the full text with its arguments counts one kind only.
int countCalls(const std::vector<std::string>& calls, const std::string& prefix) {
    int n = 0;
    for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

std::vector<std::string> shapeCalls(FrameRig& rig) {
    const std::size_t from = rig.renderer.calls.size();
    engineView(rig.engine).renderCustomShapes();
    return {rig.renderer.calls.begin() + static_cast<std::ptrdiff_t>(from),
            rig.renderer.calls.end()};
}

TEST(CustomShapes, TwentyInstancesGolden) {
    FrameRig rig(64, 48);
    rig.load(kTwentyShapes);
    setUpCustom(rig);
    rig.engine.runFrameEquations(engineView(rig.engine).current());
    const std::vector<std::string> calls = shapeCalls(rig);
    expectGolden("custom_shape_twenty_instances", calls);
    // Instance 0 has alpha 0 but its border shows; 20 outlines of four strips each, and the
    // textured, additive shape without outline.
    EXPECT_EQ(countCalls(calls, "drawLineStrip(6)"), 80);
    // A filled shape has one centre vertex, its corners and a repeated first corner: 5 sides give
    // 7 vertices and 5 x 3 = 15 indices. The count of 20 includes the transparent instance 0,
    // whose fill is still submitted.
    EXPECT_EQ(countCalls(calls, "drawMesh(7,15)"), 20);
    EXPECT_EQ(countCalls(calls, "drawMesh(8,18)"), 1);
    // Only the textured shape binds the previous image; the 20 plain instances must not.
    EXPECT_EQ(countCalls(calls, "setUniformTexture(10,texMain,"), 1);
}

TEST(CustomShapes, EdgeCases) {
    struct Case {
        const char* shape;
        int32_t limit;
        int meshes;        // fills drawn
        std::string mesh;  // the fill's call
        int strips;
    };
    // The default shape has 4 sides, which gives 6 vertices and 12 indices. Sides are held between
    // 3 and 100: 2 draws as 3 with (5,9), and 500 as 100 with (102,300). An instance count of 0
    // still draws one. With 1000 instances, limit 100 strides by 10 and draws 100, while limit 0
    // falls back to 512, strides by 2 and draws 500.
    const Case cases[] = {
        {"shapecode_0_num_inst=0\n", 0, 1, "drawMesh(6,12)", 1},
        {"shapecode_0_sides=2\n", 0, 1, "drawMesh(5,9)", 1},
        {"shapecode_0_sides=500\n", 0, 1, "drawMesh(102,300)", 1},
        {"shapecode_0_a=0\nshapecode_0_a2=0\nshapecode_0_border_a=0.003\n", 0, 0, "", 0},
        {"shapecode_0_thickoutline=1\n", 0, 1, "drawMesh(6,12)", 4},
        // a border alpha of 0 draws no outline, even though 0 quantises to 0 anyway; -0.1
        // quantises to 231/255 and still draws none.
        {"shapecode_0_border_a=-0.1\n", 0, 1, "drawMesh(6,12)", 0},
        {"shapecode_0_num_inst=1000\n", 100, 100, "drawMesh(6,12)", 100},
        {"shapecode_0_num_inst=1000\n", 0, 500, "drawMesh(6,12)", 500},
    };
    for (const Case& c : cases) {
        FrameRig rig(64, 48);
        rig.load(std::string("fwavealpha=0\nshapecode_0_enabled=1\n") + c.shape +
                 "shape_0_per_frame1=seen = seen + 1; n = num_inst;\n");
        setUpCustom(rig);
        // The limit is set before the shapes are rendered, since that is where it decides the
        // stride.
        rig.engine.setShapeInstanceLimit(c.limit);
        rig.engine.runFrameEquations(engineView(rig.engine).current());
        const std::vector<std::string> calls = shapeCalls(rig);
        EXPECT_EQ(countCalls(calls, "drawMesh("), c.meshes) << c.shape;
        if (c.meshes > 0) EXPECT_EQ(countCalls(calls, c.mesh), c.meshes) << c.shape;
        EXPECT_EQ(countCalls(calls, "drawLineStrip("), c.strips) << c.shape;
        auto& context = *engineView(rig.engine).shapes()[0].context;
        // The variable keeps its value from one instance to the next, so it counts how often the
        // code ran. A fully transparent shape still runs its code once: the alpha test can only
        // come afterwards, because the code may change the alpha.
        EXPECT_EQ(*context.bindVariable("seen"), c.meshes == 0 ? 1.0 : c.meshes) << c.shape;
    }
    // num_inst reads the preset's count while the instances are strided.
    FrameRig rig(64, 48);
    rig.load(
        "shapecode_0_enabled=1\nshapecode_0_num_inst=1000\n"
        "shape_0_per_frame1=n = num_inst; last = instance;\n");
    setUpCustom(rig);
    rig.engine.setShapeInstanceLimit(100);
    // The shape code runs inside this call, so the variables read below are those of the last
    // instance drawn.
    engineView(rig.engine).renderCustomShapes();
    EXPECT_EQ(*engineView(rig.engine).shapes()[0].context->bindVariable("n"), 1000.0);
    // The strided loop hands over real instance numbers, 0, 10 and so on up to 990, not a running
    // count that would end at 99.
    EXPECT_EQ(*engineView(rig.engine).shapes()[0].context->bindVariable("last"), 990.0);
}

// Uses a 16:9 target so that a missing aspect correction shows: 1080 / 1920 = 0.5625 has to appear
// in x and u but not in y and v.
TEST(CustomShapes, GeometryColourAndTexture) {
    FrameRig rig(1920, 1080);
    rig.load(
        "fwavealpha=0\nshapecode_0_enabled=1\nshapecode_0_x=0.5\nshapecode_0_y=0.5\n"
        "shapecode_0_rad=0.5\nshapecode_0_ang=0\nshapecode_0_a=1.5\nshapecode_0_border_a=0\n"
        "shapecode_0_tex_zoom=0\nshapecode_0_textured=1\n");
    setUpCustom(rig);
    engineView(rig.engine).renderCustomShapes();
    const auto& m = rig.renderer.lastMesh;
    ASSERT_EQ(m.size(), 6u);
    // Shape alpha wraps like an eight-bit channel: 1.5 x 255 is cut to 382, and 382 - 256 = 126.
    EXPECT_FLOAT_EQ(m[0].a, 126.0f / 255);
    const float cx = 0.5f + 0.5f / 1920, cy = 0.5f + 0.5f / 1080;
    const float c45 = std::cos(3.14159265f / 4);
    // Vertex 0 is the centre and vertex 1 the first corner, at 45 degrees although the angle is 0.
    // The offset is about 0.0994 in x and 0.1768 in y, which is 191 pixels both ways, so the shape
    // stays regular on screen.
    EXPECT_NEAR(m[1].x, cx + 0.5f * c45 * 0.5625f * 0.5f, 1e-5);
    EXPECT_NEAR(m[1].y, cy + 0.5f * c45 * 0.5f, 1e-5);
    // tex_zoom 0 counts as 0.001: coordinates spread by 1,000.
    EXPECT_NEAR(m[1].u, 0.5f * c45 * 1000.0f * 0.5625f + 0.5f, 1e-2);
    // About 354, which is why the tolerance is wider here than for the positions.
    EXPECT_NEAR(m[1].v, 0.5f * c45 * 1000.0f + 0.5f, 1e-2);
}

// The warning follows the number of instances asked for, not what reaches the screen: everything
// here is transparent, yet 513 still warns. 512 is the largest count that stays silent.
TEST(CustomShapes, InstanceWarningOncePerPreset) {
    for (const auto& [count, warned] : {std::pair{513, true}, std::pair{512, false}}) {
        FrameRig rig(64, 48);
        rig.load(
            "fwavealpha=0\nshapecode_0_enabled=1\nshapecode_0_a=0\nshapecode_0_a2=0\n"
            "shapecode_0_border_a=0\nshapecode_0_num_inst=" +
            std::to_string(count) + "\n");
        setUpCustom(rig);
        // Capture starts after loading and setup, so only messages from the two render calls are
        // counted.
        presettest::ProcessLogCapture log;
        engineView(rig.engine).renderCustomShapes();
        // Rendering a second time shows that the warning is not repeated on later frames.
        engineView(rig.engine).renderCustomShapes();
        EXPECT_EQ(log.count("Viz: [Viz] Warning: 513 shape instances (shapes: 513+0+0+0)"),
                  warned ? 1 : 0)
            << count;
        // Searches for the looser text as well, so a differently worded message would also fail
        // the silent case.
        EXPECT_EQ(log.count("shape instances"), warned ? 1 : 0) << count;
    }
}

TEST(Borders, GeometryAndGates) {
    struct Case {
        const char* preset;
        std::string draw;  // empty: no call at all
        float firstR;
        float innerTop;  // y of the inner ring's top edge (before the half pixel)
    };
    // Both rings share one draw: 16 vertices and 24 indices each. In the second row the outer
    // ring's alpha is too low to draw, and the inner ring then starts at the very edge, 0 and not
    // 0.01, because an undrawn ring takes up no room. The gate looks at alpha itself: 0.004 x 255
    // = 1.02 would still quantise to a visible step.
    const Case cases[] = {
        {"ob_size=0.02\nob_a=1\nob_r=1.5\nib_size=0.02\nib_a=1\n", "drawMesh(32,48)", 126.0f / 255,
         0.01f},
        {"ob_size=0.02\nob_a=0.004\nib_size=0.02\nib_a=1\n", "drawMesh(16,24)", 63.0f / 255, 0.0f},
        {"ob_size=0.02\nob_a=0.004\nib_a=0\n", "", 0, 0},
        {"ob_size=0\nob_a=1\nib_a=0\n", "", 0, 0},
    };
    for (const Case& c : cases) {
        FrameRig rig(100, 50);
        rig.load(c.preset);
        rig.engine.runFrameEquations(engineView(rig.engine).current());
        const std::size_t from = rig.renderer.calls.size();
        engineView(rig.engine).renderBorders();
        const std::vector<std::string> calls(
            rig.renderer.calls.begin() + static_cast<std::ptrdiff_t>(from),
            rig.renderer.calls.end());
        if (c.draw.empty()) {
            EXPECT_TRUE(calls.empty()) << c.preset;
            continue;
        }
        // Four calls in all, with the draw third and the blend mode reset last; the fixed length
        // makes the two index checks below valid.
        ASSERT_EQ(calls.size(), 4u) << c.preset;
        EXPECT_EQ(calls[2], c.draw) << c.preset;
        EXPECT_EQ(calls[3], "setBlendMode(0)");
        const auto& m = rig.renderer.lastMesh;
        EXPECT_FLOAT_EQ(m[0].r, c.firstR) << c.preset;
        // The outer ring is 0.01 thick at the edge; the inner one starts inside it.
        const Vertex& innerTopLeft = m[m.size() - 16];
        // The inner ring is always last in the mesh, so counting 16 vertices back finds its first
        // corner whether or not an outer ring comes before it.
        EXPECT_NEAR(innerTopLeft.y, c.innerTop + 0.5f / 50, 1e-6) << c.preset;
        // Two vertices further on is the lower left corner of the same top quad, so the difference
        // is the band's thickness, half of the 0.02 size.
        EXPECT_NEAR(m[m.size() - 14].y - innerTopLeft.y, 0.01f, 1e-6) << c.preset;
    }
}

// Member order matters: the image path is built from dir, and since members are destroyed in
// reverse, the rig is gone before the directory that holds its image is removed.
struct SpriteRig {
    vtest::TempDir dir;
    std::string image;
    FrameRig rig;
    SpriteRig(int w, int h, uint32_t width = 64, uint32_t height = 48)
        : image((dir.path() / "sprite.png").string()), rig(width, height) {
        std::vector<unsigned char> px(static_cast<std::size_t>(w * h * 4), 200);
        // EXPECT and not ASSERT, because a fatal assertion contains a return statement that a
        // constructor does not accept.
        EXPECT_NE(stbi_write_png(image.c_str(), w, h, 4, px.data(), w * 4), 0);
    }
    void load(const std::string& sprite) {
        // The override stays set until this function ends, so it covers both the loading and the
        // context setup.
        ScopedEnv override("MILKDROP_SPRITE_TEXTURE_OVERRIDE", image.c_str());
        // The settings are pasted in front of the closing section line, so each must end with a
        // newline or it would run into that line.
        rig.load("fwavealpha=0\n[SPRITE1_BEGIN]\nspritename=sprite.png\n" + sprite +
                 "[SPRITE1_END]\n");
        setUpCustom(rig);
    }
};

TEST(Sprite, BurnOverlayAndBlendModes) {
    struct Case {
        const char* sprite;
        bool active, burn, overlay;
        int32_t layer;
        const char* blend;  // the setBlendMode line of the draw
        uint32_t shader;    // 10 textured, 11 inverted
    };
    // Burning draws the sprite into the feedback image, and the overlay draws it on the shown
    // frame. Without burn there is only the overlay; with burn the overlay is added only on layer
    // 0. Blend 7 selects the inverting shader, 12 selects blend mode 5, and -3 behaves like 0.
    // Setting done or an alpha of 0.003 makes the sprite inactive, but its layer is still
    // reported.
    const Case cases[] = {
        {"spriteburn=1\nspritelayer=1\n", true, true, false, 1, "setBlendMode(1)", 10},
        {"spriteburn=1\nspritelayer=0\n", true, true, true, 0, "setBlendMode(1)", 10},
        {"spriteburn=0\nspritelayer=1\n", true, false, true, 1, "setBlendMode(1)", 10},
        {"spriteburn=0\nspriteblend=7\n", true, false, true, 0, "setBlendMode(1)", 11},
        {"spriteburn=0\nspriteblend=12\n", true, false, true, 0, "setBlendMode(5)", 10},
        {"spriteburn=0\nspriteblend=-3\n", true, false, true, 0, "setBlendMode(1)", 10},
        {"spriteburn=0\ncode_1=done = 1;\n", false, false, false, 0, nullptr, 0},
        {"spriteburn=0\nspritelayer=4\nspritealpha=0.003\n", false, false, false, 4, nullptr, 0},
    };
    for (const Case& c : cases) {
        SpriteRig s(8, 8);
        s.load(c.sprite);
        // A missing texture would also leave the sprite undrawn, so this rules it out before the
        // inactive cases are judged.
        ASSERT_NE(engineView(s.rig.engine).sprite().texture, 0u) << c.sprite;
        const std::vector<std::string> calls = s.rig.frame();
        EXPECT_EQ(engineView(s.rig.engine).spriteActive(), c.active) << c.sprite;
        EXPECT_EQ(engineView(s.rig.engine).spriteLayer(), c.layer) << c.sprite;
        if (!c.active) {
            EXPECT_EQ(countCalls(calls, "drawMesh(6,6)"), 0) << c.sprite;
            // Has to skip the rest: blend is null in the inactive rows, and building a string from
            // a null pointer is undefined.
            continue;
        }
        EXPECT_EQ(engineView(s.rig.engine).spriteBurn(), c.burn) << c.sprite;
        // The count is the sum of the two passes, so burn with layer 0 expects the quad twice
        // within one frame.
        EXPECT_EQ(countCalls(calls, "drawMesh(6,6)"), (c.burn ? 1 : 0) + (c.overlay ? 1 : 0))
            << c.sprite << presettest::joined(calls);
        EXPECT_EQ(countCalls(calls, "bindShader(" + std::to_string(c.shader) + ")"),
                  (c.burn ? 1 : 0) + (c.overlay ? 1 : 0))
            << c.sprite;
        // At least one and not an exact count, since other stages of the frame may set the same
        // blend mode.
        EXPECT_GE(countCalls(calls, c.blend), 1) << c.sprite;
    }
    // done hides the sprite for that frame only.
    SpriteRig s(8, 8);
    s.load("spriteburn=0\ncode_1=done = frame == 0;\n");
    // On the first frame the comparison is true and sets done; on the second it is false, so done
    // is cleared again and the sprite returns.
    s.rig.frame();
    EXPECT_FALSE(engineView(s.rig.engine).spriteActive());
    s.rig.frame();
    EXPECT_TRUE(engineView(s.rig.engine).spriteActive());
}

// Vertex 0 is the quad's first corner and vertex 5 the opposite one, so these two are enough to
// give its position, size and texture span.
TEST(Sprite, QuadGeometryColourAndGolden) {
    // 512 x 256 at sx = sy = 1 on a square target: full width, half the height.
    {
        SpriteRig s(512, 256, 64, 64);
        s.load(
            "spritesx=0\nspritesy=0\nspritespeed=0\nspriterepeatx=1\n"
            "code_1=repeatx = 2;\n");
        s.rig.engine.runFrameEquations(engineView(s.rig.engine).current());
        // Comes after the frame equations, as in a rendered frame.
        engineView(s.rig.engine).updateSpriteState();
        ASSERT_TRUE(engineView(s.rig.engine).spriteActive());
        const auto& v = engineView(s.rig.engine).spriteVertices();
        const float o = 0.5f / 64;
        EXPECT_NEAR(v[0].x, 0.0f + o, 1e-6);
        EXPECT_NEAR(v[5].x, 1.0f + o, 1e-6);
        // 256 / 512 halves the height, so the quad runs from 0.25 to 0.75, plus the half pixel.
        EXPECT_NEAR(v[0].y, 0.25f + o, 1e-6);
        EXPECT_NEAR(v[5].y, 0.75f + o, 1e-6);
        // The code's repeatx of 2 wins over the preset's 1 and spreads the texture about its
        // middle: 0.5 - 1 = -0.5 here and 0.5 + 1 = 1.5 at the other end.
        EXPECT_FLOAT_EQ(v[0].u, -0.5f);
        EXPECT_FLOAT_EQ(v[5].u, 1.5f);
    }
    {
        SpriteRig s(256, 512, 64, 64);
        s.load("spritesx=0\nspritesy=0\nspritespeed=0\n");
        s.rig.engine.runFrameEquations(engineView(s.rig.engine).current());
        engineView(s.rig.engine).updateSpriteState();
        const auto& v = engineView(s.rig.engine).spriteVertices();
        // Comparing differences cancels the half-pixel shift and leaves the size alone: half the
        // width for an image twice as tall as it is wide.
        EXPECT_NEAR(v[5].x - v[0].x, 0.5f, 1e-6);
        EXPECT_NEAR(v[5].y - v[0].y, 1.0f, 1e-6);
    }
    // blend 12: Screen with a premultiplied colour, clamped when quantised.
    SpriteRig s(8, 8);
    s.load(
        "spriteburn=1\nspritelayer=0\nspriteblend=12\nspritealpha=0.5\n"
        "code_1=r = 2; g = 0.5;\n");
    const std::vector<std::string> calls = s.rig.frame();
    const auto& v = engineView(s.rig.engine).spriteVertices();
    EXPECT_FLOAT_EQ(v[0].r, 1.0f);
    // Colour is multiplied by the alpha of 0.5: green 0.5 becomes 0.25, cut to 63/255, and red 2
    // becomes 1. The vertex alpha is 0, as for any premultiplied sprite.
    EXPECT_FLOAT_EQ(v[0].g, 63.0f / 255);
    EXPECT_FLOAT_EQ(v[0].a, 0.0f);
    expectGolden("sprite_burn_and_overlay", calls);
}

// Tracing must not change what it observes: looking up an unknown name gives 0 and leaves the
// variable table as it was. The shape's code names mx but not ma, so ma is the missing one.
TEST(Tracing, ReadsVariablesWithoutCreatingThem) {
    FrameRig rig(64, 48);
    rig.load("shapecode_0_enabled=1\nshape_0_per_frame1=mx = 0.25;\n");
    setUpCustom(rig);
    const visualizer::ExpressionContext* context = engineView(rig.engine).shapes()[0].context.get();
    ASSERT_NE(context, nullptr);
    const std::size_t before = context->variables.size();
    EXPECT_EQ(visualizer::traceSlotOr0(context, "ma"), 0.0);
    // A null context is accepted and reads as 0, so a caller can trace a shape that was never set
    // up.
    EXPECT_EQ(visualizer::traceSlotOr0(nullptr, "ma"), 0.0);
    EXPECT_EQ(context->variables.size(), before);
    EXPECT_EQ(context->variables.count("ma"), 0u);
}

// Where `with` is `full` less one run of `length` calls. Calls that repeat on both sides of
// the run leave its place open: it starts anywhere from `earliest` to `latest`.
struct RemovedRun {
    std::size_t earliest, latest, length;
};
// Compares the lists from both ends. The shared prefix gives the latest start and the shared
// suffix the earliest. For full A B A B C and with A B C, the prefix is 2 and the suffix 3, so the
// missing run of 2 may start anywhere from 0 to 2.
std::optional<RemovedRun> removedRun(const std::vector<std::string>& full,
                                     const std::vector<std::string>& with) {
    // An equally long or longer list has nothing removed; returning here also keeps the suffix
    // loop from stepping in front of the start of full.
    if (with.size() >= full.size()) return std::nullopt;
    std::size_t prefix = 0;
    while (prefix < with.size() && with[prefix] == full[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < with.size() && with[with.size() - 1 - suffix] == full[full.size() - 1 - suffix])
        ++suffix;
    // If prefix and suffix do not cover the shorter list between them, some call changed or more
    // than one run is missing, so no single run explains the difference.
    if (prefix + suffix < with.size()) return std::nullopt;
    return RemovedRun{with.size() - suffix, prefix, full.size() - with.size()};
}

// A frame drawing every stage (one custom shape, one custom wave, the built-in waveform,
// both borders, a sprite burned in and shown): each switch takes out one run of calls
// holding exactly its own stage's draw, the runs come in drawing order, and all switches
// together take out all of them and nothing else.
TEST(DrawingStageSwitches, EachRemovesExactlyItsStagesDraws) {
    struct Row {
        const char* variable;
        const char* draw;  // the stage's one draw in this frame
    };
    // Listed in drawing order, which the position check below relies on. The two sprite rows share
    // the same draw text, so only their place in the frame tells the burned-in quad from the shown
    // one.
    const Row rows[] = {
        {"MILKDROP_DISABLE_CUSTOM_SHAPES", "drawMesh(7,15)"},
        {"MILKDROP_DISABLE_CUSTOM_WAVES", "drawLineStrip(127)"},
        {"MILKDROP_DISABLE_WAVEFORM", "drawMesh(962,2880)"},
        {"MILKDROP_DISABLE_BORDERS", "drawMesh(32,48)"},
        {"MILKDROP_DISABLE_SPRITE_FEEDBACK", "drawMesh(6,6)"},
        {"MILKDROP_DISABLE_SPRITE_OVERLAY", "drawMesh(6,6)"},
    };
    auto frameWith = [](const std::vector<const char*>& switches) {
        // Held until the lambda returns, so the switches stay set through loading, setup and the
        // frame, and are undone before the next combination.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const char* name : switches) env.push_back(std::make_unique<ScopedEnv>(name, "1"));
        SpriteRig s(8, 8);
        // Loads through the rig directly and so repeats the override: the helper's own load puts
        // fwavealpha=0 in front of the preset, which would switch off the waveform this test
        // needs.
        ScopedEnv override("MILKDROP_SPRITE_TEXTURE_OVERRIDE", s.image.c_str());
        s.rig.load(
            "nwavemode=0\nfwavealpha=1\n"
            "wavecode_0_enabled=1\nwavecode_0_samples=64\nwavecode_0_a=1\n"
            "shapecode_0_enabled=1\nshapecode_0_sides=5\nshapecode_0_rad=0.05\n"
            "shapecode_0_border_a=0\n"
            "ob_size=0.02\nob_a=1\nib_size=0.02\nib_a=1\n"
            "[SPRITE1_BEGIN]\nspritename=sprite.png\nspriteburn=1\nspritelayer=0\n"
            "[SPRITE1_END]\n");
        setUpCustom(s.rig);
        fillAudio(s.rig.engine);
        return s.rig.frame();
    };
    // The reference frame. Each later frame is built from scratch by the same steps, so a switch
    // is the only thing that can make it differ.
    const std::vector<std::string> full = frameWith({});
    for (const Row& row : rows)
        EXPECT_GE(countCalls(full, row.draw), 1) << row.draw << "\n" << presettest::joined(full);

    std::vector<RemovedRun> runs;
    std::size_t previousDraw = 0;
    std::vector<const char*> all;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variable);
        const std::vector<std::string> with = frameWith({row.variable});
        const auto run = removedRun(full, with);
        ASSERT_TRUE(run) << presettest::joined(with);
        // The earliest place serves as well as any other: when the run can slide, every position
        // holds the same calls in rotated order, so the counts below do not change.
        const auto begin = full.begin() + static_cast<std::ptrdiff_t>(run->earliest);
        const std::vector<std::string> calls(begin,
                                             begin + static_cast<std::ptrdiff_t>(run->length));
        EXPECT_EQ(countCalls(calls, row.draw), 1) << presettest::joined(calls);
        // The bare prefix matches meshes and line strips alike, so this catches a switch that also
        // takes away another stage's drawing.
        EXPECT_EQ(countCalls(calls, "draw"), 1) << "no other stage's draw goes with it\n"
                                                << presettest::joined(calls);
        const auto draw = std::find(calls.begin(), calls.end(), row.draw);
        const std::size_t at = run->earliest + static_cast<std::size_t>(draw - calls.begin());
        // Strictly greater, so the two sprite switches, whose draw text is equal, cannot both
        // point at the same quad.
        EXPECT_GT(at, previousDraw) << "the stages draw in their order";
        previousDraw = at;
        runs.push_back(*run);
        all.push_back(row.variable);
    }
    // The runs, each placed as early as it may go without meeting the one before, are what
    // all switches together take out.
    std::vector<bool> removed(full.size(), false);
    std::size_t end = 0;
    for (const RemovedRun& run : runs) {
        // Starts no earlier than the end of the run before. Two runs that could both slide over
        // the same repeated calls are thus given separate places.
        const std::size_t from = std::max(run.earliest, end);
        // Past its latest start the run would no longer match what its switch removed, so the two
        // stages would be sharing calls.
        ASSERT_LE(from, run.latest) << "two stages claim the same calls";
        for (std::size_t i = from; i < from + run.length; ++i) removed[i] = true;
        end = from + run.length;
    }
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < full.size(); ++i)
        if (!removed[i]) rest.push_back(full[i]);
    // Also shows that the switches do not affect each other: used together they remove the sum of
    // the single runs. Joined text makes a failure print both call lists in full.
    EXPECT_EQ(presettest::joined(frameWith(all)), presettest::joined(rest));
}

}  // namespace
