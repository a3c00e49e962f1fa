// A preset waits for the rehearsal of its draws before it shows, over the recording renderer
// made to rehearse (its rehearsals end ready when the test says): the preset on screen stays
// meanwhile, the one to come shows in the frame after its rehearsal ended ready, and one
// whose rehearsal never ends shows after the time limit, drawn frames or not. The first preset
// waits too, behind black frames, and what every preset draws with is rehearsed in its first
// frame; a transition takes the textures made for it ahead.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/recording_renderer.h"
#include "visualizer/engine/switch_rules.h"

namespace {

namespace fs = std::filesystem;
using visualizer::MilkDropEngine;

class RehearsalClock : public visualizer::SteadyClock {
public:
    int64_t nowNs() const override { return ns.load(); }
    std::atomic<int64_t> ns{1'000'000'000'000};
};

class RehearsingRenderer : public visualizer::RecordingRenderer {
public:
    bool rehearsesDraws() override { return true; }
    void beginRehearsal(float budgetMs) override {
        EXPECT_FALSE(rehearsing) << "rehearsals do not nest";
        EXPECT_GT(budgetMs, 0.0f);
        rehearsing = true;
        if (begun++ == 0) firstBudgetMs = budgetMs;
        lastBudgetMs = budgetMs;
        if (onBegin) onBegin(budgetMs);
    }
    bool endRehearsal() override {
        EXPECT_TRUE(rehearsing);
        rehearsing = false;
        return ready;
    }
    bool ready = true;  // what every rehearsal ends with
    bool rehearsing = false;
    int begun = 0;
    float firstBudgetMs = 0.0f;
    float lastBudgetMs = 0.0f;
    std::function<void(float)> onBegin;
};

struct RehearsalRig {
    vtest::TempDir root;
    fs::path folder = root.path() / "presets";
    RehearsingRenderer renderer;
    RehearsalClock clock;
    std::unique_ptr<MilkDropEngine> engine;

    RehearsalRig() {
        fs::create_directory(folder);
        for (const char* name : {"A", "B", "C"}) {
            std::ofstream(folder / (std::string(name) + ".milk"))
                << "zoom=1.01\nwarp_1=`shader_body\nwarp_2=`{\n"
                   "warp_3=`  ret = tex2D(sampler_main, uv).xyz;\nwarp_4=`}\n";
        }
        renderer.setRecording(false);
        engine =
            std::make_unique<MilkDropEngine>(MilkDropEngine::Config{&renderer, nullptr, &clock});
        EXPECT_TRUE(engine->init(64, 48));
        engine->setFixedTimestep(1.0 / 60.0);
        engine->switchSettings().setAutoAdvance(false);
        engine->switchSettings().setLookaheadEnabled(false);
        engine->setPresetDirectory(folder.string());
        engine->navigation().deck().setShuffleEnabled(false);
    }
    MilkDropEngine& e() { return *engine; }
    bool frame() {
        const bool activated = e().tryActivatePending();
        e().renderFrame();
        return activated;
    }
    [[nodiscard]] bool pendingBuilt() {
        return vtest::eventually([&] { return engineView(e()).pendingReady().load(); });
    }
    // Frames until the first preset shows.
    [[nodiscard]] bool firstShown() {
        e().startFirstPreset();
        bool shown = false;
        return vtest::stepUntil([&] { return shown; },
                                [&] {
                                    shown = frame();
                                    return true;
                                });
    }
    // The next preset asked for after the quiet period, its build started in a frame.
    [[nodiscard]] bool next() {
        clock.ns += 2 * visualizer::kQuietPeriodNs;
        e().navigation().next();
        frame();
        return pendingBuilt();
    }
};

TEST(PresetRehearsal, APresetShowsOnceItsDrawsAreReady) {
    RehearsalRig rig;
    rig.renderer.ready = false;
    // The first preset waits like any other, behind black frames, a rehearsal a frame.
    rig.e().startFirstPreset();
    EXPECT_FALSE(rig.frame());
    ASSERT_TRUE(rig.pendingBuilt());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(rig.frame());
    EXPECT_FALSE(engineView(rig.e()).hasActivePreset());
    EXPECT_GE(rig.renderer.begun, 5);
    EXPECT_EQ(rig.renderer.firstBudgetMs, visualizer::kRehearsalBudgetMs);
    rig.renderer.ready = true;
    bool shownFirst = false;
    for (int i = 0; i < 10 && !shownFirst; ++i) shownFirst = rig.frame();
    ASSERT_TRUE(shownFirst);
    EXPECT_EQ(rig.e().getActivePresetName(), "A");
    // What every preset draws with is rehearsed in the frame that showed it, on the render
    // context at once; not ready, in later frames with nothing to come.
    EXPECT_EQ(rig.renderer.lastBudgetMs, visualizer::kRehearseHere);
    rig.renderer.ready = false;
    const int begun = rig.renderer.begun;
    rig.frame();
    EXPECT_EQ(rig.renderer.begun, begun + 1);

    ASSERT_TRUE(rig.next());
    const int before = rig.renderer.begun;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(rig.frame());
    EXPECT_EQ(rig.e().getActivePresetName(), "A");
    EXPECT_GE(rig.renderer.begun, before + 5) << "a rehearsal a frame";
    // Ready: it shows a few frames later (once the textures of its transition are made too),
    // and the transition takes those.
    rig.renderer.ready = true;
    std::array<uint32_t, visualizer::RenderTargets::kSpareSlots> spares{};
    bool shown = false;
    for (int i = 0; i < 10 && !shown; ++i) {
        spares = rig.e().targets().spares();
        shown = rig.frame();
    }
    ASSERT_TRUE(shown);
    EXPECT_EQ(rig.e().getActivePresetName(), "B");
    ASSERT_TRUE(engineView(rig.e()).transitionActive());
    EXPECT_NE(spares[visualizer::RenderTargets::kSpareFrame], 0u);
    // (The frame it drew has swapped the outgoing pair.)
    EXPECT_EQ(std::minmax(engineView(rig.e()).transitionFrameTexture(),
                          engineView(rig.e()).transitionFeedbackTexture()),
              std::minmax(spares[visualizer::RenderTargets::kSpareFrame],
                          spares[visualizer::RenderTargets::kSpareFeedback]));
    EXPECT_EQ(engineView(rig.e()).transitionCompositeTexture(),
              spares[visualizer::RenderTargets::kSpareComposite]);
    EXPECT_EQ(rig.e().targets().spares()[visualizer::RenderTargets::kSpareFrame], 0u);
}

TEST(PresetRehearsal, ARehearsalThatNeverEndsHoldsThePresetBackForAWhileOnly) {
    RehearsalRig rig;
    ASSERT_TRUE(rig.firstShown());
    rig.renderer.ready = false;
    ASSERT_TRUE(rig.next());
    EXPECT_FALSE(rig.frame());
    rig.clock.ns += visualizer::kRehearsalLimitNs / 2;
    EXPECT_FALSE(rig.frame());
    EXPECT_FALSE(rig.frame());
    rig.clock.ns += visualizer::kRehearsalLimitNs / 2;
    EXPECT_TRUE(rig.frame()) << "the wait is over";
    EXPECT_EQ(rig.e().getActivePresetName(), "B");
}

// On a loaded machine the stage may not be done by the limit. The first preset then has
// nothing on screen to keep moving: what is left is built on the render context in the next
// frame, behind black, and the preset shows after it, its first picture no dearer than the
// frames after it. A later preset shows as before.
TEST(PresetRehearsal, AFirstPresetOutOfTimeIsBuiltBehindBlackNotInItsFirstPicture) {
    RehearsalRig rig;
    rig.renderer.ready = false;
    int hereWhileBlack = 0;
    int hereOnScreen = 0;
    rig.renderer.onBegin = [&](float budgetMs) {
        if (budgetMs != visualizer::kRehearseHere) return;
        ++(engineView(rig.e()).hasActivePreset() ? hereOnScreen : hereWhileBlack);
    };
    rig.e().startFirstPreset();
    EXPECT_FALSE(rig.frame());
    ASSERT_TRUE(rig.pendingBuilt());
    EXPECT_FALSE(rig.frame());
    rig.clock.ns += visualizer::kRehearsalLimitNs - 1;
    EXPECT_FALSE(rig.frame());
    EXPECT_EQ(hereWhileBlack, 0) << "within the limit the stage builds it";
    rig.clock.ns += 1;
    EXPECT_FALSE(rig.e().tryActivatePending()) << "shown after the frame that builds the rest";
    EXPECT_EQ(hereWhileBlack, 0);
    rig.e().renderFrame();
    EXPECT_EQ(hereWhileBlack, 1);
    EXPECT_TRUE(rig.e().tryActivatePending());
    EXPECT_EQ(rig.e().getActivePresetName(), "A");

    rig.e().renderFrame();
    ASSERT_TRUE(rig.next());
    const int onScreen = hereOnScreen;
    EXPECT_FALSE(rig.e().tryActivatePending());
    rig.clock.ns += visualizer::kRehearsalLimitNs;
    EXPECT_TRUE(rig.e().tryActivatePending());
    EXPECT_EQ(rig.e().getActivePresetName(), "B");
    EXPECT_EQ(hereOnScreen, onScreen) << "a preset on screen stalls the same either way";
    EXPECT_EQ(hereWhileBlack, 1);

    // A host that draws nothing meanwhile sees the first preset shown at its next call.
    RehearsalRig polling;
    polling.renderer.ready = false;
    polling.e().startFirstPreset();
    EXPECT_FALSE(polling.e().tryActivatePending());
    ASSERT_TRUE(polling.pendingBuilt());
    EXPECT_FALSE(polling.e().tryActivatePending());
    polling.clock.ns += visualizer::kRehearsalLimitNs;
    EXPECT_FALSE(polling.e().tryActivatePending());
    EXPECT_TRUE(polling.e().tryActivatePending());
    EXPECT_EQ(polling.e().getActivePresetName(), "A");
}

// The wait runs on the clock, not in rehearsal frames: a host that asks for a preset and then
// only asks for it to be activated, drawing nothing, sees it shown after the limit.
TEST(PresetRehearsal, AHostThatDrawsNothingSeesThePresetShownAfterTheLimit) {
    RehearsalRig rig;
    ASSERT_TRUE(rig.firstShown());
    rig.renderer.ready = false;
    rig.clock.ns += 2 * visualizer::kQuietPeriodNs;
    rig.e().navigation().next();
    EXPECT_FALSE(rig.e().tryActivatePending());
    ASSERT_TRUE(rig.pendingBuilt());
    const int rehearsals = rig.renderer.begun;
    EXPECT_FALSE(rig.e().tryActivatePending());
    rig.clock.ns += visualizer::kRehearsalLimitNs - 1;
    EXPECT_FALSE(rig.e().tryActivatePending());
    rig.clock.ns += 1;
    EXPECT_TRUE(rig.e().tryActivatePending());
    EXPECT_EQ(rig.e().getActivePresetName(), "B");
    EXPECT_EQ(rig.renderer.begun, rehearsals) << "no frame, no rehearsal";
}

TEST(PresetRehearsal, OffThePresetShowsAsSoonAsItIsBuilt) {
    RehearsalRig rig;
    engineView(rig.e()).rehearseBeforeShowing() = false;
    rig.renderer.ready = false;
    ASSERT_TRUE(rig.firstShown());
    ASSERT_TRUE(rig.next());
    EXPECT_TRUE(rig.frame());
    EXPECT_EQ(rig.e().getActivePresetName(), "B");
    EXPECT_EQ(rig.renderer.begun, 0);
}

}  // namespace
