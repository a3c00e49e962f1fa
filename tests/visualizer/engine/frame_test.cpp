// Whole frames over the recording renderer: the operation sequences of the frame pipeline
// as golden files, the clock, and frames that allocate nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "tests/support/alloc_counter.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/frame_rig.h"
#include "tests/visualizer/engine/recording_log.h"
#include "visualizer/engine/viz_clock.h"
#include "visualizer/expr/memory_buffer.h"

namespace {

using presettest::expectGolden;
using presettest::FrameRig;
using presettest::ScopedEnv;

// The zoom expression reads the clock and the per_pixel line gives the state a vertex context, so
// one preset drives both kinds of equations. The golden output repeats only because FrameRig fixes
// the time step.
constexpr const char* kFullPreset =
    "zoom=1.02\nrot=0.01\nwarp=0.5\nnmotionvectorsx=8\nnmotionvectorsy=6\nmv_a=0.5\n"
    "bdarkencenter=1\nfshader=0\nnmeshx=16\nnmeshy=12\n"
    "per_frame_1=q1 = bass; zoom = zoom + 0.01 * sin(time);\n"
    "per_pixel_1=rot = rot + 0.02 * rad;\n";

// The fixed clock is (frame count + 1) times the step. Frames without a preset leave the count at
// 0, so after two of them the time is still 1/60 and not 2/60.
TEST(FramePipeline, NoPresetDrawsBlackAndKeepsTheFrameCount) {
    FrameRig rig;
    expectGolden("no_preset", rig.frame());
    rig.frame();
    EXPECT_EQ(engineView(rig.engine).frameCount(), 0u);
    // The fixed-step clock runs before the first preset.
    EXPECT_EQ(rig.engine.getTime(), 1.0f / 60.0f);
}

TEST(FramePipeline, FullPresetFrames) {
    FrameRig rig;
    rig.load(kFullPreset);
    // load() replaces the whole state, so the shader ids must be stored after it. They make the
    // frame draw with the preset's own warp and composite instead of the renderer's built-in ones.
    engineView(rig.engine).current().warpShaderId =
        rig.renderer.compileShader("warp", "", rig.renderer.language);
    engineView(rig.engine).current().compShaderId =
        rig.renderer.compileShader("comp", "", rig.renderer.language);
    std::vector<std::string> lines = rig.frame();
    const std::vector<std::string> second = rig.frame();
    lines.push_back("--- second frame");
    lines.insert(lines.end(), second.begin(), second.end());
    expectGolden("full_preset", lines);
    EXPECT_EQ(engineView(rig.engine).frameCount(), 2u);
}

TEST(FramePipeline, BuiltInShadersAndHueShadedQuad) {
    FrameRig rig;
    rig.load("fshader=1\nnmotionvectorsx=0\n");
    expectGolden("builtin_hue", rig.frame());
    // The hue quad: six vertices, every channel within [0.5, 1], each corner's brightest 1.
    const auto& quad = rig.renderer.lastMesh;
    ASSERT_EQ(quad.size(), 6u);
    // A corner's channels are 0.5 + 0.5 * raw / max(raw), as passes_test.cpp spells out. The
    // brightest channel divides by itself and gives exactly 1, so it needs no tolerance.
    for (const visualizer::Vertex& v : quad) {
        EXPECT_GE(std::min({v.r, v.g, v.b}), 0.5f);
        EXPECT_EQ(std::max({v.r, v.g, v.b}), 1.0f);
    }
}

TEST(FramePipeline, TransitionFrameAndItsEnd) {
    FrameRig rig;
    rig.load(kFullPreset);
    rig.frame();
    // At 1/60 s a frame, progress is 0.0167 / 0.025 = 0.67 after the first frame and past the end,
    // 0.033 / 0.025, after the second.
    rig.engine.beginTransition(0.025f);  // ends in the second frame
    presettest::FrameRig* r = &rig;
    // beginTransition() has to come first, as it takes the running preset as the outgoing state.
    // The incoming one is then built in load()'s order: text, size, mesh, expression contexts.
    engineView(r->engine).current() = visualizer::PresetState{};
    visualizer::PresetParser::parseString("zoom=0.98\nnmotionvectorsx=0\n",
                                          engineView(r->engine).current().preset);
    engineView(r->engine).current().builtWidth = 64;
    engineView(r->engine).current().builtHeight = 48;
    engineView(r->engine).mesh().build(engineView(r->engine).current());
    r->engine.setupExpressionContexts(engineView(r->engine).current());
    // The id is read while the transition is alive, because the engine reports 0 once it ends and
    // the last check still has to ask whether this texture is gone.
    const uint32_t composite = engineView(rig.engine).transitionCompositeTexture();
    expectGolden("transition", rig.frame());
    EXPECT_TRUE(engineView(rig.engine).transitionActive());
    rig.frame();
    // The second frame reaches progress 1: the outgoing state's textures are queued, and the
    // next frame releases them after one GPU wait.
    EXPECT_FALSE(engineView(rig.engine).transitionActive());
    EXPECT_EQ(engineView(rig.engine).transitionCompositeTexture(), 0u);
    EXPECT_FALSE(engineView(rig.engine).outgoing().frameContext);
    const int waits = rig.renderer.gpuWaits;
    rig.frame();
    EXPECT_EQ(rig.renderer.gpuWaits, waits + 1);
    EXPECT_FALSE(rig.renderer.textureExists(composite));
}

// The tint pass needs a non-zero intensity and a palette at once. The three frames walk through
// that gate, and a pass drawn too early would show in its section of the golden file.
TEST(FramePipeline, TintGate) {
    FrameRig rig;
    rig.load("nmotionvectorsx=0\n");
    // Intensity 0: no pass at all.
    std::vector<std::string> lines = rig.frame();
    rig.engine.tint().setIntensity(1.0f);
    lines.push_back("--- intensity 1, no palette");
    const std::vector<std::string> idle = rig.frame();
    lines.insert(lines.end(), idle.begin(), idle.end());
    const float palette[6] = {1, 0, 0, 0, 0, 1};
    rig.engine.tint().setAlbumPalette(palette, 2);
    lines.push_back("--- with a palette");
    const std::vector<std::string> active = rig.frame();
    lines.insert(lines.end(), active.begin(), active.end());
    expectGolden("tint_gate", lines);
    ASSERT_EQ(rig.renderer.lastBlock.size(), 80u);
}

// The tint is drawn directly and not through renderFrame(), so nothing eases the intensity and the
// second message reports 0.00. Four draws give two lines: one for the first idle draw, one for the
// first draw with a palette.
TEST(FramePipeline, TintMessagesAreWrittenOnce) {
    visualizer::RecordingRenderer renderer;
    presettest::RecordingLog log;
    visualizer::MilkDropEngine engine({&renderer, &log});
    ASSERT_TRUE(engine.init(32, 32));
    engine.tint().draw(*engine.renderer(), engine.targets().frame());
    engine.tint().draw(*engine.renderer(), engine.targets().frame());
    const float palette[3] = {1, 1, 1};
    engine.tint().setAlbumPalette(palette, 1);
    engine.tint().draw(*engine.renderer(), engine.targets().frame());
    engine.tint().draw(*engine.renderer(), engine.targets().frame());
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0],
              "W tint: no album palette yet, Palette Tint idle (the host has not pushed album art "
              "colours)");
    // rfind(text, 0) can match only at position 0, so this checks how the line starts and leaves
    // its tail free.
    EXPECT_EQ(log.lines[1].rfind("I tint: active, intensity=0.00 (ramping from 0.00) album Lab "
                                 "mean=(100.0 0.0 0.0) chroma=0.0",
                                 0),
              0u)
        << log.lines[1];
}

TEST(FramePipeline, MotionVectorSwitches) {
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
    };
    const Case cases[] = {
        {"disable_motion_vectors", "MILKDROP_DISABLE_MOTION_VECTORS", "1"},
        {"motion_vectors_after_frame", "MILKDROP_DISABLE_MOTION_VECTORS_AFTER_FRAME", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable is set before the rig is built. Locals are destroyed in reverse order, so
        // the rig is gone before the old environment returns.
        ScopedEnv env(c.variable, c.value);
        FrameRig rig;
        rig.load(kFullPreset);
        std::vector<std::string> lines = rig.frame();
        lines.push_back("--- second frame");
        const std::vector<std::string> second = rig.frame();
        lines.insert(lines.end(), second.begin(), second.end());
        expectGolden(c.name, lines);
    }
    // "0" as the disabling switch's value means off.
    ScopedEnv off("MILKDROP_DISABLE_MOTION_VECTORS", "0");
    FrameRig rig;
    rig.load(kFullPreset);
    const std::vector<std::string> lines = rig.frame();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("drawLines(", 0) == 0; }),
              1);
}

TEST(FramePipeline, FixedAndRealTimeClocks) {
    FrameRig rig;
    rig.load("nmotionvectorsx=0\n");
    for (uint32_t n = 0; n < 5; ++n) {
        rig.engine.renderFrame();
        EXPECT_EQ(engineView(rig.engine).fps(), 60.0f);
        EXPECT_EQ(rig.engine.getTime(), static_cast<float>(n + 1) / 60.0f);
    }
    // The fixed clock multiplies the frame number by the current step and keeps no sum. After the
    // change the sixth frame reads 6 / 30 = 0.2, where adding up the steps would give 5/60 + 1/30
    // = 0.117.
    rig.engine.setFixedTimestep(1.0 / 30.0);
    rig.engine.renderFrame();
    EXPECT_EQ(engineView(rig.engine).fps(), 30.0f);
    EXPECT_EQ(rig.engine.getTime(), static_cast<float>(6.0 * (1.0 / 30.0)));
    // Real time: a stall of two seconds moves the clock but not the frame rate or the tint.
    rig.engine.setFixedTimestep(0.0);
    rig.engine.tint().setIntensity(1.0f);
    // Moving the last frame's clock back two seconds imitates a stall without sleeping. The test's
    // own run time comes on top, so the check of the elapsed time is a lower bound.
    engineView(rig.engine).lastFrameClock() = visualizer::currentTimeSec() - 2.0;
    const double before = engineView(rig.engine).inputs().engineTime;
    const float fps = engineView(rig.engine).fps();
    rig.engine.renderFrame();
    EXPECT_GE(engineView(rig.engine).inputs().engineTime - before, 2.0);
    EXPECT_EQ(engineView(rig.engine).fps(), fps);
    // The target is 1, yet the current intensity stays at 0, because the easing skips a gap of two
    // seconds.
    EXPECT_EQ(engineView(rig.engine).tintIntensityCurrent(), 0.0f);
}

TEST(FramePipeline, ResetForTestResetsEveryClock) {
    FrameRig rig;
    rig.load("nmotionvectorsx=0\n");
    // The frames move the count and the time off zero; without them a reset that did nothing could
    // pass.
    for (int i = 0; i < 3; ++i) rig.frame();
    rig.engine.resetForTest(0);
    EXPECT_EQ(engineView(rig.engine).frameCount(), 0u);
    EXPECT_EQ(rig.engine.getTime(), 0.0f);
    EXPECT_EQ(engineView(rig.engine).lastFrameClock(), 0.0);
    EXPECT_EQ(engineView(rig.engine).presetElapsed(), 0.0f);
    EXPECT_EQ(engineView(rig.engine).audioReportSeconds(), 0.0f);
}

// The reset replaces the preset's memory: the shapes and waves start again from their init
// code on the new memory (a shape that kept the old contexts wrote through freed memory and
// went on counting from before the reset).
TEST(FramePipeline, ResetForTestRestartsTheCustomElementsOnFreshMemory) {
    FrameRig rig;
    rig.load(
        "shapecode_0_enabled=1\nshape_0_init1=n = 10;\n"
        "shape_0_per_frame1=n = n + 1; gmegabuf(2) = n;\n"
        "wavecode_0_enabled=1\nwave_0_init1=m = 20;\nwave_0_per_frame1=m = m + 1;\n");
    // load() does not call these two, so the test sets up the shapes and waves itself once the
    // preset is in place.
    engineView(rig.engine).setupShapeContexts();
    engineView(rig.engine).setupWaveContexts();
    // The variables are looked up anew at each call, because the reset rebuilds the contexts and a
    // pointer kept from before it would be stale.
    const auto counters = [&rig] {
        return std::pair{*engineView(rig.engine).shapes()[0].context->bindVariable("n"),
                         *engineView(rig.engine).waves()[0].frameContext->bindVariable("m")};
    };
    for (int i = 0; i < 3; ++i) rig.frame();
    EXPECT_EQ(counters(), std::pair(13.0, 23.0));
    rig.engine.resetForTest(0);
    rig.frame();
    // Three frames took the counters from 10 and 20 to 13 and 23. One frame after the reset gives
    // 10 + 1 and 20 + 1; contexts that had survived would read 14 and 24.
    EXPECT_EQ(counters(), std::pair(11.0, 21.0));
    EXPECT_EQ(*xev_memory_allocate(engineView(rig.engine).current().globalMemory.get(), 2), 11.0);
}

TEST(FramePipeline, SteadyFramesAllocateNothing) {
    auto analyzer = std::make_unique<visualizer::AvTxAudioAnalyzer>();
    auto owned = std::make_unique<visualizer::RecordingRenderer>();
    // The engine takes ownership of the renderer, so this raw pointer is valid only while the
    // engine lives.
    visualizer::RecordingRenderer* renderer = owned.get();
    visualizer::MilkDropEngine engine(std::move(analyzer), std::move(owned),
                                      visualizer::TranslatorMode::SyntaxTree);
    ASSERT_TRUE(engine.init(64, 48));
    engine.setFixedTimestep(1.0 / 60.0);
    engine.resetForTest(0);
    visualizer::PresetParser::parseString(kFullPreset, engineView(engine).current().preset);
    engineView(engine).current().builtWidth = 64;
    engineView(engine).current().builtHeight = 48;
    engineView(engine).mesh().fitPreset(engineView(engine).current().preset);
    engineView(engine).mesh().build(engineView(engine).current());
    engine.setupExpressionContexts(engineView(engine).current());
    engineView(engine).current().compShaderId =
        renderer->compileShader("comp", "", renderer->language);
    engineView(engine).hasActivePreset() = true;
    engine.tint().setIntensity(1.0f);
    const float palette[3] = {0.2f, 0.4f, 0.8f};
    engine.tint().setAlbumPalette(palette, 1);
    engine.tint().setPresetPalette(palette, 1);
    engine.audioInputs().setDelayMs(0.0f, 44100);
    std::vector<float> audio(1470, 0.1f);
    // Recording appends to the call log and would itself allocate, so it is off while allocations
    // are counted.
    renderer->setRecording(false);
    // The first frames may grow buffers to their working size, so they run uncounted.
    for (int i = 0; i < 3; ++i) {
        engine.audioInputs().push(audio.data(), audio.size());
        engine.renderFrame();
    }
    for (int i = 0; i < 5; ++i) {
        engine.audioInputs().push(audio.data(), audio.size());
        // The scope opens after the push, so only allocations made by renderFrame() count.
        vtest::AllocationScope scope;
        engine.renderFrame();
        EXPECT_EQ(scope.count(), 0u) << "frame " << i;
    }
    renderer->setRecording(true);
}

}  // namespace
