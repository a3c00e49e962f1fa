// The shell's stateful parts one by one: the visualizer view's frame sequence over a
// recording visualizer and a hand-driven surface, the comparison view, the media controls'
// commands into the engine, the speakers submenu's toggles and the sign-in overlay's two
// sessions.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/shell/auth_overlay_view.h"
#include "app/shell/mpris_rules.h"
#include "app/shell/now_playing_service.h"
#include "app/shell/speaker_submenu.h"
#include "app/shell/visualizer_comparison_view.h"
#include "app/shell/visualizer_view.h"
#include "tests/app/shell/shell_rig.h"
#include "tests/app/support/log_capture.h"

namespace {

using shelltest::FakeSurface;
using shelltest::FakeVisualizerApi;
using shelltest::ManualTimers;
using shelltest::ShellRig;

int callsStartingWith(const std::vector<std::string>& calls, const std::string& prefix) {
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

struct ViewRig {
    ViewRig() {
        defaults = std::make_shared<vorlind::UserDefaults>(
            vorlind::UserDefaults::Config{(dir.path() / "config").string()});
    }
    std::unique_ptr<vorlind::VisualizerView> make(FakeSurface& s, int mode = 0) {
        vorlind::VisualizerView::Config c;
        c.api = api;
        c.defaults = defaults;
        c.clock = &timers;
        c.surface = &s;
        c.translatorMode = mode;
        auto view = std::make_unique<vorlind::VisualizerView>(std::move(c));
        view->setProcessorClock([this] { return processor; });
        return view;
    }
    vtest::TempDir dir;
    std::shared_ptr<vorlind::UserDefaults> defaults;
    std::shared_ptr<FakeVisualizerApi> api = std::make_shared<FakeVisualizerApi>();
    ManualTimers timers;
    FakeSurface surface;
    double processor = 5.0;  // what the view's processor clock reads
};

}  // namespace

// Frames: nothing while paused or without bounds; the first frame initialises at the
// native size; a preset whose stored steps want another size skips that frame; the next
// renders there, scaled up to the drawable, which keeps the area's pixels, as does the
// overlay drawn into it. The scaler goes before the visualizer.
TEST(ShellVisualizerView, FrameSequenceAndTeardownOrder) {
    ViewRig rig;
    rig.api->deck.names = {"One", "Two"};
    rig.surface.fps = 24;
    rig.surface.scale = 2.0;
    auto view = rig.make(rig.surface);
    ASSERT_NE(view->handle(), nullptr);
    EXPECT_TRUE(rig.surface.isPaused());
    rig.surface.tick();
    EXPECT_EQ(rig.api->count("renderFrame"), 0);

    view->activate();
    rig.surface.width = 0;
    rig.surface.tick();
    EXPECT_EQ(rig.api->count("init"), 0);
    rig.surface.width = 320;
    rig.surface.height = 180;
    view->setPresetDirectory("/presets");
    rig.surface.tick();
    EXPECT_TRUE(rig.api->has("scalerConfigureRefreshRate 30"));
    EXPECT_TRUE(rig.api->has("init 640x360"));
    EXPECT_EQ(rig.api->matching("renderFrame"), std::vector<std::string>{"renderFrame 640x360"});
    EXPECT_EQ(rig.surface.presents, 1);
    EXPECT_EQ(rig.api->count("scalerUpdate"), 1);

    // The next preset's stored steps want a smaller picture: that frame is not drawn.
    rig.api->scaler.pendingDrawable = std::make_pair(320u, 180u);
    view->nextPreset();
    rig.surface.tick();
    EXPECT_TRUE(rig.api->has("scalerOnPresetChange 10 Two 0"));
    EXPECT_EQ(rig.api->count("renderFrame"), 1);
    EXPECT_TRUE(rig.api->has("resizeSmooth 320x180"));
    EXPECT_EQ(rig.api->matching("enableCasUpscale"),
              std::vector<std::string>{"enableCasUpscale 640x360"});
    // From now on the scaler reports the step it took.
    rig.api->scaler.drawableWidth = 320;
    rig.api->scaler.drawableHeight = 180;
    rig.surface.tick();
    EXPECT_EQ(view->renderSize(), (vorlind::view_rules::PixelSize{320, 180}));
    EXPECT_EQ(rig.api->matching("renderFrame").back(), "renderFrame 640x360");
    EXPECT_EQ(rig.api->matching("osdSetUiScale").back(), "osdSetUiScale 2");
    EXPECT_EQ(rig.surface.drawableSize(), (vorlind::view_rules::PixelSize{640, 360}));
    EXPECT_EQ(rig.api->count("enableCasUpscale"), 1);
    // A larger window: the picture keeps its size until the scaler says otherwise, and is
    // scaled up to the new drawable; back at the native size there is nothing to scale.
    rig.surface.width = 400;
    rig.surface.height = 225;
    rig.surface.tick();
    EXPECT_EQ(rig.api->matching("enableCasUpscale").back(), "enableCasUpscale 800x450");
    EXPECT_EQ(rig.api->matching("renderFrame").back(), "renderFrame 800x450");
    EXPECT_EQ(rig.api->count("resizeSmooth"), 1);
    rig.api->scaler.drawableWidth = 800;
    rig.api->scaler.drawableHeight = 450;
    rig.surface.tick();
    EXPECT_EQ(rig.api->matching("resizeSmooth").back(), "resizeSmooth 800x450");
    EXPECT_EQ(rig.api->count("disableCasUpscale"), 1);
    // On a GPU the overlay is drawn into the picture, after the upscale.
    EXPECT_EQ(rig.api->count("setOverlayTarget"), 0);
    // The same preset again tells the scaler nothing.
    EXPECT_EQ(rig.api->count("scalerOnPresetChange"), 2);
    EXPECT_EQ(rig.defaults->getString("SelectedPresetName"), "One");  // reported before the step

    view->deactivate();
    rig.surface.tick();
    EXPECT_EQ(rig.api->count("renderFrame"), 4);
    rig.api->clearCalls();
    view.reset();
    EXPECT_EQ(rig.api->calls(), (std::vector<std::string>{"scalerDestroy", "destroy"}));
}

// Behind the sign-in the visualizer's overlay does not show: the picture is drawn and copied at
// its render size and the window scales it, with nothing scaled up to the window's pixels.
// On the full budget the picture stays so (a pass at the window's size costs more than the
// picture on the processor) and the overlay gets a layer of its own at the window's pixels.
TEST(ShellVisualizerView, BehindTheSignInNothingIsDrawnAtTheWindowsSize) {
    ViewRig rig;
    rig.api->deck.names = {"One"};
    rig.api->software = true;
    rig.surface.width = 640;
    rig.surface.height = 360;
    auto view = rig.make(rig.surface);
    view->setBudget(vorlind::VisualizerView::kBackdropBudget);
    view->setPresetDirectory("/presets");
    view->activate();
    rig.api->scaler.drawableWidth = 160;
    rig.api->scaler.drawableHeight = 90;
    rig.surface.tick();
    rig.surface.tick();
    EXPECT_EQ(rig.surface.drawableSize(), (vorlind::view_rules::PixelSize{160, 90}));
    EXPECT_EQ(rig.api->matching("renderFrame").back(), "renderFrame 160x90");
    EXPECT_EQ(rig.api->count("enableCasUpscale"), 0);
    EXPECT_EQ(rig.api->matching("osdSetUiScale").back(), "osdSetUiScale 0.25");

    EXPECT_EQ(rig.api->count("setOverlayTarget"), 0);

    view->setBudget(vorlind::VisualizerView::kFullBudget);
    rig.surface.tick();
    EXPECT_EQ(rig.surface.drawableSize(), (vorlind::view_rules::PixelSize{160, 90}));
    EXPECT_EQ(rig.api->matching("renderFrame").back(), "renderFrame 160x90");
    EXPECT_EQ(rig.api->count("enableCasUpscale"), 0);
    EXPECT_EQ(rig.surface.overlaySize, (vorlind::view_rules::PixelSize{640, 360}));
    EXPECT_EQ(rig.api->matching("setOverlayTarget"),
              std::vector<std::string>{"setOverlayTarget 640x360"});
    EXPECT_EQ(rig.api->matching("osdSetUiScale").back(), "osdSetUiScale 1");
    // A wider window: the layer follows it.
    rig.surface.width = 800;
    rig.surface.height = 450;
    rig.surface.tick();
    EXPECT_EQ(rig.api->matching("setOverlayTarget").back(), "setOverlayTarget 800x450");

    view->setBudget(vorlind::VisualizerView::kBackdropBudget);
    rig.surface.tick();
    EXPECT_EQ(rig.api->matching("setOverlayTarget").back(), "setOverlayTarget none");
    EXPECT_EQ(rig.surface.overlaySize, (vorlind::view_rules::PixelSize{}));
}

// On a software rasteriser every frame costs the interval in which its processor time
// would be the budget's share of one processor; the scaler hears that as the frame's time.
// The backdrop's budget lowers the rate and the scale; the full one brings them back, at most
// at the native size. On a GPU the frames are what they measure and the scale is left be.
TEST(ShellVisualizerView, SoftwareFramesAreJudgedByTheirProcessorTime) {
    ViewRig rig;
    vtest::LogCapture log;
    rig.api->deck.names = {"One"};
    rig.api->software = true;
    auto view = rig.make(rig.surface);
    view->setPresetDirectory("/presets");
    view->activate();
    rig.surface.tick();
    EXPECT_EQ(rig.api->matching("scalerSetMaxScale"),
              std::vector<std::string>{"scalerSetMaxScale 1"});
    // 16 ms of the clock, 9 ms of processor time: at 0.3 of a processor, 30 ms.
    auto frame = [&](int64_t ms, double processorMs) {
        rig.timers.advance(ms);
        rig.processor += processorMs / 1000.0;
        rig.surface.tick();
    };
    frame(16, 9.0);
    EXPECT_FLOAT_EQ(rig.api->lastGpuMs, 30.0f);
    EXPECT_FLOAT_EQ(rig.api->lastFrameMs, 30.0f);
    // A frame that costs less than its interval is judged by the interval.
    frame(40, 1.5);
    EXPECT_FLOAT_EQ(rig.api->lastGpuMs, 5.0f);
    EXPECT_FLOAT_EQ(rig.api->lastFrameMs, 40.0f);

    rig.api->clearCalls();
    view->setBudget(vorlind::VisualizerView::kBackdropBudget);
    frame(50, 3.0);
    EXPECT_TRUE(rig.api->has("scalerConfigureRefreshRate 20"));
    EXPECT_EQ(rig.surface.preferredFramesPerSecond(), 20);
    EXPECT_TRUE(rig.api->has("scalerSetMaxScale 0.5"));
    EXPECT_FLOAT_EQ(rig.api->lastGpuMs, 20.0f);  // 3 ms at 0.15
    // Where the scaler had halved the rate, the new rate is halved too.
    rig.api->scaler.halfRate = true;
    view->setBudget(vorlind::VisualizerView::kFullBudget);
    frame(50, 3.0);
    EXPECT_TRUE(rig.api->has("scalerConfigureRefreshRate 60"));
    EXPECT_EQ(rig.surface.preferredFramesPerSecond(), 30);
    EXPECT_EQ(rig.api->matching("scalerSetMaxScale").back(), "scalerSetMaxScale 1");

    // A minute of frames is accounted for in the log, once: those since the first above.
    for (int i = 0; i < 61; ++i) frame(1000, 100.0);
    const std::vector<std::string> lines = log.texts("Visualizer");
    ASSERT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("frames in") != std::string::npos; }),
              1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "64 frames in 60 s (1.1 a second) at 640x360, 10 % of a processor"),
              lines.end());

    // Frames whose cost the scaler cannot bring down (20 a second at 0.6 of a processor) are
    // held to the rate that keeps to the share, judged over two seconds; frames well under it
    // let the rate rise again, a step a span, up to the display's.
    rig.api->clearCalls();
    view->setBudget(vorlind::VisualizerView::kFullBudget);
    rig.api->scaler.drawableWidth = 320;  // half the window's 640x360
    rig.api->scaler.drawableHeight = 180;
    for (int i = 0; i < 45; ++i) frame(50, 30.0);
    EXPECT_EQ(view->softwareRateCeiling(), 10);
    EXPECT_TRUE(rig.api->has("scalerConfigureRefreshRate 10"));
    // The scaler's half of it would be 5: held frames are drawn no slower than motion.
    EXPECT_EQ(rig.surface.preferredFramesPerSecond(), vorlind::view_rules::kSlowestSoftwareRate);
    // Nor may the scaler trade the frames held back for a larger picture.
    EXPECT_EQ(rig.api->matching("scalerSetMaxScale").back(), "scalerSetMaxScale 0.51");
    for (int i = 0; i < 25; ++i) frame(100, 10.0);
    EXPECT_EQ(view->softwareRateCeiling(), 11);
    view->setBudget(vorlind::VisualizerView::kFullBudget);
    EXPECT_EQ(view->softwareRateCeiling(), 0);
    frame(50, 3.0);
    EXPECT_EQ(rig.api->matching("scalerSetMaxScale").back(), "scalerSetMaxScale 1");
    // Behind the sign-in the drawable is the picture's own size; a ceiling holds the picture's
    // share of the window's pixels there too (held against the drawable, it held nothing).
    view->setBudget(vorlind::VisualizerView::kBackdropBudget);
    rig.api->scaler.drawableWidth = 160;
    rig.api->scaler.drawableHeight = 90;
    for (int i = 0; i < 45; ++i) frame(50, 30.0);
    EXPECT_GT(view->softwareRateCeiling(), 0);
    EXPECT_EQ(rig.surface.drawableSize(), (vorlind::view_rules::PixelSize{160, 90}));
    EXPECT_EQ(rig.api->matching("scalerSetMaxScale").back(), "scalerSetMaxScale 0.26");

    // On a GPU neither the scale nor the frame times change.
    ViewRig gpu;
    gpu.api->deck.names = {"One"};
    auto other = gpu.make(gpu.surface);
    other->setPresetDirectory("/presets");
    other->activate();
    gpu.surface.tick();
    gpu.timers.advance(16);
    gpu.processor += 0.010;
    gpu.surface.tick();
    EXPECT_EQ(gpu.api->count("scalerSetMaxScale"), 0);
    EXPECT_FLOAT_EQ(gpu.api->lastGpuMs, 4.0f);
    EXPECT_FLOAT_EQ(gpu.api->lastFrameMs, 16.0f);
}

// The scaler's stored steps: three integers count, anything else is absent; the selected
// preset is restored only while the view keeps it.
TEST(ShellVisualizerView, StoredScalerStepsAndRestoredPreset) {
    ViewRig rig;
    vorlind::VisualizerView::Box box{rig.defaults.get(), "linux-windowed"};
    vorlind::VisualizerView::saveScalerEntry(&box, "linux_windowed", "Drift", 3, 2, true);
    int step = 0, mesh = 0;
    bool half = false;
    EXPECT_TRUE(vorlind::VisualizerView::loadScalerEntry(&box, "linux_windowed", "Drift", &step,
                                                         &mesh, &half));
    EXPECT_EQ(step, 3);
    EXPECT_EQ(mesh, 2);
    EXPECT_TRUE(half);
    const std::string key = "AdaptiveScaler.linux-windowed.linux_windowed.Drift";
    for (const char* stored : {"[1, 2]", "[1, \"x\", 0]", "\"1,2,3\""}) {
        rig.defaults->setJson(key, nlohmann::json::parse(stored));
        step = -1;
        EXPECT_FALSE(vorlind::VisualizerView::loadScalerEntry(&box, "linux_windowed", "Drift",
                                                              &step, &mesh, &half))
            << stored;
        EXPECT_EQ(step, -1) << stored;
    }
    EXPECT_FALSE(
        vorlind::VisualizerView::loadScalerEntry(&box, nullptr, "Drift", &step, &mesh, &half));

    rig.defaults->setString("SelectedPresetName", "Kept");
    auto view = rig.make(rig.surface);
    view->setPresetDirectory("/p");
    EXPECT_TRUE(rig.api->has("setRestorePreset Kept"));
    rig.api->clearCalls();
    view->persistsPresetSelection = false;
    view->setPresetDirectory("/p");
    EXPECT_TRUE(rig.api->has("setRestorePreset "));
    EXPECT_FALSE(view->loadPresetByName("Missing"));
}

// Comparison: a bracket key steps the left pane; the right pane loads the left pane's
// preset once the left one has taken it; other keys are not the view's.
TEST(ShellComparisonView, RightPaneFollowsTheLeftPanesPreset) {
    ViewRig rig;
    rig.api->deck.names = {"One", "Two"};
    FakeSurface left, right;
    vorlind::VisualizerComparisonView::Config c;
    c.api = rig.api;
    c.defaults = rig.defaults;
    c.timers = &rig.timers;
    c.legacySurface = &left;
    c.astSurface = &right;
    vorlind::VisualizerComparisonView view(std::move(c));
    std::vector<std::string> reported;
    view.onPresetChanged = [&](const std::string& name) { reported.push_back(name); };
    EXPECT_EQ(rig.api->count("setAutoAdvance 0"), 2);
    EXPECT_TRUE(rig.api->has("create 1"));
    EXPECT_TRUE(rig.api->has("create 0"));
    EXPECT_FALSE(view.keyDown("x"));
    view.legacyView().activate();
    view.startPresetTimer();
    EXPECT_TRUE(view.keyDown("]"));
    EXPECT_EQ(rig.api->count("loadPreset "), 0);
    left.tick();
    EXPECT_EQ(rig.api->count("loadPreset "), 1);
    ASSERT_FALSE(reported.empty());
    // The timer restarts with each synchronisation: a random step 30 s after the last.
    rig.timers.advance(29000);
    EXPECT_EQ(rig.api->count("randomPreset"), 0);
    rig.timers.advance(1000);
    EXPECT_EQ(rig.api->count("randomPreset"), 1);
}

// The split for any width: equal clips either side of the 2-point divider (the right one
// takes an odd point), both panes the view's width, the right one ending at its clip's
// right edge, the tags 6 points in from the view's and the divider's edges.
TEST(ShellComparisonView, LayoutSplitsAtTheDividerForAnyWidth) {
    using L = vorlind::VisualizerComparisonView::Layout;
    struct Case {
        int width;
        L expected;
    };
    const Case cases[] = {
        {960, L{0, 479, 479, 481, 479, 960, 0, -481, 6, 487, 6}},
        {641, L{0, 319, 319, 321, 320, 641, 0, -321, 6, 327, 6}},
        {2, L{0, 0, 0, 2, 0, 2, 0, -2, 6, 8, 6}},
        {0, L{0, 0, 0, 2, 0, 0, 0, 0, 6, 8, 6}},
    };
    for (const Case& c : cases) {
        const L l = vorlind::VisualizerComparisonView::layout(c.width);
        EXPECT_EQ(l, c.expected) << c.width;
        // The picture the right clip shows is the right part of a full-width picture.
        EXPECT_EQ(l.rightClipX + l.rightClipWidth, c.width > 2 ? c.width : 2) << c.width;
    }
}

// The media controls' commands reach the engine through the model: Play only starts (an
// MPRIS Play on a playing player has no effect), Pause only pauses, a position becomes whole
// milliseconds and the entry's elapsed time follows without touching the rate.
TEST(ShellNowPlayingService, CommandsReachTheEngine) {
    ShellRig rig;
    auto& d = rig.launch({"--token", "t"});
    BriskenEngine* h = rig.engineHandle();
    using vorlind::RemoteCommand;
    using vorlind::RemoteCommandEvent;
    const auto run = [&](RemoteCommand c, std::optional<double> seconds = std::nullopt) {
        return rig.mpris.dispatch(RemoteCommandEvent{c, seconds});
    };
    rig.api->fireState(h, true, false);
    rig.api->fireTrack(h, ShellRig::track("Song", "5", 200000));
    rig.advance(150);
    ASSERT_TRUE(rig.mpris.nowPlayingInfo().has_value());
    const auto rate = rig.mpris.nowPlayingInfo()->playbackRate;

    EXPECT_EQ(run(RemoteCommand::Play), vorlind::CommandStatus::Success);
    EXPECT_EQ(run(RemoteCommand::TogglePlayPause), vorlind::CommandStatus::Success);
    EXPECT_EQ(run(RemoteCommand::Pause), vorlind::CommandStatus::Success);
    // The toggle and the pause while playing; the engine has not reported either yet.
    EXPECT_EQ(callsStartingWith(rig.api->callsOf(h), "playPause"), 2);
    rig.api->fireState(h, true, true);
    rig.settle();
    EXPECT_EQ(run(RemoteCommand::Pause), vorlind::CommandStatus::Success);
    EXPECT_EQ(callsStartingWith(rig.api->callsOf(h), "playPause"), 2);
    EXPECT_EQ(run(RemoteCommand::Play), vorlind::CommandStatus::Success);
    EXPECT_EQ(callsStartingWith(rig.api->callsOf(h), "playPause"), 3);

    EXPECT_EQ(run(RemoteCommand::ChangePlaybackPosition, 83.4567), vorlind::CommandStatus::Success);
    EXPECT_EQ(callsStartingWith(rig.api->callsOf(h), "seek 83456"), 1);
    EXPECT_DOUBLE_EQ(rig.mpris.nowPlayingInfo()->elapsedSeconds.value_or(0), 83.456);
    EXPECT_EQ(rig.mpris.nowPlayingInfo()->playbackRate, rate);
    EXPECT_EQ(run(RemoteCommand::ChangePlaybackPosition), vorlind::CommandStatus::CommandFailed);
    run(RemoteCommand::ChangePlaybackPosition, -1.0);
    run(RemoteCommand::ChangePlaybackPosition, 1e12);
    EXPECT_EQ(callsStartingWith(rig.api->callsOf(h), "seek"), 1);
    run(RemoteCommand::NextTrack);
    run(RemoteCommand::PreviousTrack);
    EXPECT_EQ(callsStartingWith(rig.api->callsOf(h), "next"), 1);
    EXPECT_EQ(callsStartingWith(rig.api->callsOf(h), "previous"), 1);
    // Stop stops (it used to pause).
    const int toggles = callsStartingWith(rig.api->callsOf(h), "playPause");
    EXPECT_EQ(run(RemoteCommand::Stop), vorlind::CommandStatus::Success);
    EXPECT_EQ(callsStartingWith(rig.api->callsOf(h), "stop"), 1);
    EXPECT_EQ(callsStartingWith(rig.api->callsOf(h), "playPause"), toggles);

    // After sign-out the service is gone and every command of its has gone with it.
    d.signOut();
    rig.settle();
    EXPECT_FALSE(rig.mpris.canRun(RemoteCommand::TogglePlayPause));
}

// What the media controls offer and show follows the player: nothing to play or skip
// before a track is there; the volume is the engine's own, read and written; a position the
// poll reads that is not where the shown one has run to (a restart) is taken at once, while
// one still behind a seek the controls asked for is waited out.
TEST(ShellNowPlayingService, QueueStateVolumeAndJumps) {
    ShellRig rig;
    rig.launch({"--token", "t"});
    BriskenEngine* h = rig.engineHandle();
    using vorlind::RemoteCommand;
    for (RemoteCommand c : {RemoteCommand::NextTrack, RemoteCommand::PreviousTrack,
                            RemoteCommand::Play, RemoteCommand::ChangePlaybackPosition})
        EXPECT_FALSE(rig.mpris.canRun(c)) << static_cast<int>(c);
    rig.api->fireTrack(h, ShellRig::track("Song", "5", 200000));
    rig.api->fireState(h, true, false);
    rig.advance(150);
    for (RemoteCommand c : {RemoteCommand::NextTrack, RemoteCommand::PreviousTrack,
                            RemoteCommand::Play, RemoteCommand::ChangePlaybackPosition})
        EXPECT_TRUE(rig.mpris.canRun(c)) << static_cast<int>(c);
    // On the last track of its queue nothing follows: no Next, the rest as before.
    BriskenTrackInfo last = ShellRig::track("Last", "7", 200000);
    last.queue_index = 2;
    last.queue_count = 3;
    rig.api->fireTrack(h, last);
    rig.advance(150);
    EXPECT_FALSE(rig.mpris.canRun(RemoteCommand::NextTrack));
    for (RemoteCommand c : {RemoteCommand::PreviousTrack, RemoteCommand::Play,
                            RemoteCommand::ChangePlaybackPosition, RemoteCommand::Stop})
        EXPECT_TRUE(rig.mpris.canRun(c)) << static_cast<int>(c);
    BriskenTrackInfo middle = ShellRig::track("Middle", "6", 200000);
    middle.queue_index = 1;
    middle.queue_count = 3;
    rig.api->fireTrack(h, middle);
    rig.advance(150);
    EXPECT_TRUE(rig.mpris.canRun(RemoteCommand::NextTrack));

    // The engine's volume, both ways (the fake engine starts at 100).
    EXPECT_DOUBLE_EQ(rig.mpris.volume(), 1.0);
    GVariant* value = g_variant_ref_sink(g_variant_new_double(0.2));
    rig.mpris.writeProperty("Volume", value);
    g_variant_unref(value);
    EXPECT_EQ(callsStartingWith(rig.api->callsOf(h), "setMasterVolume 20"), 1);
    EXPECT_DOUBLE_EQ(rig.mpris.volume(), 0.2);
    value = g_variant_ref_sink(g_variant_new_double(7.0));  // beyond the range: the loudest
    rig.mpris.writeProperty("Volume", value);
    g_variant_unref(value);
    EXPECT_DOUBLE_EQ(rig.mpris.volume(), 1.0);

    // Polled positions: one in step is left alone, a restart is published.
    auto service = rig.delegate->nowPlayingService();
    ASSERT_NE(service, nullptr);
    const auto shownNow = [&] {
        return vorlind::mpris_rules::positionMicros(rig.mpris.nowPlayingInfo(),
                                                    std::chrono::steady_clock::now());
    };
    service->syncPosition(static_cast<uint32_t>(shownNow() / 1000 + 300));
    EXPECT_NEAR(rig.mpris.nowPlayingInfo()->elapsedSeconds.value_or(-1), 0.0, 0.3);
    rig.mpris.dispatch({RemoteCommand::ChangePlaybackPosition, 120.0});
    EXPECT_DOUBLE_EQ(rig.mpris.nowPlayingInfo()->elapsedSeconds.value_or(0), 120.0);
    service->syncPosition(500);  // the engine has not got there yet: waited out
    EXPECT_DOUBLE_EQ(rig.mpris.nowPlayingInfo()->elapsedSeconds.value_or(0), 120.0);
    // So is a change of the engine's state that comes first (a seek may cause one), its
    // position still the old one: the pause holds the seek's position.
    rig.api->fireState(h, true, true);
    rig.advance(150);
    EXPECT_EQ(rig.mpris.playbackState(), vorlind::NowPlayingPlaybackState::Paused);
    EXPECT_NEAR(shownNow() / 1e6, 120.0, 0.5);
    rig.api->fireState(h, true, false);
    rig.advance(150);
    EXPECT_NEAR(shownNow() / 1e6, 120.0, 0.5);
    service->syncPosition(120100);  // there
    service->syncPosition(200);     // and now a restart
    EXPECT_DOUBLE_EQ(rig.mpris.nowPlayingInfo()->elapsedSeconds.value_or(0), 0.2);
}

// A click on a row sends the sinks with that speaker added or taken out, and the rows are
// read again 0.15 s later; the reads run off the main thread.
TEST(ShellSpeakerSubmenu, TogglesSendTheSinksAndRefreshLater) {
    ShellRig rig;
    rig.api->setCreateScript([](vtest::FakeEngineApi::Script& s) {
        s.speakers = {{"a", "Kitchen", "", true, false, true, 40},
                      {"b", "Porch", "", false, false, false, 0}};
    });
    auto& d = rig.launch({"--token", "t"});
    BriskenEngine* h = rig.engineHandle();
    auto submenu = d.speakerSubmenu();
    ASSERT_EQ(submenu->menu()->items.size(), 2u);
    const auto& porch = submenu->menu()->items[1]->speaker;
    EXPECT_FALSE(porch.alive);
    EXPECT_FALSE(porch.isSending);
    porch.onToggle();
    rig.settle();  // the sinks are read off the main thread first
    EXPECT_TRUE(submenu->refreshPending());
    const auto sinks = rig.api->callsOf(h);
    const bool both = callsStartingWith(sinks, "setMeshSinks a,b") == 1 ||
                      callsStartingWith(sinks, "setMeshSinks b,a") == 1;
    EXPECT_TRUE(both);
    submenu->menu()->items[0]->speaker.onVolume(37);
    EXPECT_EQ(callsStartingWith(rig.api->callsOf(h), "setMeshSpeakerVolume a 37"), 1);
    rig.api->with(h, [](vtest::FakeEngineApi::Script& s) { s.speakers.clear(); });
    rig.advance(160);
    ASSERT_EQ(submenu->menu()->items.size(), 1u);
    EXPECT_EQ(submenu->menu()->items[0]->title, "No speakers found");
    EXPECT_FALSE(submenu->menu()->items[0]->enabled);
}

// The overlay shows only the retry; why the sign-in failed goes to the log as a warning
// (and so to the terminal), once per attempt; a stopped session's end is no failure.
TEST(ShellAuthOverlay, AFailureIsLoggedOncePerAttempt) {
    ShellRig rig;
    auto& d = rig.launch();
    auto overlay = d.authOverlay();
    ASSERT_NE(overlay, nullptr);
    auto shown = rig.ui.window()->overlay;
    const std::string line =
        "log 2 SignIn Sign-in failed: PIN request failed: Could not resolve host: plex.tv";
    PinAuthSession* weak = overlay->weakHandle;
    rig.api->clearCalls();
    rig.api->firePinError(overlay->strongHandle, "PIN request failed: no");
    rig.api->firePinError(weak, "PIN request failed: Could not resolve host: plex.tv");
    rig.api->firePinError(weak, "PIN request failed: Could not resolve host: plex.tv");
    EXPECT_TRUE(shown->retry);
    EXPECT_EQ(callsStartingWith(rig.api->calls(), "log 2 SignIn"), 1);
    EXPECT_EQ(callsStartingWith(rig.api->calls(), line), 1);

    shown->onRetry();
    rig.api->firePinError(weak, "PIN polling cancelled");  // the stopped session's end
    EXPECT_FALSE(shown->retry);
    rig.api->firePinError(overlay->weakHandle,
                          "PIN request failed: Could not resolve host: plex.tv");
    EXPECT_TRUE(shown->retry);
    EXPECT_EQ(callsStartingWith(rig.api->calls(), "log 2 SignIn"), 2);
}

// With the account service out of reach the window says so, in words a user reads; it
// tries again by itself every 30 s (those
// failures are information in the log, not warnings at the terminal) and at once with the
// button, showing that it does. It used to show only the button, which seemed to do nothing.
TEST(ShellAuthOverlay, AnOfflineSignInSaysWhyAndTriesAgain) {
    ShellRig rig;
    auto& d = rig.launch();
    auto overlay = d.authOverlay();
    ASSERT_NE(overlay, nullptr);
    auto shown = rig.ui.window()->overlay;
    const std::string offline =
        "The Plex sign-in service (plex.tv)\ncannot be reached. Check the network.\n"
        "Trying again every 30 s,\nor choose Sign In.";
    rig.api->firePinError(overlay->weakHandle,
                          "PIN request failed: Could not resolve host: plex.tv");
    EXPECT_EQ(shown->instruction, std::optional<std::string>(offline));
    EXPECT_TRUE(shown->retry);

    // By itself, after 30 s: a new attempt, under way on screen.
    rig.api->clearCalls();
    rig.advance(29000);
    EXPECT_EQ(callsStartingWith(rig.api->calls(), "pinAuthCreate"), 0);
    rig.advance(1000);
    EXPECT_EQ(callsStartingWith(rig.api->calls(), "pinAuthCreate"), 2);
    EXPECT_EQ(shown->instruction,
              std::optional<std::string>("Reaching the Plex sign-in service (plex.tv)\u2026"));
    EXPECT_FALSE(shown->retry);
    rig.api->firePinError(overlay->weakHandle, "PIN request failed: Connection refused");
    EXPECT_EQ(shown->instruction, std::optional<std::string>(offline));
    EXPECT_EQ(callsStartingWith(rig.api->calls(),
                                "log 1 SignIn Sign-in failed: PIN request "
                                "failed: Connection refused"),
              1);
    EXPECT_EQ(callsStartingWith(rig.api->calls(), "log 2 SignIn"), 0);

    // The button: at once, and its failure is a warning.
    rig.api->clearCalls();
    shown->onRetry();
    EXPECT_EQ(callsStartingWith(rig.api->calls(), "pinAuthCreate"), 2);
    rig.api->firePinError(overlay->weakHandle, "PIN request failed: Timeout was reached");
    EXPECT_EQ(callsStartingWith(rig.api->calls(), "log 2 SignIn"), 1);
    // Once the service answers, the code and its instruction are back.
    rig.advance(30000);
    rig.api->firePin(overlay->weakHandle, "ABCD", "3");
    EXPECT_EQ(shown->pin, std::optional<std::string>("ABCD"));
    EXPECT_EQ(shown->instruction,
              std::optional<std::string>(vorlind::AuthOverlayView::instructionFor("plex.tv")));
    // A code nobody entered in time is said as such.
    EXPECT_EQ(vorlind::AuthOverlayView::failureText("PIN polling timed out", "plex.tv"),
              "The code was not entered in time.\nA new one comes in 30 s,\nor choose Sign In.");
    EXPECT_EQ(vorlind::AuthOverlayView::failureText("Invalid PIN response", "plex.tv"),
              "The Plex sign-in service (plex.tv)\nanswered in a way this app\ndoes not "
              "understand. Trying again every 30 s,\nor choose Sign In.");
}

// The sign-in overlay's sessions: the weak one's failure offers a retry, the strong one's
// does not; a retry stops both first; a PIN for a stopped session starts nothing.
TEST(ShellAuthOverlay, RetryAndStoppedSessions) {
    ShellRig rig;
    auto& d = rig.launch();
    auto overlay = d.authOverlay();
    ASSERT_NE(overlay, nullptr);
    auto shown = rig.ui.window()->overlay;
    PinAuthSession* weak = overlay->weakHandle;
    PinAuthSession* strong = overlay->strongHandle;
    rig.api->firePinError(strong, "no");
    EXPECT_FALSE(shown->retry);
    EXPECT_EQ(shown->qrSets, 0);
    rig.api->firePinError(weak, "no");
    EXPECT_TRUE(shown->retry);

    rig.api->clearCalls();
    ASSERT_TRUE(shown->onRetry);
    shown->onRetry();
    EXPECT_FALSE(shown->retry);
    const auto calls = rig.api->calls();
    EXPECT_EQ(callsStartingWith(calls, "pinAuthCancel"), 2);
    EXPECT_EQ(callsStartingWith(calls, "pinAuthDestroy"), 2);
    EXPECT_EQ(callsStartingWith(calls, "pinAuthCreate"), 2);
    EXPECT_NE(overlay->weakHandle, weak);

    rig.api->clearCalls();
    rig.api->firePin(weak, "OLD", "1");
    EXPECT_EQ(callsStartingWith(rig.api->calls(), "pinAuthPoll"), 0);
    EXPECT_FALSE(shown->pin.has_value());
}
