// Preset changes on llvmpipe: a preset whose draws were rehearsed draws its first frame, the
// transition's included, without the driver building code on the render thread; so does the
// first preset of all, rehearsed behind black frames. The two
// presets are made to differ where a rehearsal could miss the real draw's state: the one on
// screen samples more textures in its warp than the one to come (a stage declares a slot per
// sampler, and a slot's state is part of what the driver compiles for), and its last
// element is an additive shape, whose blending the elements leave set for what follows.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/gl/driver_compiles.h"
#include "tests/visualizer/gl/engine_scene.h"
#include "visualizer/engine/switch_rules.h"
#include "visualizer/gl/gl_renderer.h"

namespace vtest {
namespace {

namespace fs = std::filesystem;

// Frozen unless the test moves it: a loaded machine never makes a rehearsal run out of time.
class SwitchClock : public visualizer::SteadyClock {
public:
    int64_t nowNs() const override { return ns.load(); }
    std::atomic<int64_t> ns{1'000'000'000'000};
};

constexpr const char* kRich =
    "[preset00]\nzoom=1.01\nrot=0.01\nfdecay=0.97\nfwavealpha=0\nob_size=0\nib_size=0\n"
    "nmotionvectorsx=0\n"
    "shapecode_0_enabled=1\nshapecode_0_sides=6\nshapecode_0_rad=0.2\nshapecode_0_additive=1\n"
    "shapecode_0_r=1\nshapecode_0_g=0.5\nshapecode_0_b=0.2\nshapecode_0_a=0.6\n"
    "shapecode_0_border_a=0\n"
    "warp_1=`shader_body\nwarp_2=`{\n"
    "warp_3=`  float3 noise = tex2D(sampler_noise_lq, uv * 2.0).xyz;\n"
    "warp_4=`  ret = tex2D(sampler_main, uv).xyz * 0.96 + (GetBlur1(uv) + noise) * 0.02;\n"
    "warp_5=`}\n"
    "comp_1=`shader_body\ncomp_2=`{\n"
    "comp_3=`  ret = tex2D(sampler_main, uv).xyz + GetBlur1(uv) * 0.2;\n"
    "comp_4=`}\n";

constexpr const char* kPlain =
    "[preset00]\nzoom=0.99\nrot=-0.01\nfdecay=0.96\nfwavealpha=0\nob_size=0\nib_size=0\n"
    "nmotionvectorsx=0\n"
    "warp_1=`shader_body\nwarp_2=`{\n"
    "warp_3=`  ret = tex2D(sampler_main, uv + float2(0.0, 0.002)).xyz * 0.97;\n"
    "warp_4=`}\n"
    "comp_1=`shader_body\ncomp_2=`{\n"
    "comp_3=`  ret = tex2D(sampler_main, uv).xyz * (0.8 + 0.2 * tex2D(sampler_noise_lq, uv).x);\n"
    "comp_4=`}\n";

class GlSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        if (!renderer.initDevice()) GTEST_SKIP() << "no surfaceless EGL with OpenGL 4.5 core";
        fs::create_directories(folder);
        std::ofstream(folder / "A Rich.milk") << kRich;
        std::ofstream(folder / "B Plain.milk") << kPlain;
        engine = std::make_unique<visualizer::MilkDropEngine>(
            visualizer::MilkDropEngine::Config{&borrowed, nullptr, &clock});
        ASSERT_TRUE(engine->init(320, 240));
        engine->setFixedTimestep(1.0 / 60.0);
        engine->switchSettings().setAutoAdvance(false);
        engine->switchSettings().setLookaheadEnabled(false);  // the pick comes unannounced
        engine->switchSettings().setTransitionsEnabled(true);
        engineView(*engine).rehearseBeforeShowing() = true;
        engine->setPresetDirectory(folder.string());
        engine->navigation().deck().setShuffleEnabled(false);
        ASSERT_EQ(engine->navigation().deck().presetCount(), 2);
    }
    void TearDown() override { engine.reset(); }

    // One frame; true when it showed a preset it had waited for.
    bool frame() {
        const bool shown = engine->tryActivatePending();
        engine->renderFrame();
        return shown;
    }
    // Asks for the deck's entry and runs frames until it shows; the modules the driver
    // built on this thread in the frame that showed it.
    [[nodiscard]] bool show(int32_t index, int64_t& builtInFirstFrame) {
        clock.ns += 2 * visualizer::kQuietPeriodNs;
        if (!engine->navigation().requestIndex(index)) return false;
        int64_t before = 0;
        bool shown = false;
        const bool done = stepUntil([&] { return shown; },
                                    [&] {
                                        before = driver_compiles::onThisThread();
                                        shown = frame();
                                        return true;
                                    },
                                    std::chrono::minutes(10));
        builtInFirstFrame = driver_compiles::onThisThread() - before;
        return done;
    }

    TempDir root;
    fs::path folder = root.path() / "presets";
    visualizer::gl::GlRenderer renderer;
    BorrowedRenderer borrowed{renderer};
    SwitchClock clock;
    std::unique_ptr<visualizer::MilkDropEngine> engine;
};

TEST_F(GlSwitch, ARehearsedPresetBuildsNoCodeOnTheRenderThreadInItsFirstFrame) {
    int64_t built = 0;
    ASSERT_TRUE(show(0, built));
    if (!driver_compiles::counting())
        GTEST_SKIP() << "the driver builds no code through LLVM's C API";
    EXPECT_EQ(built, 0) << "the first preset, rehearsed behind black frames like any other";
    for (int i = 0; i < 30; ++i) frame();

    ASSERT_TRUE(show(1, built));
    EXPECT_EQ(engine->getActivePresetName(), "B Plain");
    ASSERT_TRUE(engineView(*engine).transitionActive());
    EXPECT_EQ(built, 0) << "the first frame of the transition into a rehearsed preset";

    // And back, while the transition still runs: the outgoing preset of that frame is the
    // one that came in, its composite drawn into a texture of the transition's own.
    for (int i = 0; i < 5; ++i) frame();
    ASSERT_TRUE(show(0, built));
    EXPECT_EQ(engine->getActivePresetName(), "A Rich");
    EXPECT_EQ(built, 0) << "the first frame of the transition back";
}

// The look-ahead's preset, its rehearsal slower than the rehearsal's time limit (the stage's
// background thread on a loaded machine; here a clock that runs a limit a frame). Nothing
// waits for that rehearsal, so it is not cut short: the preset coming by the deck's next
// still builds no code in its first frame.
TEST_F(GlSwitch, ALookAheadRehearsalSlowerThanTheLimitStillCoversTheFirstFrame) {
    engine->switchSettings().setLookaheadEnabled(true);
    int64_t built = 0;
    ASSERT_TRUE(show(0, built));
    if (!driver_compiles::counting())
        GTEST_SKIP() << "the driver builds no code through LLVM's C API";
    auto& next = engineView(*engine).lookahead()[0];
    ASSERT_TRUE(stepUntil([&] { return next.ready.load() && next.state.drawsRehearsed; },
                          [&] {
                              clock.ns += visualizer::kRehearsalLimitNs;
                              frame();
                              return true;
                          },
                          std::chrono::minutes(10)));
    ASSERT_EQ(next.state.preset.name, "B Plain");

    clock.ns += 2 * visualizer::kQuietPeriodNs;
    engine->navigation().next();
    int64_t before = 0;
    bool shown = false;
    ASSERT_TRUE(stepUntil([&] { return shown; },
                          [&] {
                              before = driver_compiles::onThisThread();
                              shown = frame();
                              return true;
                          },
                          std::chrono::minutes(10)));
    built = driver_compiles::onThisThread() - before;
    EXPECT_EQ(engine->getActivePresetName(), "B Plain");
    EXPECT_EQ(built, 0) << "the first frame of a preset the look-ahead rehearsed";
}

// The first preset of all, its rehearsal slower than the limit (a clock that runs a limit a
// frame, as the stage's background thread runs on a loaded machine): what the stage has not
// built by then is built behind black, and its first frame builds no code either.
TEST_F(GlSwitch, AFirstPresetWhoseRehearsalRunsOutOfTimeBuildsNoCodeInItsFirstFrame) {
    ASSERT_TRUE(engine->navigation().requestIndex(0));
    int64_t before = 0;
    bool shown = false;
    ASSERT_TRUE(stepUntil([&] { return shown; },
                          [&] {
                              clock.ns += visualizer::kRehearsalLimitNs;
                              before = driver_compiles::onThisThread();
                              shown = frame();
                              return true;
                          },
                          std::chrono::minutes(10)));
    const int64_t built = driver_compiles::onThisThread() - before;
    if (!driver_compiles::counting())
        GTEST_SKIP() << "the driver builds no code through LLVM's C API";
    EXPECT_EQ(engine->getActivePresetName(), "A Rich");
    EXPECT_EQ(built, 0) << "the first frame of a first preset whose rehearsal ran out of time";
}

// Two presets on the built-in warp, drawn per pixel from planes of their meshes: one mesh
// makes the planes' width a power of two, the other not, which the driver compiles for as
// for any texture of another shape. The second preset's first frame builds nothing.
TEST_F(GlSwitch, APresetWhoseMeshMakesOtherGridPlanesIsRehearsedForThem) {
    std::ofstream(folder / "C Default.milk")
        << "[preset00]\nzoom=1.02\nrot=0.02\nwarp=0.3\nfdecay=0.97\nob_size=0\nib_size=0\n";
    std::ofstream(folder / "D Coarse.milk")
        << "[preset00]\nzoom=0.98\nrot=-0.02\nwarp=0.3\nfdecay=0.96\nob_size=0\nib_size=0\n"
           "nMeshX=32\nnMeshY=24\n";
    engine->setPresetDirectory(folder.string());
    ASSERT_EQ(engine->navigation().deck().presetCount(), 4);
    int64_t built = 0;
    ASSERT_TRUE(show(2, built));
    if (!driver_compiles::counting())
        GTEST_SKIP() << "the driver builds no code through LLVM's C API";
    ASSERT_EQ(engine->getActivePresetName(), "C Default");
    for (int i = 0; i < 30; ++i) frame();

    ASSERT_TRUE(show(3, built));
    EXPECT_EQ(engine->getActivePresetName(), "D Coarse");
    EXPECT_GT(renderer.gridDraws(), 0u) << "drawn per pixel";
    EXPECT_EQ(built, 0) << "the first frame of a preset whose grid planes differ in shape";
}

// The blur levels are the engine's own: they are rehearsed while the preset on screen stays,
// though it reads none of them, so that a preset coming later whose warp reads level 2 or 3
// (GetBlur2, GetBlur3) does not wait for them behind the stage's other work, nor show without
// them when its wait runs out. Drawn for real afterwards, as a frame draws them, they are in
// states the render context is ready for.
TEST_F(GlSwitch, TheBlurLevelsAreRehearsedWhileThePresetOnScreenStays) {
    int64_t built = 0;
    ASSERT_TRUE(show(1, built));
    ASSERT_EQ(engine->getActivePresetName(), "B Plain");
    if (!driver_compiles::counting())
        GTEST_SKIP() << "the driver builds no code through LLVM's C API";
    ASSERT_TRUE(stepUntil([&] { return engineView(*engine).elementDrawsReady(); },
                          [&] {
                              frame();
                              return true;
                          },
                          std::chrono::minutes(10)));
    const uint64_t fresh = renderer.freshDraws();
    const int64_t before = driver_compiles::onThisThread();
    renderer.beginFrame();
    const uint32_t horizontal[3] = {renderer.getBlur1HShader(), renderer.getBlur2HShader(),
                                    renderer.getBlur3HShader()};
    const uint32_t vertical[3] = {renderer.getBlur1VShader(), renderer.getBlur2VShader(),
                                  renderer.getBlur3VShader()};
    const float params[4] = {0.01f, 0.01f, 1.0f, 0.0f};
    uint32_t source = engine->targets().feedback();
    for (std::size_t level = 0; level < 3; ++level) {
        for (const auto& [shader, target] :
             {std::pair{horizontal[level], engine->targets().blurTemp()[level]},
              std::pair{vertical[level], engine->targets().blur()[level]}}) {
            renderer.setRenderTarget(target);
            renderer.setUniformBlock(0, "blurParams", params, sizeof params);
            renderer.setUniformTexture(0, "texSrc", source, 0,
                                       visualizer::TextureAddressMode::Clamp);
            renderer.drawFullscreenQuad(shader);
            source = target;
        }
    }
    renderer.setRenderTarget(0);
    renderer.endFrame();
    EXPECT_EQ(renderer.freshDraws(), fresh) << "blur passes in states not drawn before";
    EXPECT_EQ(driver_compiles::onThisThread() - before, 0);
}

}  // namespace
}  // namespace vtest
