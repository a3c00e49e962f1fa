// The app delegate over the real engine model and the scripted engine: start-up with and
// without a token, the change handling (debounced and not), the overlay feed, the window's
// keys, the status menu, sign-in through the overlay and sign-out.

#include <gtest/gtest.h>

#include <set>

#include "app/shell/auth_overlay_view.h"
#include "app/shell/menu_rules.h"
#include "app/shell/now_playing_service.h"
#include "app/shell/now_playing_state.h"
#include "app/shell/speaker_submenu.h"
#include "app/shell/visualizer_view.h"
#include "tests/app/shell/shell_rig.h"

namespace {

using shelltest::ShellRig;

int countOf(const std::vector<std::string>& calls, const std::string& prefix) {
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// evdev codes of the window's keys.
constexpr uint32_t kKeyD = 32, kKeyO = 24, kKeyC = 46, kKeyRightBrace = 27, kKeySpace = 57,
                   kKeyEsc = 1, kKeyA = 30;

}  // namespace

// Without a token: the window with the overlay over a backdrop, two PIN sessions; the first
// token stores the sign-in, hides the window and connects with the settings file's values
// and the receiver's defaults, whatever the command line said.
TEST(ShellDelegateSignIn, LaunchWithoutTokenSignsInThroughTheOverlay) {
    ShellRig rig;
    rig.viz->deck.names = {"Alpha", "Vorlind Sign In", "Gamma"};
    rig.defaults->setString("BriskenServerURL", "http://saved:32400");
    auto& d = rig.launch({"--ovra-port", "5000"});

    EXPECT_EQ(rig.services.front(), "registerUrlProtocol");
    ASSERT_NE(rig.ui.window(), nullptr);
    EXPECT_TRUE(rig.ui.window()->visible);
    ASSERT_NE(d.authOverlay(), nullptr);
    EXPECT_TRUE(rig.ui.window()->overlay->visible);
    EXPECT_TRUE(rig.viz->has("setAutoAdvance 0"));
    EXPECT_TRUE(rig.viz->has("loadPresetAt 1"));
    // The backdrop draws within the budget that costs little.
    ASSERT_NE(d.visualizerView(), nullptr);
    EXPECT_EQ(d.visualizerView()->budget().maxFps, vorlind::VisualizerView::kBackdropBudget.maxFps);
    // A settings write (the window's size, the scaler's entries) keeps the backdrop on.
    rig.viz->clearCalls();
    rig.defaults->setString("VorlindAmpViz", "0 0 640 360");
    rig.settle();
    EXPECT_TRUE(rig.viz->has("setAutoAdvance 0"));
    EXPECT_FALSE(rig.viz->has("setAutoAdvance 1"));
    EXPECT_EQ(countOf(rig.api->calls(), "pinAuthCreate"), 2);
    EXPECT_TRUE(rig.item("signIn")->visible);
    // No engine model: "Settings…" says that the sign-in comes first and leads there (it
    // used to do nothing, silently).
    EXPECT_EQ(rig.item("settings")->title, "Settings\u2026 (sign in first)");
    rig.ui.window()->visible = false;
    rig.choose("settings");
    rig.settle();
    EXPECT_TRUE(rig.ui.settings.empty());
    EXPECT_TRUE(rig.ui.window()->visible);
    ASSERT_NE(d.authOverlay(), nullptr);
    EXPECT_TRUE(rig.ui.window()->overlay->visible);

    PinAuthSession* weak = d.authOverlay()->weakHandle;
    PinAuthSession* strong = d.authOverlay()->strongHandle;
    ASSERT_NE(weak, nullptr);
    ASSERT_NE(strong, nullptr);
    rig.api->firePin(weak, "ABCD", "11");
    EXPECT_EQ(rig.ui.window()->overlay->pin, "ABCD");
    EXPECT_EQ(rig.ui.window()->overlay->instruction,
              "Point your camera at the code\nor visit plex.tv/link and enter");
    rig.api->firePin(strong, "EFGH", "12");
    EXPECT_NE(rig.ui.window()->overlay->qr, nullptr);

    auto overlay = rig.ui.window()->overlay;
    rig.viz->clearCalls();
    rig.api->fireToken(weak, "tok-1", "user");
    rig.settle();
    // A late token of the other session changes nothing.
    rig.api->fireToken(strong, "tok-2", "user");
    rig.settle();
    EXPECT_EQ(rig.credentials->read("BriskenAuthToken"), "tok-1");
    EXPECT_TRUE(overlay->faded);
    EXPECT_EQ(d.authOverlay(), nullptr);
    EXPECT_FALSE(rig.ui.window()->visible);
    EXPECT_TRUE(rig.viz->has("setPresetDuration 30"));
    EXPECT_TRUE(rig.viz->has("setAutoAdvance 1"));
    EXPECT_EQ(d.visualizerView()->budget().maxFps, vorlind::VisualizerView::kFullBudget.maxFps);
    ASSERT_NE(d.engine(), nullptr);
    EXPECT_EQ(rig.api->createdCount(), 1);
    EXPECT_EQ(countOf(rig.api->calls(), "ovraStart 9999 150"), 1);
    EXPECT_FALSE(rig.item("signIn")->visible);
    EXPECT_EQ(d.engine()->serverURL, "http://saved:32400");
    const std::vector<std::string> cloud = {"registerUrlProtocol",
                                            "configure https://clients.plex.tv tok-1", "pull"};
    EXPECT_EQ(rig.services, cloud);
}

// A token an earlier version left in the settings file is moved into the credential store
// and used; a "token" pair on the command line wins even when empty.
TEST(ShellDelegateStartUp, StoredTokenMovesAndTheCommandLineWins) {
    {
        ShellRig rig;
        rig.defaults->setString("BriskenAuthToken", "old");
        auto& d = rig.launch({"--server", "http://cli:1", "--ovra-port", "+5000",
                              "--ovra-buffer-ms", "-20", "--ovra-group", "239.1.2.3"});
        EXPECT_FALSE(rig.defaults->contains("BriskenAuthToken"));
        EXPECT_EQ(rig.credentials->read("BriskenAuthToken"), "old");
        ASSERT_NE(d.engine(), nullptr);
        EXPECT_EQ(d.engine()->serverURL, "http://cli:1");
        EXPECT_EQ(countOf(rig.api->calls(), "ovraStart 5000 -20 239.1.2.3"), 1);
        EXPECT_EQ(rig.ui.window(), nullptr);  // no window with a token
        // The update channels follow the setting at every question.
        EXPECT_TRUE(d.updaterDelegate().allowedChannels().empty());
        rig.defaults->setBool("BriskenReceiveBetaUpdates", true);
        EXPECT_EQ(d.updaterDelegate().allowedChannels(), std::set<std::string>{"beta"});
        rig.defaults->setString("BriskenReceiveBetaUpdates", "yes");
        EXPECT_TRUE(d.updaterDelegate().allowedChannels().empty());
    }
    {
        ShellRig rig;
        ASSERT_TRUE(rig.credentials->write("BriskenAuthToken", "kept"));
        auto& d = rig.launch({"--token", ""});
        EXPECT_EQ(d.engine(), nullptr);
        ASSERT_NE(rig.ui.window(), nullptr);
        EXPECT_NE(d.authOverlay(), nullptr);
    }
    {
        // The overlay demo opens the window even with a token.
        ShellRig rig;
        auto& d = rig.launch({"--token", "t"},
                             [](vorlind::MenuBarAppDelegate::Config& c) { c.osdDemoMode = true; });
        ASSERT_NE(rig.ui.window(), nullptr);
        EXPECT_TRUE(rig.ui.window()->visible);
        EXPECT_TRUE(rig.viz->has("osdDemo"));
        EXPECT_NE(d.engine(), nullptr);
        EXPECT_TRUE(vorlind::MenuBarAppDelegate::osdDemoModeFrom("1"));
        EXPECT_FALSE(vorlind::MenuBarAppDelegate::osdDemoModeFrom(" 1"));
        EXPECT_FALSE(vorlind::MenuBarAppDelegate::osdDemoModeFrom(nullptr));
    }
}

// A burst of changes every 50 ms: the overlay is fed for each, the media controls and the
// menu once, 100 ms after the last.
TEST(ShellDelegateChanges, DebouncedHandlerWaitsForQuietWhileTheOverlayFollowsEachChange) {
    ShellRig rig;
    auto& d = rig.launch({"--token", "t"});
    BriskenEngine* h = rig.engineHandle();
    ASSERT_NE(h, nullptr);
    d.toggleVisualizer();
    rig.settle();
    rig.api->fireTrack(h, ShellRig::track("Song", "123"));
    rig.api->fireState(h, true, false);
    rig.settle();
    rig.viz->clearCalls();
    EXPECT_FALSE(rig.mpris.nowPlayingInfo().has_value());

    for (int i = 0; i < 5; ++i) {
        d.engine()->notifyChanged();
        rig.settle();
        rig.advance(50);
        EXPECT_FALSE(rig.mpris.nowPlayingInfo().has_value()) << i;
    }
    EXPECT_GE(rig.viz->count("osdSetPlayback"), 5);
    rig.advance(60);
    ASSERT_TRUE(rig.mpris.nowPlayingInfo().has_value());
    EXPECT_EQ(rig.mpris.nowPlayingInfo()->title, "Song");
    EXPECT_EQ(rig.mpris.playbackState(), vorlind::NowPlayingPlaybackState::Playing);
    EXPECT_EQ(d.nowPlayingState()->title.get(), "Song");
    EXPECT_EQ(d.nowPlayingState()->subtitle.get(), "Artist \u2014 Album");
    EXPECT_EQ(rig.ui.status->icon, vorlind::menu_rules::kIconPlaying);

    // Stopped: the entry goes and the state says so.
    rig.api->fireState(h, false, false);
    rig.advance(150);
    EXPECT_FALSE(rig.mpris.nowPlayingInfo().has_value());
    EXPECT_EQ(rig.mpris.playbackState(), vorlind::NowPlayingPlaybackState::Stopped);
}

// Per-track preset steps happen only with the window shown; the key is remembered anyway.
TEST(ShellDelegateChanges, PerTrackPresetStepOnlyWithTheWindowShown) {
    ShellRig rig;
    rig.viz->deck.names = {"A", "B", "C"};
    rig.defaults->setInt("BriskenVizAdvanceMode", 1);
    auto& d = rig.launch({"--token", "t"});
    BriskenEngine* h = rig.engineHandle();
    d.toggleVisualizer();
    d.hideVisualizerWindow();
    rig.settle();
    rig.viz->clearCalls();
    rig.api->fireTrack(h, ShellRig::track("One", "1"));
    rig.advance(150);
    EXPECT_EQ(rig.viz->count("nextPreset"), 0);
    d.showVisualizerWindow();
    rig.api->fireState(h, true, false);
    rig.advance(150);
    EXPECT_EQ(rig.viz->count("nextPreset"), 0);  // the same track: no step
    rig.api->fireTrack(h, ShellRig::track("Two", "2"));
    rig.advance(150);
    EXPECT_EQ(rig.viz->count("nextPreset"), 1);
}

// The overlay hears of a local track once by its key, its art and levels once each, the
// position every 0.5 s; then of the live stream's track; then it is cleared once.
TEST(ShellDelegateOverlay, LocalThenReceivedTrackThenNothing) {
    ShellRig rig;
    auto& d = rig.launch({"--token", "t"});
    BriskenEngine* h = rig.engineHandle();
    d.toggleVisualizer();
    rig.settle();
    rig.viz->clearCalls();

    rig.api->fireTrack(h, ShellRig::track("Song", "123"));
    rig.settle();
    EXPECT_EQ(rig.viz->matching("osdSetTrack"),
              std::vector<std::string>{"osdSetTrack Song|Artist|Album|local:123|1|20000"});
    auto art = std::make_shared<vorlind::ArtImage>();
    art->width = 1200;
    art->height = 600;
    art->rgba.assign(1200 * 600 * 4, 0x80);
    d.engine()->albumArtImage = art;
    d.engine()->playbackState.seekprintData = std::vector<float>{0.1f, 0.5f, 0.9f};
    d.pushOsd();
    d.pushOsd();
    EXPECT_EQ(rig.viz->count("osdSetTrack"), 1);
    EXPECT_EQ(rig.viz->matching("osdSetArt"),
              (std::vector<std::string>{"osdSetArt none", "osdSetArt 600x300"}));
    EXPECT_EQ(rig.viz->matching("osdSetSeekprint"),
              (std::vector<std::string>{"osdSetSeekprint 0", "osdSetSeekprint 3"}));
    const int before = rig.viz->count("osdSetPlayback");
    rig.advance(1000);
    EXPECT_GE(rig.viz->count("osdSetPlayback") - before, 2);

    // The local track goes; the live stream's sender has one.
    d.engine()->trackRatingKey.clear();
    rig.api->with(h, [](vtest::FakeEngineApi::Script& s) {
        vtest::FakeEngineApi::Metadata m;
        m.source = "den";
        m.trackId = "77";
        m.title = "Far";
        m.durationMs = 9000;
        m.positionMs = 1000;
        m.playbackState = 4;
        s.ovraMetadata = m;
        s.ovraRunning = true;
    });
    rig.viz->clearCalls();
    d.pushOsd();
    EXPECT_EQ(rig.viz->matching("osdSetTrack"),
              std::vector<std::string>{"osdSetTrack Far|||ovra:den:77|0|9000"});
    EXPECT_EQ(rig.viz->matching("osdSetPlayback").back(), "osdSetPlayback 3 1000 9000");

    rig.api->with(h, [](vtest::FakeEngineApi::Script& s) { s.ovraMetadata.reset(); });
    rig.viz->clearCalls();
    d.pushOsd();
    d.pushOsd();
    EXPECT_EQ(rig.viz->count("osdClear"), 1);
    EXPECT_EQ(d.osdTrackKey(), "");
}

// The window's keys are taken only while it has the focus; O with nothing stored turns the
// overlay off; Escape leaves full screen first, then hides.
TEST(ShellDelegateKeys, WindowKeysOnlyWhileItIsKey) {
    ShellRig rig;
    rig.viz->deck.names = {"A", "B"};
    auto& d = rig.launch({"--token", "t"});
    d.toggleVisualizer();
    rig.settle();
    auto window = rig.ui.window();
    rig.viz->clearCalls();

    EXPECT_FALSE(rig.ui.press(kKeyA));
    EXPECT_TRUE(rig.ui.press(kKeyRightBrace));
    EXPECT_EQ(rig.viz->count("nextPreset"), 1);
    EXPECT_TRUE(rig.ui.press(kKeyO));
    EXPECT_EQ(rig.defaults->getBool("BriskenShowVizOSD"), false);
    EXPECT_TRUE(rig.viz->has("osdSetSettings 0 6000 400 1110"));
    EXPECT_TRUE(rig.ui.press(kKeyC));
    EXPECT_EQ(rig.defaults->getBool("BriskenOsdChip"), true);
    EXPECT_TRUE(d.osdChipMode());
    EXPECT_TRUE(rig.ui.press(kKeyD));
    EXPECT_TRUE(d.visualizerView()->hudVisible());
    EXPECT_TRUE(rig.ui.press(kKeySpace));
    EXPECT_EQ(countOf(rig.api->callsOf(rig.engineHandle()), "playPause"), 1);

    window->fullScreen = true;
    EXPECT_TRUE(rig.ui.press(kKeyEsc));
    EXPECT_FALSE(window->fullScreen);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(rig.ui.press(kKeyEsc));
    EXPECT_FALSE(window->visible);
    // Hidden, not key: keys pass on.
    EXPECT_FALSE(rig.ui.press(kKeyRightBrace));

    // Shown again: the same window and visualizer, a random preset, no new folder.
    const int folders = rig.viz->count("setPresetDirectory");
    rig.choose("showVisualizer");
    EXPECT_EQ(rig.ui.windows.size(), 1u);
    EXPECT_EQ(rig.viz->count("setPresetDirectory"), folders);
    EXPECT_GE(rig.viz->count("randomPreset"), 1);
    EXPECT_TRUE(rig.item("showVisualizer")->checked);
    window->key = false;
    EXPECT_FALSE(rig.ui.press(kKeyRightBrace));
}

// The window's close button releases the view and its visualizer; the menu's check mark
// follows on the next opening; the next show makes both anew.
TEST(ShellDelegateWindow, CloseReleasesAndTheAudioTapIsDetached) {
    ShellRig rig;
    auto& d = rig.launch({"--token", "t"});
    BriskenEngine* h = rig.engineHandle();
    rig.api->with(h, [](vtest::FakeEngineApi::Script& s) {
        s.mixerSampleRate = 48000;
        s.audioLatencyMs = 42.5f;
    });
    d.showVisualizerWindow();
    rig.settle();
    EXPECT_TRUE(rig.viz->has("setAudioDelay 42.5 48000"));
    EXPECT_NE(rig.api->tapOf(h).first, nullptr);
    const float samples[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_TRUE(rig.api->fireTap(h, samples, 4));
    EXPECT_EQ(rig.viz->pushedValues.load(), 4u);

    rig.ui.lastWindow->close();
    rig.settle();
    EXPECT_EQ(d.visualizerView(), nullptr);
    EXPECT_EQ(d.vizWindow(), nullptr);
    EXPECT_EQ(rig.viz->destroyed(), 1);
    EXPECT_EQ(rig.viz->scalersDestroyed(), 1);
    // Closing the last window does not end the program.
    EXPECT_EQ(rig.ui.terminations, 0);
    EXPECT_FALSE(vorlind::MenuBarAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    rig.api->fireTap(h, samples, 4);
    EXPECT_EQ(rig.viz->pushedValues.load(), 4u);
    rig.ui.status->menu->willOpen();
    EXPECT_FALSE(rig.item("showVisualizer")->checked);
    rig.choose("showVisualizer");
    EXPECT_EQ(rig.ui.windows.size(), 2u);
    EXPECT_TRUE(rig.item("showVisualizer")->checked);
}

// The menu's panel and icon follow the engine model; the buttons reach the engine; the
// art is loaded once per address.
TEST(ShellDelegateMenu, PanelFollowsTheModelAndLoadsArtOncePerAddress) {
    ShellRig rig;
    auto& d = rig.launch({"--token", "t"});
    BriskenEngine* h = rig.engineHandle();
    auto& e = *d.engine();
    e.trackTitle = "";
    e.trackArtist = "";
    e.trackAlbum = "Album";
    e.isPlaying = true;
    e.isPaused = true;
    e.albumArtURL = "http://srv/art.jpg";
    rig.ui.status->menu->willOpen();
    const auto& state = *d.nowPlayingState();
    EXPECT_EQ(state.title.get(), "Not Playing");
    EXPECT_EQ(state.subtitle.get(), "");
    EXPECT_FALSE(state.isPlaying.get());
    EXPECT_EQ(rig.ui.status->icon, vorlind::menu_rules::kIconPlaying);
    rig.ui.status->menu->willOpen();
    EXPECT_EQ(rig.images->requests, std::vector<std::string>{"http://srv/art.jpg"});
    e.albumArtURL.reset();
    rig.ui.status->menu->willOpen();
    EXPECT_EQ(rig.images->requests.size(), 1u);
    EXPECT_EQ(state.artImage.get(), nullptr);

    d.nowPlayingState()->pressPlayPause();
    d.nowPlayingState()->pressNext();
    d.nowPlayingState()->pressPrevious();
    const auto calls = rig.api->callsOf(h);
    EXPECT_EQ(countOf(calls, "playPause"), 1);
    EXPECT_EQ(countOf(calls, "next"), 1);
    EXPECT_EQ(countOf(calls, "previous"), 1);

    // Settings: one window; a second choice brings it to the front.
    rig.choose("settings");
    rig.choose("settings");
    ASSERT_EQ(rig.ui.settings.size(), 1u);
    EXPECT_EQ(rig.ui.settings[0]->fronts, 2);
}

// Sign-out from the settings window: the window closes first, the tap is detached before
// the model goes, the token is removed, the menu is rebuilt with "Sign In…".
TEST(ShellDelegateSignOut, SignOutClearsTheAccountAndRebuildsTheMenu) {
    ShellRig rig;
    rig.api->setCreateScript([](vtest::FakeEngineApi::Script& s) {
        s.speakers = {{"u1", "Kitchen", "10.0.0.2", true, false, true, 40}};
    });
    ASSERT_TRUE(rig.credentials->write("BriskenAuthToken", "t"));
    auto& d = rig.launch();
    BriskenEngine* h = rig.engineHandle();
    ASSERT_NE(h, nullptr);
    auto speakers = d.speakerSubmenu();
    ASSERT_NE(speakers, nullptr);
    ASSERT_EQ(speakers->menu()->items.size(), 1u);
    EXPECT_EQ(speakers->menu()->items[0]->speaker.name, "Kitchen");
    d.showVisualizerWindow();
    rig.choose("settings");
    ASSERT_EQ(rig.ui.settings.size(), 1u);
    const int menus = rig.ui.status->menusSet;

    rig.ui.settings[0]->onSignOut();
    rig.settle();
    EXPECT_EQ(rig.ui.settings[0]->closes, 1);
    EXPECT_FALSE(rig.ui.settings[0]->alive);
    EXPECT_EQ(d.engine(), nullptr);
    EXPECT_EQ(d.nowPlayingService(), nullptr);
    EXPECT_FALSE(rig.ui.window()->visible);
    EXPECT_FALSE(rig.credentials->read("BriskenAuthToken").has_value());
    EXPECT_EQ(rig.ui.status->menusSet, menus + 1);
    EXPECT_TRUE(rig.item("signIn")->visible);
    // Signed out, the submenu's one row says why it lists no speakers.
    const auto signedOut = d.speakerSubmenu()->menu();
    ASSERT_EQ(signedOut->items.size(), 1u);
    EXPECT_EQ(signedOut->items[0]->title, "Sign in to find speakers");
    EXPECT_FALSE(signedOut->items[0]->enabled);
    // The tap reaches no visualizer any more, and the engine was cleared for sign-out.
    const float samples[2] = {0.5f, 0.5f};
    const uint64_t pushed = rig.viz->pushedValues.load();
    (void)rig.api->fireTap(h, samples, 2);
    EXPECT_EQ(rig.viz->pushedValues.load(), pushed);
    EXPECT_EQ(countOf(rig.api->callsOf(h), "clearForSignOut"), 1);
    rig.choose("settings");
    EXPECT_EQ(rig.ui.settings.size(), 1u);

    // Waking from sleep reaches whatever engine model exists: none now.
    rig.wake.emit();
    EXPECT_EQ(countOf(rig.api->calls(), "notifySocketsInvalidated"), 0);
}
