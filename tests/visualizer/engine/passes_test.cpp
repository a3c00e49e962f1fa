// The rules of the passes: warped coordinates, motion vectors, blur ranges, the composite
// grid, hue corners, Lab statistics, thick waves and the palette tint's setters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/frame_rig.h"
#include "visualizer/engine/borrowed_callable.h"
#include "visualizer/engine/composite_pass.h"
#include "visualizer/engine/composite_rules.h"
#include "visualizer/engine/warp_pass.h"
#include "visualizer/engine/warp_rules.h"
#include "visualizer/engine/wave_primitives.h"

namespace {

using presettest::FrameRig;
using presettest::ScopedEnv;
using visualizer::WarpFrame;
using visualizer::WarpParams;

constexpr float kPi = 3.14159265358979323846f;

TEST(WarpRules, NeutralParametersGiveTheIdentity) {
    const WarpFrame frame = visualizer::makeWarpFrame(512, 512, 3.7, 1.0f, 0.0f);
    // Steps of 0.125 are exact in binary, so both loops reach 1.0 itself and the 9 x 9 grid
    // includes the edges.
    for (float y = 0.0f; y <= 1.0f; y += 0.125f) {
        for (float x = 0.0f; x <= 1.0f; x += 0.125f) {
            float u = -1, v = -1;
            visualizer::warpedUV(frame, WarpParams{}, x, y, u, v);
            EXPECT_NEAR(u, x, 1e-6f);
            EXPECT_NEAR(v, y, 1e-6f);
        }
    }
}

TEST(WarpRules, ZoomRotationAspectAndHalfTexel) {
    // 1920 x 1080: aspect_x 1, aspect_y 0.5625; at X = 0, Y = 1 rad 0.5625 and ang pi/2.
    const WarpFrame wide = visualizer::makeWarpFrame(1920, 1080, 0.0, 1.0f, 0.0f);
    EXPECT_EQ(wide.aspectX, 1.0f);
    EXPECT_EQ(wide.aspectY, 0.5625f);
    const visualizer::VertexPolar top = visualizer::vertexPolar(wide, 0.5f, 0.0f);
    EXPECT_FLOAT_EQ(top.rad, 0.5625f);
    EXPECT_FLOAT_EQ(top.ang, kPi / 2);

    const WarpFrame square = visualizer::makeWarpFrame(100, 100, 0.0, 1.0f, 0.0f);
    WarpParams zoom;
    zoom.zoom = 2.0f;
    float u, v;
    // The point lies 0.5 right of the centre; zoom 2 halves that to 0.25, which gives u = 0.75.
    visualizer::warpedUV(square, zoom, 1.0f, 0.5f, u, v);
    EXPECT_FLOAT_EQ(u, 0.75f);
    // At rad 0.5 the exponent is zoomexp^0 = 1 whatever zoomexp is.
    zoom.zoomexp = 3.0f;
    visualizer::warpedUV(square, zoom, 0.75f, 0.5f, u, v);
    EXPECT_FLOAT_EQ(u, 0.625f);

    WarpParams turn;
    turn.rot = kPi / 2;
    visualizer::warpedUV(square, turn, 1.0f, 0.5f, u, v);
    EXPECT_NEAR(u, 0.5f, 1e-6f);
    EXPECT_NEAR(v, 1.0f, 1e-6f);

    // The last argument scales a half-texel shift. At the centre, zoom, rotation and aspect have
    // no offset to act on, so the shift alone is left: 0.005 across and 0.01 down for 100 x 50.
    const WarpFrame shifted = visualizer::makeWarpFrame(100, 50, 0.0, 1.0f, 1.0f);
    visualizer::warpedUV(shifted, WarpParams{}, 0.5f, 0.5f, u, v);
    EXPECT_FLOAT_EQ(u, 0.5f + 0.5f / 100);
    EXPECT_FLOAT_EQ(v, 0.5f + 0.5f / 50);
}

// halfTexelScale() answers from the state without drawing, so the id 77 need not exist in the
// renderer. A preset without its own warp shader gets the shift; with one, the sampler named in
// its source decides.
TEST(WarpRules, HalfTexelFollowsTheWarpShader) {
    FrameRig rig(100, 50);
    rig.load("zoom=1\n");
    EXPECT_EQ(engineView(rig.engine).halfTexelScale(engineView(rig.engine).current()), 1.0f);
    engineView(rig.engine).current().warpShaderId = 77;
    engineView(rig.engine).current().preset.warpShader = "ret = tex2D(sampler_main, uv);";
    EXPECT_EQ(engineView(rig.engine).halfTexelScale(engineView(rig.engine).current()), 0.0f);
    engineView(rig.engine).current().preset.warpShader = "ret = tex2D(sampler_pw_main, uv);";
    EXPECT_EQ(engineView(rig.engine).halfTexelScale(engineView(rig.engine).current()), 1.0f);
    ScopedEnv off("MILKDROP_WARP_HALF_TEXEL_SCALE", "0");
    EXPECT_EQ(engineView(rig.engine).halfTexelScale(engineView(rig.engine).current()), 0.0f);
}

// Per-pixel code that leaves the parameters alone gives what the frame parameters give; code
// that writes x or rad changes nothing.
TEST(WarpRules, TrivialPerPixelCodeMatchesComputeWarpedUVs) {
    const char* frameCode =
        "zoom=1.04\nrot=0.1\nwarp=1.3\ncx=0.45\nsx=1.1\ndy=0.01\nfzoomexponent=1.3\n"
        "per_frame_1=zoom = zoom + 0.01;\n";
    // Both snippets exist to create a vertex context. The first writes a variable that must not
    // influence the warp; the second overwrites inputs that the warp must not read back.
    for (const char* pixel : {"per_pixel_1=t1 = x;\n", "per_pixel_1=x = 0.3; rad = 9;\n"}) {
        SCOPED_TRACE(pixel);
        FrameRig plain(160, 90);
        plain.load(frameCode);
        FrameRig coded(160, 90);
        coded.load(std::string(frameCode) + pixel);
        for (FrameRig* rig : {&plain, &coded}) {
            // Both rigs need equal times, since the warp moves with them. runFrameEquations() then
            // raises zoom from 1.04 to 1.05 before either path reads it.
            engineView(rig->engine).current().startTime = 0.0;
            engineView(rig->engine).current().warpTime = 2.5;
            rig->engine.runFrameEquations(engineView(rig->engine).current());
        }
        ASSERT_TRUE(engineView(coded.engine).current().vertexContext);
        engineView(plain.engine).computeWarpedUVs(engineView(plain.engine).current());
        coded.engine.runPerVertexEquations(engineView(coded.engine).current());
        const auto& a = engineView(plain.engine).current().meshVertices;
        const auto& b = engineView(coded.engine).current().meshVertices;
        ASSERT_EQ(a.size(), b.size());
        // The comparison has no tolerance: both paths must give bit-equal coordinates, not merely
        // close ones.
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i].u, b[i].u) << i;
            ASSERT_EQ(a[i].v, b[i].v) << i;
            ASSERT_EQ(a[i].x, b[i].x) << i;
        }
    }
}

// The warp and composite draws ask the watch about the state's own shader after everything
// is bound and right before the draw, and end a timed span only when the watch began one.
TEST(PassContext, TheWatchSeesTheStatesShaderRightBeforeItsDraw) {
    struct Case {
        bool warp;
        bool watched;
    };
    for (const Case c :
         {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << (c.warp ? "warp" : "composite") << " " << c.watched);
        FrameRig rig(32, 24);
        rig.load("zoom=1\n");
        visualizer::PresetState& state = engineView(rig.engine).current();
        state.warpShaderId = 77;
        state.compShaderId = 78;
        std::vector<uint32_t> seen;
        std::size_t callsAtWatch = 0;
        // Notes how long the call log is when asked, which marks the spot between the last binding
        // and the draw. It opens span 5 only when it answers true, because the pass ends a span on
        // that answer alone.
        auto watch = [&](const visualizer::PresetState& watchedState, uint32_t shader) {
            EXPECT_EQ(&watchedState, &state);
            seen.push_back(shader);
            callsAtWatch = rig.renderer.calls.size();
            if (c.watched) rig.renderer.beginTimedDraws(5);
            return c.watched;
        };
        const visualizer::PassContext base = engineView(rig.engine).passContext();
        // Everything but the watch is copied from the engine's own context, in the struct's member
        // order. The lambda is a named local, so it outlives the pass that calls it.
        const visualizer::PassContext pass{
            base.renderer, base.targets, base.images,     base.uniforms, watch,
            base.width,    base.height,  base.frameCount, base.time,     base.randStart};
        // A span someone else began before the draw, which an unwatched draw leaves open.
        rig.renderer.beginTimedDraws(9);
        const std::size_t before = rig.renderer.calls.size();
        const auto& blur = rig.engine.targets().blur();
        if (c.warp) {
            visualizer::WarpPass warp;
            warp.draw(pass, state, rig.engine.targets().feedback(), blur.data(), nullptr, nullptr);
        } else {
            visualizer::CompositePass composite;
            composite.render(pass, 0, 0, state, rig.engine.targets().frame(),
                             rig.engine.targets().feedback(), blur.data(), nullptr, nullptr);
        }
        ASSERT_EQ(seen, std::vector<uint32_t>{c.warp ? 77u : 78u});
        const std::vector<std::string> calls(
            rig.renderer.calls.begin() + static_cast<std::ptrdiff_t>(before),
            rig.renderer.calls.end());
        // The watch noted a position in the whole log, so the part before this draw is taken off.
        // The size check also holds in the watched cases, so beginning and ending a span leaves no
        // entry in the log.
        const std::size_t watchAt = callsAtWatch - before;
        ASSERT_EQ(calls.size(), watchAt + 1) << "one draw after the watch";
        const std::string shader = c.warp ? "bindShader(77)" : "bindShader(78)";
        EXPECT_NE(
            std::find(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(watchAt), shader),
            calls.begin() + static_cast<std::ptrdiff_t>(watchAt));
        EXPECT_EQ(calls.back().rfind(c.warp ? "drawMesh(" : "drawCompositeMesh(", 0), 0u)
            << calls.back();
        EXPECT_EQ(rig.renderer.timedSpans[5].ended, c.watched ? 1 : 0);
        EXPECT_EQ(rig.renderer.timedSpans[9].ended, 0);
    }
}

// A borrowed callable calls what it borrowed; a copy borrows the same callable, not the copy
// it was made from.
TEST(PassContext, BorrowedCallablesCallWhatTheyBorrowed) {
    using Call = visualizer::BorrowedCallable<int(int)>;
    struct Adder {
        int base;
        int add(int n) { return base + n; }
    };
    auto twice = [](int n) { return 2 * n; };
    auto thrice = [](int n) { return 3 * n; };
    Adder adder{10};
    Call lambda(twice);
    // The method is a template argument and the object a pointer, so the adder is borrowed and not
    // copied. The change of base at the end shows it: 20 + 1 = 21.
    Call member = Call::member<&Adder::add>(&adder);
    Call copy = lambda;
    // Only lambda is pointed at thrice. The copy made before must go on calling twice, 2 * 4 = 8,
    // which would fail if a copy referred to the Call it came from.
    lambda = Call(thrice);
    struct Row {
        const Call& call;
        int in;
        int out;
    };
    for (const Row& row : {Row{lambda, 4, 12}, Row{member, 4, 14}, Row{copy, 4, 8}}) {
        EXPECT_EQ(row.call(row.in), row.out);
    }
    adder.base = 20;
    EXPECT_EQ(member(1), 21);
}

TEST(MotionVectors, GridCountsColourAndTheStillDiagonal) {
    struct Case {
        const char* preset;
        std::size_t vertices;  // 0: nothing drawn
        float firstX;          // of the first vector's start, before the half-pixel offset
        float red;
    };
    const float W = 64.0f;
    // Both denominators fit n + fraction - 0.75: 12 + 0.5 - 0.75 = 11.75 and, with 100 cut to 64
    // columns, 64 - 0.75 = 63.25. Red 1.2 is 306 in 255ths and keeps the low byte, 306 - 256 = 50.
    // An alpha of 0.003 is 0.765 of one 8-bit step, and nothing is drawn.
    const Case cases[] = {
        // 12 columns and 9 rows; xDen = 11.75. Rows and columns at the edges are skipped.
        {"nmotionvectorsx=12.5\nnmotionvectorsy=9\nmv_a=1\nmv_r=1.2\nmv_dx=0\nmv_dy=0\n", 0,
         0.25f / 11.75f, 50.0f / 255.0f},
        {"nmotionvectorsx=100\nnmotionvectorsy=2\nmv_a=1\nmv_r=1\nmv_dx=0\nmv_dy=0\n", 0,
         0.25f / 63.25f, 1.0f},
        {"nmotionvectorsx=12\nnmotionvectorsy=9\nmv_a=0.003\n", 0, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        FrameRig rig(64, 48);
        rig.load(c.preset);
        rig.renderer.lastLines.clear();
        rig.engine.renderMotionVectors();
        const auto& lines = rig.renderer.lastLines;
        if (c.red == 0.0f) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_FLOAT_EQ(lines[0].x, c.firstX + 0.5f / W);
        EXPECT_FLOAT_EQ(lines[0].r, c.red);
        // The mesh is as built (u = x, v = y): the lookup gives the point back up to
        // rounding, so every vector is stretched to the one-pixel minimum (the diagonal
        // when the rounding leaves exactly nothing).
        for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
            const float ex = lines[i + 1].x - lines[i].x;
            const float ey = lines[i + 1].y - lines[i].y;
            const float len = std::sqrt(ex * ex + ey * ey);
            // Vertices come in pairs, start then end. A length other than one pixel is accepted
            // only for the fallback diagonal, which is 1/64 in both directions and so about 1.41
            // times as long.
            if (std::fabs(len - 1.0f / W) > 1e-5f) {
                ASSERT_FLOAT_EQ(ex, 1.0f / W) << i;
                ASSERT_FLOAT_EQ(ey, 1.0f / W) << i;
            } else {
                ASSERT_NEAR(len, 1.0f / W, 1e-5f) << i;
            }
        }
    }
    FrameRig rig(64, 48);
    rig.load("nmotionvectorsx=100\nnmotionvectorsy=2\nmv_a=1\n");
    rig.engine.renderMotionVectors();
    // The vertex buffer covers the whole clamped grid, 64 columns by 2 rows with two vertices
    // each, 256 in all.
    EXPECT_EQ(engineView(rig.engine).motionVectorVertices().size(), 2u * 64 * 2);
}

// The trace of one frame's motion vectors: the grid and its colour, then where the first
// twelve vectors start and end, as drawn. The trace file is opened once per process, so the
// check runs in a fresh one.
TEST(MotionVectors, TheTracedFrameRecordsTheFirstTwelveVectors) {
    // This style starts the test binary again for the child, which runs the test from its
    // beginning. A plain fork would inherit a trace file that an earlier test may have opened.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char pattern[] = "/tmp/vizmv-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string trace = std::string(pattern) + "/trace.tsv";
    ScopedEnv file("MILKDROP_TRACE_FILE", trace.c_str());
    ScopedEnv frame("MILKDROP_TRACE_MOTION_FRAME", "3");
    // The parent sees only the exit code, so the child folds its checks into one flag and prints
    // the trace when that is false. It expects a single record, for frame 3, with s0 to s11 but no
    // s12, and a red of 50 / 255 = 0.196078.
    EXPECT_EXIT(
        {
            FrameRig rig(64, 48);
            rig.load(
                "nmotionvectorsx=12\nnmotionvectorsy=9\nmv_a=1\nmv_r=1.2\nmv_dx=0\n"
                "mv_dy=0\n");
            for (uint32_t f : {2u, 3u, 4u}) {
                // Frames 2 and 4 must leave no record. The lines compared afterwards come from
                // frame 4, which works because the unmoved mesh gives the three frames the same
                // vectors.
                engineView(rig.engine).frameCount() = f;
                rig.renderer.lastLines.clear();
                rig.engine.renderMotionVectors();
            }
            const auto& lines = rig.renderer.lastLines;
            std::ifstream in(trace);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            std::vector<std::string> traced;
            for (size_t at = 0;
                 (at = text.find("portable\tmotion_vectors\t", at)) != std::string::npos; ++at)
                traced.push_back(text.substr(at, text.find('\n', at) - at));
            const bool ok = traced.size() == 1 && traced[0].find("\t3\t") != std::string::npos &&
                            traced[0].find("nX=12 nY=9 ") != std::string::npos &&
                            traced[0].find("mv_r=0.196078") != std::string::npos &&
                            traced[0].find(" s11=") != std::string::npos &&
                            traced[0].find(" s12=") == std::string::npos && !lines.empty() &&
                            traced[0].find(" s0=" + std::to_string(lines[0].x).substr(0, 6)) !=
                                std::string::npos;
            if (!ok) std::fprintf(stderr, "trace: %s\n", text.c_str());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(pattern);
}

// Each blur level is dumped under its own name once drawn.
TEST(BlurPasses, EachLevelIsDumpedByName) {
    char pattern[] = "/tmp/vizblur-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The variable also makes the blur step draw all three levels, which it would otherwise limit
    // to those that a shader reads.
    ScopedEnv dir("MILKDROP_DUMP_SURFACE_DIR", pattern);
    FrameRig rig(64, 48);
    rig.load("nmotionvectorsx=0\n");
    engineView(rig.engine).frameCount() = 7;
    engineView(rig.engine).renderBlurPasses(0);
    for (int level = 0; level < 3; ++level) {
        const std::string call = "dumpTexturePNG(" +
                                 std::to_string(rig.engine.targets().blur()[level]) + "," +
                                 pattern + "/0007-blur" + std::to_string(level) + ".png)";
        EXPECT_EQ(rig.renderer.count(call), 1) << call;
    }
    std::filesystem::remove_all(pattern);
}

TEST(BlurRanges, ClampAndWiden) {
    struct Case {
        float b[6];
        float min[3], max[3];
    };
    // In the first row level 2 spans only 0.05 and is widened about its middle 0.225 to the least
    // width of 0.1, giving 0.175 to 0.275; level 3 asks for 0 to 1 and is cut to that. In the
    // second row level 1 is widened about 0.51, and both deeper levels are cut to it.
    const Case cases[] = {
        {{0, 1, 0.2f, 0.25f, 0, 1}, {0, 0.175f, 0.175f}, {1, 0.275f, 0.275f}},
        {{0.5f, 0.52f, 0, 1, 0, 1}, {0.46f, 0.46f, 0.46f}, {0.56f, 0.56f, 0.56f}},
        {{0, 1, 0, 1, 0, 1}, {0, 0, 0}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        const visualizer::BlurRanges r =
            visualizer::computeBlurRanges(c.b[0], c.b[1], c.b[2], c.b[3], c.b[4], c.b[5]);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(r.min[k], c.min[k], 1e-6f) << k;
            EXPECT_NEAR(r.max[k], c.max[k], 1e-6f) << k;
            // Level 3 never leaves level 2's range.
            if (k == 2) {
                EXPECT_GE(r.min[2], r.min[1] - 1e-6f);
                EXPECT_LE(r.max[2], r.max[1] + 1e-6f);
            }
        }
        // The scale is one over the range's width, so the least width of 0.1 keeps it at 10 or
        // below; an empty range would divide by zero.
        EXPECT_FLOAT_EQ(r.encodeScale[0], 1.0f / (r.max[0] - r.min[0]));
    }
}

TEST(BlurPasses, TexelSizesFollowEachPassesInput) {
    FrameRig rig(1920, 1080);
    rig.load("b1ed=0.3\n");
    const std::size_t from = rig.renderer.calls.size();
    engineView(rig.engine).renderBlurPasses(0);
    std::vector<std::string> params;
    for (std::size_t i = from; i < rig.renderer.calls.size(); ++i) {
        if (rig.renderer.calls[i].rfind("setUniformFloat4(", 0) == 0) {
            params.push_back(rig.renderer.calls[i]);
        }
    }
    // Two passes for each of three levels. The first two numbers are one over the size of the
    // texture being read: 1/1920 and 1/1080 in the first pass, 1/480 and 1/540 in the second.
    ASSERT_EQ(params.size(), 6u);
    EXPECT_NE(params[0].find("blurParams,0.000520833,0.000925926,1,"), std::string::npos)
        << params[0];
    // The first target is 480 x 540 (blurTextureSizes).
    EXPECT_NE(params[1].find("blurParams,0.00208333,0.00185185,0.3,0"), std::string::npos)
        << params[1];
    // The last pass reads a 112 x 68 texture, so it gets 1/112 and 1/68. Its edge darkening is 0,
    // where the first level's second pass got the preset's 0.3.
    EXPECT_NE(params[5].find("blurParams,0.00892857,0.0147059,0,0"), std::string::npos)
        << params[5];
    EXPECT_EQ(rig.renderer.calls.back(), "setRenderTarget(0)");
}

int countOf(const std::vector<std::string>& lines, std::size_t from, const std::string& prefix) {
    return static_cast<int>(
        std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                      [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// A level is made from the one above it: the deepest level that the preset's warp or
// composite reads decides how many are drawn; the debugging hooks that show or replace the
// levels get all three.
TEST(BlurPasses, LevelsThatNoShaderReadsAreNotDrawn) {
    struct Case {
        const char* name;
        uint32_t warpSlots;
        uint32_t compSlots;
        bool translatedWarp;
        const char* hook;
        int levels;
    };
    // Bit 0 of a slot mask is the main texture and bit k is blur level k, so 0b101 reads level 2
    // and not level 1. Level 1 is still drawn then, because level 2 is made from it.
    const Case cases[] = {
        {"main texture only", 0b1, 0b1, false, nullptr, 0},
        {"composite reads level 1", 0b1, 0b11, false, nullptr, 1},
        {"warp reads level 2", 0b101, 0b1, false, nullptr, 2},
        {"composite reads level 3", 0b1, 0b1001, false, nullptr, 3},
        {"the preset's own warp reads level 2", 0b101, 0b1, true, nullptr, 2},
        {"an injection point watches", 0b1, 0b1, false, "MILKDROP_INJECT_BLUR1_AFTER_BLUR_FRAME",
         3},
        {"surface dumps watch", 0b1, 0b1, false, "MILKDROP_DUMP_SURFACE_DIR", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by pointer so that a case without a hook leaves the environment alone. Declared
        // before the rig, it is set when the engine is built and restored after the engine is
        // gone.
        std::unique_ptr<ScopedEnv> hook;
        if (c.hook != nullptr) hook = std::make_unique<ScopedEnv>(c.hook, "/nonexistent/100000");
        FrameRig rig;
        rig.load("b1ed=0.3\n");
        uint32_t warp = rig.renderer.getWarpShader();
        if (c.translatedWarp) {
            warp = rig.renderer.compileShader("warp", "", rig.renderer.language);
            engineView(rig.engine).current().warpShaderId = warp;
            // The built-in warp is marked as reading no blur level. If the blur step asked it
            // instead of the preset's shader, this case would count 0 levels and not 2.
            rig.renderer.slotsRead[rig.renderer.getWarpShader()] = 0b1;
        }
        rig.renderer.slotsRead[warp] = c.warpSlots;
        rig.renderer.slotsRead[rig.renderer.getCompositeShader()] = c.compSlots;
        const std::size_t from = rig.renderer.calls.size();
        engineView(rig.engine).renderBlurPasses(0);
        EXPECT_EQ(countOf(rig.renderer.calls, from, "drawFullscreenQuad("), 2 * c.levels);
        EXPECT_EQ(rig.renderer.calls.back(), "setRenderTarget(0)");
        EXPECT_EQ(engineView(rig.engine).blurLevelsMade(), c.levels);
    }
}

// A warp that reads a level the last blur step skipped: before the warp, the level is made
// from the picture that step read (this frame's frame texture until the warp draws into it)
// with that step's range encoding and edge darkening, so the warp sees what it would have
// seen had every level been drawn.
TEST(BlurPasses, AWarpThatReadsASkippedLevelHasItMadeFirst) {
    FrameRig rig;
    // The range 0.2 to 0.8 is 0.6 wide, so this step encodes with scale 1 / 0.6 = 1.66667 and
    // offset -0.2 / 0.6 = -0.333333. Those numbers must come back below although the next preset
    // sets no such range.
    rig.load("b1n=0.2\nb1x=0.8\nb1ed=0.3\nnmotionvectorsx=0\n");
    rig.renderer.slotsRead[rig.renderer.getWarpShader()] = 0b1;
    rig.renderer.slotsRead[rig.renderer.getCompositeShader()] = 0b1;
    rig.frame();
    ASSERT_EQ(engineView(rig.engine).blurLevelsMade(), 0);

    rig.load("b1ed=0.7\nnmotionvectorsx=0\n");
    const uint32_t warp = rig.renderer.compileShader("warp", "", rig.renderer.language);
    engineView(rig.engine).current().warpShaderId = warp;
    rig.renderer.slotsRead[warp] = 0b11;
    const uint32_t picture = rig.engine.targets().frame();
    const uint32_t temp = rig.engine.targets().blurTemp()[0];
    const uint32_t level1 = rig.engine.targets().blur()[0];
    const std::vector<std::string> lines = rig.frame();
    ASSERT_GE(lines.size(), 12u);
    const std::string h = std::to_string(rig.renderer.getBlur1HShader());
    // The level is made right after beginFrame(), ahead of the warp. The texel sizes are 1/64 and
    // 1/48.
    const std::vector<std::string> expected = {
        "beginFrame()",
        "setRenderTarget(" + std::to_string(temp) + ")",
        "setUniformFloat4(" + h + ",blurParams,0.015625,0.0208333,1.66667,-0.333333)",
        "setUniformBlock(0,blurParams,16)",
        "setUniformTexture(0,texSrc," + std::to_string(picture) + ",0,2)",
        "drawFullscreenQuad(" + h + ")",
        "setRenderTarget(" + std::to_string(level1) + ")",
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
    // The vertical pass carries the edge darkening: 0.3 from the earlier step, not the new
    // preset's 0.7.
    EXPECT_NE(lines[7].find(",0.3,0)"), std::string::npos) << lines[7];
    // The frame's own blur step draws level 1 again, with this preset's values.
    EXPECT_EQ(countOf(lines, 0, "drawFullscreenQuad("), 4);
    EXPECT_EQ(engineView(rig.engine).blurLevelsMade(), 1);
    const std::vector<std::string> next = rig.frame();
    // Level 1 was drawn in the last frame, so just the two quads of the regular step remain.
    EXPECT_EQ(countOf(next, 0, "drawFullscreenQuad("), 2);
    EXPECT_NE(next[1], "setRenderTarget(" + std::to_string(temp) + ")");
}

TEST(CompositeGrid, VerticesIndicesAndSeams) {
    std::vector<visualizer::CompositeVertex> v;
    std::vector<uint16_t> idx;
    visualizer::buildCompositeGridFor(1920, 1080, false, visualizer::GridEdges::Expand, v, idx);
    // 32 columns by 24 rows make 768 vertices. Of the 31 x 23 cells, the column and the row
    // between the doubled middle lines are left out, so 30 x 22 cells of six indices make 3960.
    ASSERT_EQ(v.size(), 768u);
    ASSERT_EQ(idx.size(), 3960u);
    auto at = [&](int row, int column) -> const visualizer::CompositeVertex& {
        return v[static_cast<std::size_t>(row * 32 + column)];
    };
    EXPECT_FLOAT_EQ(at(0, 0).rad, 1.0f);
    EXPECT_FLOAT_EQ(at(0, 0).ang, std::atan2(-0.5625f, -1.0f) + 2 * kPi);
    // The doubled middle row and column: same position, different angles, never joined.
    EXPECT_EQ(at(11, 3).y, at(12, 3).y);
    EXPECT_EQ(at(11, 3).v, at(12, 3).v);
    EXPECT_EQ(at(11, 3).ang, kPi);
    // On the right half the angle jumps from 2 pi above the middle line to 0 below it.
    // Interpolating over that jump would sweep through a whole turn, which is why the row is
    // doubled.
    EXPECT_EQ(at(12, 20).ang, 0.0f);
    EXPECT_EQ(at(11, 20).ang, 2 * kPi);
    EXPECT_EQ(at(5, 15).x, at(5, 16).x);
    // At the centre the angle has no value of its own, so these two copies take their quadrant's
    // diagonal: 1.25 pi up and left, 0.25 pi down and right.
    EXPECT_FLOAT_EQ(at(11, 15).ang, 1.25f * kPi);
    EXPECT_FLOAT_EQ(at(12, 16).ang, 0.25f * kPi);
    EXPECT_FLOAT_EQ(at(20, 16).ang, 0.5f * kPi);
    // An index splits into row and column by 32. A triangle that touched both halves of a doubled
    // line would interpolate across the seam.
    for (std::size_t t = 0; t < idx.size(); t += 3) {
        std::set<int> rows, columns;
        for (std::size_t k = 0; k < 3; ++k) {
            rows.insert(idx[t + k] / 32);
            columns.insert(idx[t + k] % 32);
        }
        ASSERT_FALSE(rows.count(11) && rows.count(12)) << t;
        ASSERT_FALSE(columns.count(15) && columns.count(16)) << t;
    }
    // The cell right of and below the centre takes the upper-right quadrant's diagonal.
    const std::size_t centreCell = ((12 - 1) * 30 + (16 - 1)) * 6;
    // The omitted row and column of cells come before this one, so each position is reduced by 1:
    // (11 * 30 + 15) * 6 = 2070. The triangle holds vertices 400 and 433, so the cell is split
    // from its top left to its bottom right.
    EXPECT_EQ(idx[centreCell], 12 * 32 + 16);
    EXPECT_EQ(idx[centreCell + 2], 12 * 32 + 16 + 33);
    EXPECT_EQ(at(3, 31).x, 1.0f);
    EXPECT_EQ(at(23, 3).y, 1.0f);
}

TEST(CompositeGrid, HueCornersAgreeWithTheQuad) {
    const std::array<float, 4> start{};
    const visualizer::HueCorners corners = visualizer::hueCornerColors(0.0, start);
    // At time 0 with zero start values the raw channels are about 0.642, 0.852 and 0.516. Divided
    // by the largest and moved into the upper half they give 0.877, 1 and 0.803.
    const float raw[3] = {0.6f + 0.3f * std::sin(3.0f), 0.6f + 0.3f * std::sin(1.0f),
                          0.6f + 0.3f * std::sin(6.0f)};
    const float m = std::max({raw[0], raw[1], raw[2]});
    for (int c = 0; c < 3; ++c)
        EXPECT_FLOAT_EQ(corners[0][static_cast<std::size_t>(c)], 0.5f + 0.5f * raw[c] / m);
    // Grid corners: 0 top left, 1 top right, 2 bottom left, 3 bottom right, as on the quad.
    const float positions[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (std::size_t k = 0; k < 4; ++k) {
        const auto c = visualizer::gridHueColor(corners, positions[k][0], positions[k][1]);
        for (std::size_t ch = 0; ch < 3; ++ch) EXPECT_FLOAT_EQ(c[ch], corners[k][ch]) << k;
    }
}

TEST(PaletteTint, LabStatisticsOfWhiteAndBlack) {
    visualizer::LabStats white;
    const float w[3] = {1, 1, 1};
    visualizer::computeLabStats(w, 1, white);
    EXPECT_NEAR(white.meanL, 100.0f, 1e-3f);
    EXPECT_NEAR(white.meanA, 0.0f, 1e-3f);
    EXPECT_NEAR(white.meanB, 0.0f, 1e-3f);
    // One colour has no spread, so the deviations come out at their floor of 0.01 and not at 0.
    EXPECT_FLOAT_EQ(white.sdL, 0.01f);
    EXPECT_FLOAT_EQ(white.sdA, 0.01f);
    visualizer::LabStats black;
    const float b[3] = {0, 0, 0};
    visualizer::computeLabStats(b, 1, black);
    EXPECT_NEAR(black.meanL, 0.0f, 1e-4f);
    visualizer::LabStats untouched;
    untouched.meanL = 7;
    visualizer::computeLabStats(b, 0, untouched);
    EXPECT_EQ(untouched.meanL, 7.0f);
}

TEST(PaletteTint, SettersAndEasing) {
    FrameRig rig;
    auto& e = rig.engine;
    const float two[6] = {1, 0, 0, 0, 1, 0};
    e.tint().setAlbumPalette(two, 0);
    EXPECT_FALSE(engineView(e).albumPaletteSet());
    e.tint().setAlbumPalette(two, 2);
    EXPECT_TRUE(engineView(e).albumPaletteSet());
    // Index 4 is the second colour's green; index 6 begins the third colour, which was not given
    // and reads 0.
    EXPECT_EQ(engineView(e).tintTargetColors()[4], 1.0f);
    EXPECT_EQ(engineView(e).tintTargetColors()[6], 0.0f);
    EXPECT_EQ(engineView(e).tintColors()[0], 1.0f);  // the first palette applies at once
    // A single colour is spread over four targets at 0.2, 0.5, 0.8 and 1 times its value.
    e.tint().setColor(1, 0, 0);
    const float ramp[12] = {0.2f, 0, 0, 0.5f, 0, 0, 0.8f, 0, 0, 1, 0, 0};
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(engineView(e).tintTargetColors()[i], ramp[i]) << i;
    EXPECT_EQ(engineView(e).tintColors()[3], 0.0f);  // later ones ease in
    e.tint().setPresetPalette(nullptr, 0);
    EXPECT_TRUE(engineView(e).presetPaletteSet());
    struct Clamp {
        float in, intensity;
    };
    for (const Clamp c : {Clamp{1.7f, 1.0f}, Clamp{-0.2f, 0.0f}, Clamp{0.4f, 0.4f}}) {
        e.tint().setIntensity(c.in);
        EXPECT_EQ(engineView(e).tintIntensity(), c.intensity);
    }
    e.tint().setSplitScreen(-1);
    EXPECT_EQ(engineView(e).tintSplit(), 0.0f);
    e.tint().setSplitScreen(3);
    EXPECT_EQ(engineView(e).tintSplit(), 3.0f);

    e.tint().setIntensity(1.0f);
    engineView(e).tintIntensityCurrent() = 0.0f;
    const float before = engineView(e).tintColors()[3];
    // The easing factor is 1 - exp(-t / 0.7), so 0.7 s gives 0.632. The intensity goes from 0 to 1
    // and thus equals the factor itself, which is why the colour check can use it: 0 moves to 0.5
    // * 0.632 = 0.316.
    e.tint().ease(0.7);
    EXPECT_NEAR(engineView(e).tintIntensityCurrent(), 1.0f - std::exp(-1.0f), 1e-6f);
    EXPECT_NEAR(engineView(e).tintColors()[3],
                before + (0.5f - before) * engineView(e).tintIntensityCurrent(), 1e-6f);
    e.tint().setIntensity(0.0f);
    engineView(e).tintIntensityCurrent() = 0.0f;
    const float held = engineView(e).tintColors()[3];
    // With target and current intensity both at 0 the colours do not move either, although they
    // have not reached their own targets.
    e.tint().ease(0.5);
    EXPECT_EQ(engineView(e).tintColors()[3], held);
    e.tint().ease(2.0);  // a stall eases nothing
    EXPECT_EQ(engineView(e).tintIntensityCurrent(), 0.0f);
}

TEST(ThickWave, VertexAndIndexCounts) {
    struct Case {
        int points;
        float feather;
        std::size_t vertices, indices;  // 0, 0: no draw
    };
    // A feathered wave has four vertices per point and 18 indices per segment: 5 points give 20
    // and 4 * 18 = 72. Without feather it is two vertices per point and 6 indices. A feather of
    // 0.001 still counts as none, and fewer than two points draw nothing.
    const Case cases[] = {{0, 0, 0, 0},      {1, 1, 0, 0},        {2, 1, 8, 18},    {2, 0, 4, 6},
                          {2, 0.001f, 4, 6}, {2, 0.0011f, 8, 18}, {5, 0.5f, 20, 72}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.points << " " << c.feather);
        visualizer::RecordingRenderer r;
        std::vector<visualizer::Vertex> pts(static_cast<std::size_t>(std::max(c.points, 1)));
        for (std::size_t i = 0; i < pts.size(); ++i) {
            pts[i] = {0.1f * static_cast<float>(i), 0.5f, 0, 0, 1, 1, 1, 0.8f};
        }
        visualizer::drawThickWave(&r, pts.data(), c.points, 1.0f, 100.0f, 100.0f, c.feather);
        if (c.vertices == 0) {
            EXPECT_EQ(r.count("drawMesh("), 0);
            continue;
        }
        ASSERT_EQ(r.count("drawMesh("), 1);
        EXPECT_EQ(r.lastMesh.size(), c.vertices);
        EXPECT_EQ(r.lastMeshIndices.size(), c.indices);
        // Four vertices per point mark the feathered form, whose outer edge fades to alpha 0 while
        // the next vertex keeps the wave's 0.8.
        if (c.vertices == 2u * static_cast<std::size_t>(c.points) * 2) {
            EXPECT_EQ(r.lastMesh[0].a, 0.0f);
            EXPECT_EQ(r.lastMesh[1].a, 0.8f);
        }
    }
    // Coincident points: the normal is (0, 1).
    visualizer::RecordingRenderer r;
    const visualizer::Vertex same[2] = {{0.5f, 0.5f, 0, 0, 1, 1, 1, 1},
                                        {0.5f, 0.5f, 0, 0, 1, 1, 1, 1}};
    // Two equal points have no direction to derive a normal from. With the fixed fallback, a width
    // of 2 pixels on a height of 50 moves the first vertex by 0.04 to y = 0.54 and leaves x alone.
    visualizer::drawThickWave(&r, same, 2, 2.0f, 100.0f, 50.0f, 0.0f);
    EXPECT_FLOAT_EQ(r.lastMesh[0].y, 0.5f + 2.0f / 50.0f);
    EXPECT_FLOAT_EQ(r.lastMesh[0].x, 0.5f);
}

}  // namespace
