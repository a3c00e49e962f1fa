// Preset switching over real preset folders, the recording renderer and a clock the test
// moves by hand: the first activation, transitions, the quiet period, automatic advance,
// background compiles superseded and reaped, look-ahead hits, and the failure paths. The
// compile and look-ahead threads are real; every wait is for a condition.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/frame_rig.h"
#include "tests/visualizer/engine/log_capture.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/recording_renderer.h"
#include "visualizer/engine/switch_rules.h"
#include "visualizer/expr/compile_bounds.h"
#include "visualizer/expr/context.h"

namespace {

namespace fs = std::filesystem;
using visualizer::MilkDropEngine;
using NavKind = visualizer::PresetNavigation::Kind;

class ManualClock : public visualizer::SteadyClock {
public:
    int64_t nowNs() const override {
        // The compile bounds read the clock while a preset's equations compile.
        if (duringCompile && xev::compileBoundsInForce() != nullptr) duringCompile();
        return ns.load();
    }
    void advanceMs(double ms) { ns.fetch_add(static_cast<int64_t>(ms * 1e6)); }
    std::atomic<int64_t> ns{1'000'000'000'000};
    // Set before the compile starts, never while one runs.
    std::function<void()> duringCompile;
};

// Build lines come from the compile threads too.
class SharedLog : public visualizer::VizLogObserver {
public:
    void onVizLog(int level, const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back((level == 3 ? "E " : level == 2 ? "W " : "I ") + line);
    }
    std::vector<std::string> startingWith(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string presetText(int i) {
    return "zoom=1.0" + std::to_string(i) + "\nper_frame_1=q1 = " + std::to_string(i) +
           ";\nwavecode_0_enabled=1\nwave_0_per_frame1=r = q1;\n"
           "shapecode_0_enabled=1\nshape_0_per_frame1=x = 0.5;\n"
           "warp_1=`shader_body\nwarp_2=`{\nwarp_3=`  ret = tex2D(sampler_main, uv).xyz;\n"
           "warp_4=`}\n";
}

void writePreset(const fs::path& file, int i) {
    std::ofstream out(file);
    out << presetText(i);
    ASSERT_TRUE(out.good());
}

// An engine over the recording renderer on a folder of presets A, B, C, ... (sorted mode),
// automatic advance off, 1/60 s frames.
struct SwitchRig {
    vtest::TempDir root;
    fs::path folder = root.path() / "presets";
    visualizer::RecordingRenderer renderer;
    SharedLog log;
    ManualClock clock;
    std::unique_ptr<MilkDropEngine> engine;

    explicit SwitchRig(int count = 5) {
        fs::create_directory(folder);
        for (int i = 0; i < count; ++i) {
            writePreset(folder / (std::string(1, static_cast<char>('A' + i)) + ".milk"), i);
        }
        renderer.setRecording(false);
        engine = std::make_unique<MilkDropEngine>(MilkDropEngine::Config{&renderer, &log, &clock});
        EXPECT_TRUE(engine->init(64, 48));
        engine->setFixedTimestep(1.0 / 60.0);
        engine->switchSettings().setAutoAdvance(false);
        engine->setPresetDirectory(folder.string());
        engine->navigation().deck().setShuffleEnabled(false);
    }
    ~SwitchRig() {
        engine.reset();
        // Everything the engine made is given back, each id once.
        std::set<uint32_t> once(renderer.destroyedShaders.begin(), renderer.destroyedShaders.end());
        EXPECT_EQ(once.size(), renderer.destroyedShaders.size()) << "a shader destroyed twice";
    }
    MilkDropEngine& e() { return *engine; }

    // One host frame.
    bool frame() {
        const bool activated = e().tryActivatePending();
        e().renderFrame();
        return activated;
    }
    // Frames until a preset is activated.
    [[nodiscard]] bool frameUntilActivated() {
        bool activated = false;
        return vtest::stepUntil([&] { return activated; },
                                [&] {
                                    activated = frame();
                                    return true;
                                });
    }
    [[nodiscard]] bool lookaheadReady(int entry) {
        return vtest::eventually([&] {
            return engineView(e()).lookahead()[static_cast<std::size_t>(entry)].ready.load();
        });
    }
    std::string shown() { return e().getActivePresetName(); }
};

TEST(PresetSwitching, FirstActivationShowsAtOnceTheNextOneBlends) {
    SwitchRig rig;
    rig.e().switchSettings().setLookaheadEnabled(false);
    std::vector<std::string> notified;
    rig.e().setPresetChangedCallback([&](const std::string& name) { notified.push_back(name); });
    rig.e().startFirstPreset();
    ASSERT_TRUE(rig.frameUntilActivated());
    EXPECT_EQ(rig.shown(), "A");
    EXPECT_FALSE(engineView(rig.e()).transitionActive())
        << "the first activation never transitions";
    ASSERT_NE(engineView(rig.e()).current().warpShaderId, 0u);
    // Activation builds the custom element contexts of the preset on screen.
    EXPECT_TRUE(engineView(rig.e()).waves()[0].frameContext);
    EXPECT_TRUE(engineView(rig.e()).shapes()[0].context ||
                engineView(rig.e()).shapes()[0].aotFrame ||
                engineView(rig.e()).shapes()[0].frameCode >= 0);
    EXPECT_EQ(rig.log.startingWith("I Activated 'A' (warp=1 comp=0").size(), 1u);
    EXPECT_EQ(rig.log
                  .startingWith("I [MilkDrop] Preset directory: " + rig.folder.string() +
                                " (5 presets found)")
                  .size(),
              1u);

    rig.frame();
    rig.frame();
    const uint32_t oldWarp = engineView(rig.e()).current().warpShaderId;
    rig.e().navigation().next();
    ASSERT_TRUE(rig.frameUntilActivated());
    EXPECT_EQ(rig.shown(), "B");
    EXPECT_TRUE(engineView(rig.e()).transitionActive());
    EXPECT_EQ(engineView(rig.e()).outgoing().preset.name, "A");
    EXPECT_EQ(engineView(rig.e()).outgoing().warpShaderId, oldWarp)
        << "A still draws while it fades";
    EXPECT_NE(engineView(rig.e()).current().warpShaderId, oldWarp);
    EXPECT_EQ(notified, (std::vector<std::string>{"A", "B"}));

    // A switch while the transition runs starts a new one from the picture on screen; the
    // older outgoing preset and the replaced transition textures go through the deferred
    // deletes at the next frame's start.
    rig.frame();
    const uint32_t fadingComposite = engineView(rig.e()).transitionCompositeTexture();
    ASSERT_NE(fadingComposite, 0u);
    ASSERT_TRUE(rig.e().navigation().requestIndex(3));
    ASSERT_TRUE(vtest::eventually([&] { return rig.e().tryActivatePending(); }));
    EXPECT_EQ(rig.shown(), "D");
    EXPECT_EQ(rig.e().navigation().currentName(), "D");
    EXPECT_TRUE(engineView(rig.e()).transitionActive());
    EXPECT_EQ(engineView(rig.e()).outgoing().preset.name, "B");
    EXPECT_NE(engineView(rig.e()).transitionCompositeTexture(), fadingComposite);
    EXPECT_TRUE(rig.renderer.textureExists(fadingComposite));
    EXPECT_TRUE(rig.renderer.shaders.count(oldWarp));
    rig.frame();
    EXPECT_FALSE(rig.renderer.textureExists(fadingComposite));
    EXPECT_FALSE(rig.renderer.shaders.count(oldWarp));

    // A file load takes over without a transition once the fade is over; the preset it
    // replaces has its shaders queued.
    ASSERT_TRUE(vtest::eventually([&] {
        rig.frame();
        return !engineView(rig.e()).transitionActive();
    }));
    const uint32_t dWarp = engineView(rig.e()).current().warpShaderId;
    ASSERT_TRUE(rig.e().loadPresetFromFile((rig.folder / "C.milk").string()));
    ASSERT_TRUE(vtest::eventually([&] { return rig.e().tryActivatePending(); }));
    EXPECT_EQ(rig.shown(), "C");
    EXPECT_FALSE(engineView(rig.e()).transitionActive());
    rig.frame();
    EXPECT_FALSE(rig.renderer.shaders.count(dWarp));
}

TEST(PresetSwitching, FivePressesInsideTheQuietPeriodGiveOneSwitch) {
    SwitchRig rig(8);
    rig.e().switchSettings().setLookaheadEnabled(false);
    rig.e().startFirstPreset();
    ASSERT_TRUE(rig.frameUntilActivated());
    ASSERT_EQ(rig.shown(), "A");

    rig.clock.advanceMs(1000);
    for (int press = 0; press < 5; ++press) {
        if (press > 0) rig.clock.advanceMs(50);
        rig.e().navigation().next();
        rig.e().applyNavRequest();
    }
    EXPECT_EQ(rig.e().navigation().currentName(), "F") << "the deck moved five steps";
    EXPECT_TRUE(engineView(rig.e()).hasQueuedSwitch());
    EXPECT_EQ(engineView(rig.e()).queuedPreset().path, (rig.folder / "F.milk").string());

    rig.clock.advanceMs(149.999999);
    rig.e().tryActivatePending();
    EXPECT_TRUE(engineView(rig.e()).hasQueuedSwitch()) << "149.999999 ms is still quiet";
    rig.clock.advanceMs(0.000001);
    // B may have been shown meanwhile; F's compile starts now.
    ASSERT_TRUE(vtest::eventually([&] {
        rig.frame();
        return !engineView(rig.e()).hasQueuedSwitch() && rig.shown() == "F";
    }));
    std::vector<std::string> loads = rig.log.startingWith("I Loading preset: ");
    EXPECT_EQ(loads, (std::vector<std::string>{"I Loading preset: A", "I Loading preset: B",
                                               "I Loading preset: F"}));
    for (const char* never : {"C", "D", "E"}) {
        EXPECT_TRUE(rig.log.startingWith(std::string("I Compiled '") + never).empty()) << never;
    }
}

TEST(PresetSwitching, RequestsCollapseAndOutOfRangeIndicesRecordNothing) {
    SwitchRig rig(3);
    EXPECT_FALSE(rig.e().navigation().requestIndex(-1));
    EXPECT_FALSE(rig.e().navigation().requestIndex(3));
    EXPECT_EQ(rig.e().navigation().peek().kind, NavKind::None);
    rig.e().navigation().previous();
    rig.e().navigation().random();
    EXPECT_EQ(rig.e().navigation().peek().kind, NavKind::Next)
        << "the later request replaces the earlier";
    ASSERT_TRUE(rig.e().navigation().requestIndex(2));
    EXPECT_EQ(rig.e().navigation().peek().kind, NavKind::Index);
    EXPECT_EQ(rig.e().navigation().peek().index, 2);
}

TEST(PresetSwitching, AutoAdvancePreparesAtTwentySevenAndSwitchesAtThirty) {
    SwitchRig rig(3);
    rig.e().switchSettings().setLookaheadEnabled(false);
    rig.e().setFixedTimestep(0.25);
    rig.e().startFirstPreset();
    ASSERT_TRUE(rig.frameUntilActivated());
    rig.e().switchSettings().setAutoAdvance(true);
    rig.e().switchSettings().setPresetDuration(30.0f);
    // Frame k (from 1) ends with 0.25 k seconds on the preset's clock.
    for (int k = 1; k <= 107; ++k) {
        EXPECT_FALSE(rig.frame());
        ASSERT_FALSE(engineView(rig.e()).pendingInFlight()) << "frame " << k;
    }
    EXPECT_FALSE(rig.frame());  // 108: 27 s
    ASSERT_TRUE(engineView(rig.e()).pendingInFlight());
    EXPECT_TRUE(engineView(rig.e()).pendingPrepared());
    EXPECT_EQ(rig.e().navigation().currentName(), "A") << "the deck moves only at the switch";
    ASSERT_TRUE(vtest::eventually([&] { return engineView(rig.e()).pendingReady().load(); }));
    for (int k = 109; k <= 120; ++k) {
        EXPECT_FALSE(rig.frame()) << "a prepared state is not activated by the per-frame step";
        ASSERT_EQ(rig.shown(), "A") << "frame " << k;
    }
    rig.frame();  // 121 begins with 30 s on the clock
    EXPECT_EQ(rig.shown(), "B");
    EXPECT_EQ(rig.e().navigation().currentName(), "B");
    EXPECT_EQ(engineView(rig.e()).presetElapsed(), 0.25f);
    EXPECT_TRUE(engineView(rig.e()).transitionActive());
    EXPECT_EQ(engineView(rig.e()).transitionDuration(), 2.7f);
}

TEST(PresetSwitching, LookaheadHitActivatesInTheSameFrame) {
    SwitchRig rig(4);
    std::vector<std::string> notified;
    rig.e().setPresetChangedCallback([&](const std::string& name) { notified.push_back(name); });
    rig.e().startFirstPreset();
    ASSERT_TRUE(rig.frameUntilActivated());
    ASSERT_TRUE(rig.lookaheadReady(0));
    ASSERT_TRUE(rig.lookaheadReady(1));
    EXPECT_EQ(engineView(rig.e()).lookahead()[0].index, 1);  // B
    EXPECT_EQ(engineView(rig.e()).lookahead()[1].index, 3);  // D, the previous of A
    const uint32_t previousWarp = engineView(rig.e()).lookahead()[1].state.warpShaderId;
    const uint32_t nextWarp = engineView(rig.e()).lookahead()[0].state.warpShaderId;
    ASSERT_NE(previousWarp, 0u);

    rig.frame();
    rig.frame();
    rig.e().navigation().next();
    EXPECT_TRUE(rig.frame()) << "taken and activated in one call";
    EXPECT_EQ(rig.shown(), "B");
    EXPECT_EQ(engineView(rig.e()).current().warpShaderId, nextWarp);
    EXPECT_TRUE(rig.log.startingWith("I Loading preset: B").empty()) << "a hit starts no load";
    EXPECT_EQ(notified, (std::vector<std::string>{"A"}));
    // The other entry was retired; a new run started after the activation.
    rig.frame();
    EXPECT_FALSE(rig.renderer.shaders.count(previousWarp));
    ASSERT_TRUE(rig.lookaheadReady(0));
    EXPECT_EQ(engineView(rig.e()).lookahead()[0].index, 2);
}

// At the end of a shuffle cycle the deck deals a new cycle: the preset shown is always the
// one the deck names, look-ahead hit or not.
TEST(PresetSwitching, ShuffleCyclesShowWhatTheDeckNames) {
    SwitchRig rig(4);
    rig.e().navigation().deck().setShuffleEnabled(true);
    rig.e().startFirstPreset();
    ASSERT_TRUE(rig.frameUntilActivated());
    for (int step = 0; step < 10; ++step) {
        ASSERT_TRUE(rig.lookaheadReady(0));
        rig.clock.advanceMs(200);
        rig.e().navigation().next();
        ASSERT_TRUE(rig.frameUntilActivated());
        EXPECT_EQ(rig.shown(), rig.e().navigation().currentName()) << "step " << step;
    }
}

TEST(PresetSwitching, SupersededCompilesAreReapedAndNeverPublish) {
    SwitchRig rig(6);
    rig.e().switchSettings().setLookaheadEnabled(false);
    rig.e().startFirstPreset();
    ASSERT_TRUE(rig.frameUntilActivated());
    const std::size_t liveBefore = rig.renderer.liveShaderCount();
    // Loads back to back, each past the quiet period: every one supersedes the last.
    for (int index : {1, 2, 3, 4}) {
        rig.clock.advanceMs(200);
        ASSERT_TRUE(rig.e().navigation().requestIndex(index));
        rig.e().applyNavRequest();
    }
    ASSERT_TRUE(rig.frameUntilActivated());
    EXPECT_EQ(rig.shown(), "E");
    // Once the reaper is done, only A's (queued at E's activation) and E's shaders are
    // live besides what was there.
    rig.frame();
    ASSERT_TRUE(vtest::eventually([&] {
        rig.frame();
        return rig.renderer.liveShaderCount() == liveBefore;
    }));
    ASSERT_TRUE(rig.renderer.shaders.count(engineView(rig.e()).current().warpShaderId));
    EXPECT_EQ(rig.log.startingWith("I Activated ").size(), 2u);
}

TEST(PresetSwitching, LookaheadSwitchValues) {
    struct Case {
        const char* value;  // null: unset
        bool runs;
    };
    for (const Case c : {Case{"1", false}, Case{"yes", false}, Case{"off", false}, Case{"0", true},
                         Case{"00", true}, Case{"", true}, Case{nullptr, true}}) {
        EXPECT_EQ(visualizer::lookaheadDisabledBy(c.value), !c.runs)
            << (c.value ? c.value : "(unset)");
    }
    for (const Case c : {Case{"1", false}, Case{"0", true}}) {
        presettest::ScopedEnv env("KX_DISABLE_LOOKAHEAD", c.value);
        SwitchRig rig(3);
        rig.e().startFirstPreset();
        ASSERT_TRUE(rig.frameUntilActivated());
        EXPECT_EQ(engineView(rig.e()).lookaheadThread().joinable(), c.runs) << c.value;
    }
    // A deck of one preset: its next is itself, nothing to prepare.
    SwitchRig single(1);
    single.e().startFirstPreset();
    ASSERT_TRUE(single.frameUntilActivated());
    EXPECT_FALSE(engineView(single.e()).lookaheadThread().joinable());
}

TEST(PresetSwitching, StaleLookaheadFromAnotherFolderIsNeverTaken) {
    SwitchRig rig(3);
    rig.e().startFirstPreset();
    ASSERT_TRUE(rig.frameUntilActivated());
    ASSERT_TRUE(rig.lookaheadReady(0));
    const fs::path other = rig.root.path() / "other";
    fs::create_directory(other);
    for (const char* name : {"A", "B", "C"}) writePreset(other / (std::string(name) + ".milk"), 7);
    rig.e().setPresetDirectory(other.string());
    rig.e().navigation().deck().setShuffleEnabled(false);
    for (const auto& entry : engineView(rig.e()).lookahead()) EXPECT_EQ(entry.index, -1);
    rig.e().navigation().next();
    ASSERT_TRUE(rig.frameUntilActivated());
    EXPECT_EQ(engineView(rig.e()).current().preset.path, (other / "A.milk").string());
}

// The deck stays on the preset shown, leaves the file out and steps past it next frame:
// before, every further press met the same file again and the deck never got past it.
TEST(PresetSwitching, AFileThatNoLongerReadsIsSteppedPast) {
    SwitchRig rig(3);
    rig.e().switchSettings().setLookaheadEnabled(false);
    rig.e().startFirstPreset();
    ASSERT_TRUE(rig.frameUntilActivated());
    fs::remove(rig.folder / "B.milk");
    rig.e().navigation().next();
    EXPECT_FALSE(rig.frame());
    EXPECT_EQ(rig.e().navigation().currentName(), "A");
    EXPECT_EQ(rig.shown(), "A");
    EXPECT_TRUE(rig.e().navigation().deck().isGivenUp(1));
    ASSERT_TRUE(rig.frameUntilActivated());
    EXPECT_EQ(rig.shown(), "C");
    rig.e().navigation().previous();
    ASSERT_TRUE(rig.frameUntilActivated());
    EXPECT_EQ(rig.shown(), "A") << "stepping back passes over it too";
}

// Equations that run away: the blocks that run every frame are given up after three frames
// over budget, with one line, the built-in shaders and the deck moving on; init code that
// runs away only stops (it runs once), and a heavy but bounded preset is left alone.
TEST(PresetSwitching, RunawayEquationsGiveThePresetUpOnce) {
    struct Case {
        const char* lines;
        bool givenUp;
    };
    const Case cases[] = {
        {"per_frame_2=loop(1048576, loop(1048576, x = x + 1));\n", true},
        {"per_pixel_1=loop(100000, y = y + sin(y));\n", true},
        {"wave_0_per_point1=loop(100000, y = y + sin(y));\n", true},
        {"shapecode_0_num_inst=1024\nshape_0_per_frame2=loop(10000, y = y + sin(y));\n", true},
        {"per_frame_init_1=loop(1048576, loop(1048576, x = x + 1));\n", false},
        {"shape_0_init1=loop(1048576, loop(1048576, x = x + 1));\n", false},
        {"per_frame_2=loop(2000, megabuf(i) = sin(i); i += 1);\n"
         "per_pixel_1=zoom = zoom + 0.01 * sin(rad * 8 + time);\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        SwitchRig rig(3);
        rig.e().switchSettings().setLookaheadEnabled(false);
        {
            std::ofstream out(rig.folder / "B.milk", std::ios::app);
            out << c.lines;
        }
        ASSERT_TRUE(rig.e().navigation().requestIndex(1));
        ASSERT_TRUE(rig.frameUntilActivated());
        ASSERT_EQ(rig.shown(), "B");
        for (int frame = 0; frame < 6; ++frame) rig.frame();
        const auto lines = rig.log.startingWith("W Preset 'B' given up");
        if (!c.givenUp) {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(rig.shown(), "B");
            EXPECT_LT(engineView(rig.e()).current().framesOverBudget,
                      visualizer::kFramesOverBudgetToGiveUp);
            continue;
        }
        ASSERT_EQ(lines, (std::vector<std::string>{"W Preset 'B' given up: its equations ran out "
                                                   "of a frame's work in 3 frames"}));
        EXPECT_TRUE(rig.e().navigation().deck().isGivenUp(1));
        if (rig.shown() == "B") {
            EXPECT_EQ(engineView(rig.e()).current().frameCode, -1);
            EXPECT_EQ(engineView(rig.e()).current().warpShaderId, 0u)
                << "the built-in warp shader draws";
            EXPECT_FALSE(engineView(rig.e()).waves()[0].frameContext);
            ASSERT_TRUE(rig.frameUntilActivated());
        }
        EXPECT_EQ(rig.shown(), "C") << "the deck moves on";
        for (int frame = 0; frame < 3; ++frame) rig.frame();
        EXPECT_EQ(rig.log.startingWith("W Preset 'B' given up").size(), 1u) << "logged once";
    }
}

// Shaders that hold the GPU: the draws with the preset on screen's own shaders are timed,
// and once three frames of them took kSlowShaderFrameMs or more the preset is given up with
// one line, the built-in shaders drawing its last frames and the deck moving on; shaders
// just under that are left alone. Nothing of a given-up preset is timed again.
TEST(PresetSwitching, ShadersThatHoldTheGpuGiveThePresetUpOnce) {
    struct Case {
        float ms;
        bool givenUp;
    };
    const Case cases[] = {
        {20000.0f, true},
        {visualizer::kSlowShaderFrameMs, true},
        {visualizer::kSlowShaderFrameMs - 1.0f, false},
        {5.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        SwitchRig rig(3);
        rig.e().switchSettings().setLookaheadEnabled(false);
        ASSERT_TRUE(rig.e().navigation().requestIndex(1));
        ASSERT_TRUE(rig.frameUntilActivated());
        ASSERT_EQ(rig.shown(), "B");
        const auto& spans = rig.renderer.timedSpans;
        ASSERT_EQ(spans.size(), 1u);
        const uint32_t tagB = rig.renderer.lastTimedTag;
        EXPECT_EQ(spans.at(tagB).begun, 1) << "its warp draw";
        // Three frames of that time; the fourth reads the third before it draws.
        rig.renderer.timedDrawsMs = c.ms;
        for (int frame = 0; frame < 4; ++frame) rig.frame();
        rig.renderer.timedDrawsMs = 0.0f;
        const auto lines = rig.log.startingWith("W Preset 'B' given up");
        if (!c.givenUp) {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(rig.shown(), "B");
            EXPECT_EQ(engineView(rig.e()).current().slowShaderFrames, 0);
            EXPECT_EQ(spans.at(tagB).begun, 5) << "every frame timed";
            continue;
        }
        ASSERT_EQ(lines, (std::vector<std::string>{"W Preset 'B' given up: its shaders took " +
                                                   std::to_string(static_cast<int>(c.ms)) +
                                                   " ms a frame in 3 frames"}));
        EXPECT_TRUE(rig.e().navigation().deck().isGivenUp(1));
        if (rig.shown() == "B") {
            EXPECT_EQ(engineView(rig.e()).current().warpShaderId, 0u)
                << "the built-in warp shader draws";
            ASSERT_TRUE(rig.frameUntilActivated());
        }
        EXPECT_EQ(rig.shown(), "C") << "the deck moves on";
        for (int frame = 0; frame < 3; ++frame) rig.frame();
        EXPECT_EQ(rig.log.startingWith("W Preset 'B' given up").size(), 1u) << "logged once";
        EXPECT_EQ(spans.at(tagB).begun, 4) << "none of its frames timed after it was given up";
        for (const auto& [tag, timed] : spans) EXPECT_EQ(timed.ended, timed.begun) << tag;
        EXPECT_NE(rig.renderer.lastTimedTag, tagB) << "C's draws carry a tag of their own";
    }
    // Slow frames broken by a fast one (a software rasteriser compiling a shader's variants
    // in the draws that first need them) count again from nothing.
    SwitchRig rig(3);
    rig.e().switchSettings().setLookaheadEnabled(false);
    ASSERT_TRUE(rig.e().navigation().requestIndex(1));
    ASSERT_TRUE(rig.frameUntilActivated());
    for (float ms : {900.0f, 900.0f, 5.0f, 900.0f, 900.0f, 5.0f, 0.0f}) {
        rig.renderer.timedDrawsMs = ms;
        rig.frame();
    }
    EXPECT_TRUE(rig.log.startingWith("W Preset 'B' given up").empty());
    EXPECT_EQ(rig.shown(), "B");
}

// Under automatic advance the preset already prepared takes over as soon as the one on
// screen is given up, not when its time would have run out.
TEST(PresetSwitching, AutoAdvanceMovesOnAtOnceFromAGivenUpPreset) {
    SwitchRig rig(3);
    rig.e().switchSettings().setLookaheadEnabled(false);
    {
        std::ofstream out(rig.folder / "B.milk", std::ios::app);
        out << "per_frame_2=x = if(above(time, 0.5), loop(1048576, loop(1048576, x += 1)), 0);\n";
    }
    ASSERT_TRUE(rig.e().navigation().requestIndex(1));
    ASSERT_TRUE(rig.frameUntilActivated());
    ASSERT_EQ(rig.shown(), "B");
    rig.e().switchSettings().setAutoAdvance(true);
    rig.e().switchSettings().setPresetDuration(10.0f);
    engineView(rig.e()).presetElapsed() = 7.5f;  // past the point where the next one is prepared
    rig.frame();
    ASSERT_TRUE(engineView(rig.e()).pendingPrepared());
    ASSERT_TRUE(vtest::eventually([&] { return engineView(rig.e()).pendingReady().load(); }));
    int frames = 0;
    while (rig.shown() == "B" && frames < 120) {
        rig.frame();
        ++frames;
    }
    EXPECT_EQ(rig.shown(), "C");
    EXPECT_LT(frames, 60) << "half a second of running, three frames over, then the switch";
    EXPECT_EQ(rig.log.startingWith("W Preset 'B' given up").size(), 1u);
}

// A preset given up while the look-ahead is still building the next one: the deck moves on
// once that is built, to what it built, and meanwhile no step waits for the look-ahead
// thread on the render thread only to build the same preset again.
TEST(PresetSwitching, AGivenUpPresetMovesOnOnceTheLookAheadHasBuiltTheNext) {
    // Threads started while `armed` wait until the gate opens (or for ten seconds).
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> armed{false};
    } gate;
    presettest::ProcessLogCapture processLog;
    SwitchRig rig(3);
    {
        std::ofstream out(rig.folder / "B.milk", std::ios::app);
        out << "per_frame_2=loop(1048576, loop(1048576, x = x + 1));\n";
    }
    engineView(rig.e()).threadStarter() = [&gate](std::function<void()> body) {
        const bool held = gate.armed.load();
        return std::thread([&gate, held, body = std::move(body)] {
            if (held) {
                std::unique_lock<std::mutex> lock(gate.mutex);
                gate.opened.wait_for(lock, std::chrono::seconds(10), [&] { return gate.open; });
            }
            body();
        });
    };
    ASSERT_TRUE(rig.e().navigation().requestIndex(1));
    gate.armed = true;  // the look-ahead B starts when it comes on screen
    ASSERT_TRUE(rig.frameUntilActivated());
    ASSERT_EQ(rig.shown(), "B");
    for (int frame = 0; frame < 6; ++frame) rig.frame();
    ASSERT_EQ(rig.log.startingWith("W Preset 'B' given up").size(), 1u);
    EXPECT_EQ(rig.shown(), "B") << "held while the look-ahead builds";
    EXPECT_FALSE(engineView(rig.e()).pendingInFlight()) << "nothing else built meanwhile";
    gate.armed = false;
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    ASSERT_TRUE(rig.lookaheadReady(0));
    ASSERT_TRUE(rig.frameUntilActivated());
    EXPECT_EQ(rig.shown(), "C");
    // The line comes through the log's writer thread.
    EXPECT_TRUE(
        vtest::eventually([&] { return processLog.seen("Loading preset: C (lookahead hit"); }));
    engineView(rig.e()).threadStarter() = nullptr;
}

// Presets given up on both threads while the host steps faster than anything is built: files
// that no longer read, met by the look-ahead thread as it builds the presets to come (it
// gives them up there) and by the render thread's steps, and a preset whose equations run
// away, given up on the render thread while the look-ahead runs. None of them is ever
// shown, stepping passes over them, and every state built goes back once (the rig checks).
// Under the thread sanitizer this is the run that shows the deck's threads at work at once.
TEST(PresetSwitching, PresetsGivenUpOnBothThreadsWhileSteppingFastAreNeverShown) {
    SwitchRig rig(8);
    {
        std::ofstream out(rig.folder / "D.milk", std::ios::app);
        out << "per_frame_2=loop(1048576, loop(1048576, x = x + 1));\n";
    }
    // Gone after the folder was read: the deck still holds them.
    const std::set<std::string> gone = {"B", "F", "G"};
    for (const std::string& name : gone) fs::remove(rig.folder / (name + ".milk"));
    rig.e().startFirstPreset();
    ASSERT_TRUE(rig.frameUntilActivated());
    ASSERT_EQ(rig.shown(), "A");
    std::set<std::string> shown;
    const bool steps[] = {true, true, false, true, true, true, false, false, true, true};
    for (int round = 0; round < 6; ++round) {
        for (const bool forward : steps) {
            if (forward) {
                rig.e().navigation().next();
            } else {
                rig.e().navigation().previous();
            }
            rig.frame();
            shown.insert(rig.shown());
            rig.clock.advanceMs(round % 2 == 0 ? 20 : 400);
        }
    }
    ASSERT_TRUE(vtest::eventually([&] { return !engineView(rig.e()).lookaheadBuilding(); }));
    for (int frame = 0; frame < 12; ++frame) {
        rig.frame();
        shown.insert(rig.shown());
    }
    for (const std::string& name : gone) EXPECT_EQ(shown.count(name), 0u) << name;
    EXPECT_GE(shown.size(), 3u) << "the steps went somewhere";
    for (int i = 0; i < 8; ++i) {
        const std::string name(1, static_cast<char>('A' + i));
        if (!rig.e().navigation().deck().isGivenUp(i)) continue;
        EXPECT_TRUE(gone.count(name) != 0 || name == "D") << name << " given up";
    }
    for (int step = 0; step < 8; ++step) {
        rig.e().navigation().next();
        ASSERT_TRUE(rig.frameUntilActivated());
        EXPECT_EQ(gone.count(rig.shown()), 0u) << rig.shown();
        EXPECT_FALSE(
            rig.e().navigation().deck().isGivenUp(rig.e().navigation().deck().currentIndex()))
            << rig.shown();
        for (int frame = 0; frame < 6; ++frame) rig.frame();
    }
    EXPECT_TRUE(rig.e().navigation().deck().isGivenUp(3))
        << "D's equations ran away while it was shown";
}

TEST(PresetSwitching, ThreadCreationFailureIsReportedAndTheSlotStaysUsable) {
    SwitchRig rig(3);
    rig.e().switchSettings().setLookaheadEnabled(false);
    engineView(rig.e()).threadStarter() = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    rig.e().startFirstPreset();
    EXPECT_FALSE(rig.frame());
    EXPECT_FALSE(engineView(rig.e()).pendingInFlight());
    EXPECT_EQ(rig.log.startingWith("E Thread constructor failed").size(), 1u);
    engineView(rig.e()).threadStarter() = nullptr;
    rig.e().navigation().next();
    ASSERT_TRUE(rig.frameUntilActivated());
    EXPECT_EQ(rig.shown(), "B");
}

// A preset whose per-frame code sets `count` distinct variables, over as many numbered
// lines as the parser's line cap needs.
void writeManyVariables(const fs::path& file, int count) {
    std::ofstream out(file);
    out << "zoom=1.0\n";
    int line = 1;
    std::string code;
    for (int k = 0; k < count; ++k) {
        code += "v" + std::to_string(k) + "=1;";
        if (code.size() > 60'000 || k + 1 == count) {
            out << "per_frame_" << line++ << "=" << code << "\n";
            code.clear();
        }
    }
    ASSERT_TRUE(out.good());
}

TEST(PresetHostileEquations, AHundredThousandDistinctVariablesCompileAndShow) {
    SwitchRig rig(1);
    rig.e().switchSettings().setLookaheadEnabled(false);
    const fs::path many = rig.root.path() / "Many.milk";
    writeManyVariables(many, 100'000);
    ASSERT_TRUE(rig.e().loadPresetFromFile(many.string()));
    ASSERT_TRUE(rig.frameUntilActivated());
    EXPECT_EQ(rig.shown(), "Many");
    ASSERT_GE(engineView(rig.e()).current().frameCode, 0);
    EXPECT_EQ(rig.log.startingWith("I Compiled 'Many.milk'").size(), 1u);
    EXPECT_GE(engineView(rig.e()).current().frameContext->evaluator()->variables.size(), 100'000u);
}

TEST(PresetHostileEquations, EndingTheEngineDuringACompileCancelsIt) {
    SwitchRig rig(1);
    rig.e().switchSettings().setLookaheadEnabled(false);
    const fs::path many = rig.root.path() / "Many.milk";
    writeManyVariables(many, 100'000);
    // The compile's first look at its bounds waits until the engine's end has superseded it:
    // the end then certainly comes during the compile.
    std::atomic<bool> compiling{false};
    std::atomic<bool> superseded{false};
    const std::atomic<int32_t>& ticket = engineView(rig.e()).compileTicket();
    rig.clock.duringCompile = [&] {
        if (compiling.load()) return;
        // Read before the test may see the compile running: the end may come right after.
        const int32_t seen = ticket.load();
        compiling = true;
        superseded = vtest::eventually([&] { return ticket.load() != seen; });
    };
    ASSERT_TRUE(rig.e().loadPresetFromFile(many.string()));
    ASSERT_TRUE(vtest::eventually([&] { return compiling.load(); }));
    rig.engine.reset();
    EXPECT_TRUE(superseded.load());
    EXPECT_EQ(rig.log.startingWith("I Preset 'Many.milk': equations compile cancelled").size(), 1u);
    EXPECT_TRUE(rig.log.startingWith("I Compiled 'Many.milk'").empty());
}

TEST(PresetHostileEquations, EquationsOverTheTimeBudgetAreGivenUpAndThePresetShows) {
    SwitchRig rig(1);
    rig.e().switchSettings().setLookaheadEnabled(false);
    const fs::path slow = rig.root.path() / "Slow.milk";
    writeManyVariables(slow, 5'000);
    // Every look at the clock during the compile finds a second gone.
    rig.clock.duringCompile = [&] { rig.clock.advanceMs(1000); };
    ASSERT_TRUE(rig.e().loadPresetFromFile(slow.string()));
    ASSERT_TRUE(rig.frameUntilActivated());
    EXPECT_EQ(rig.shown(), "Slow");
    EXPECT_EQ(engineView(rig.e()).current().frameCode, -1);
    EXPECT_EQ(
        rig.log
            .startingWith("W Preset 'Slow.milk': equations not compiled within 5000 ms; given up")
            .size(),
        1u);
}

TEST(PresetHostileEquations, ABlockPastTheEvaluatorsLimitsIsNamedInTheLog) {
    SwitchRig rig(1);
    rig.e().switchSettings().setLookaheadEnabled(false);
    const fs::path big = rig.root.path() / "Big.milk";
    writeManyVariables(big, 120'000);  // more than kXevMaxCodeBytes of text
    ASSERT_TRUE(rig.e().loadPresetFromFile(big.string()));
    ASSERT_TRUE(rig.frameUntilActivated());
    EXPECT_EQ(rig.shown(), "Big");
    EXPECT_EQ(engineView(rig.e()).current().frameCode, -1);
    EXPECT_EQ(rig.log
                  .startingWith("W Preset 'Big.milk': per-frame equations not compiled: Code too "
                                "long (")
                  .size(),
              1u);
}

TEST(PresetSwitching, RestoreNameAndFolders) {
    SwitchRig rig(3);
    rig.e().navigation().setRestoreName("C");
    rig.e().startFirstPreset();
    EXPECT_EQ(rig.e().navigation().peek().kind, NavKind::Index);
    EXPECT_EQ(rig.e().navigation().peek().index, 2);
    rig.e().navigation().setRestoreName("Gone");
    rig.e().startFirstPreset();
    EXPECT_EQ(rig.e().navigation().peek().kind, NavKind::Next);
    EXPECT_EQ(
        rig.log.startingWith("I Restore preset 'Gone' is no longer in the deck — starting fresh")
            .size(),
        1u);
    const auto a = visualizer::presetSideFolders("/a/b/presets");
    EXPECT_EQ(a.textures, "/a/b/textures/");
    EXPECT_EQ(a.sprites, "/a/b/sprites/");
    const auto b = visualizer::presetSideFolders("/a/b/presets/");
    EXPECT_EQ(b.textures, "/a/b/presets/textures/");
    EXPECT_EQ(visualizer::presetSideFolders("presets").textures, "textures/");
    EXPECT_EQ(visualizer::compileTextHash(""), 0x14650fb0739d0383ull);
    EXPECT_EQ(visualizer::compileTextHash("abc"), 0xe16801510db89efdull);
}

}  // namespace
