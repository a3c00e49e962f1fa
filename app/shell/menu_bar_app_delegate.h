#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/models/audio_engine.h"
#include "app/seam/signal.h"
#include "app/shell/beta_channel_updater_delegate.h"
#include "app/shell/cli_args.h"
#include "app/shell/shell_services.h"
#include "app/shell/shell_ui.h"
#include "app/shell/timers.h"

namespace vorlind {

class AuthOverlayView;
class CredentialStore;
class EngineApi;
class EngineReaper;
class ImageLoader;
class MainThread;
class NowPlayingInfoCenter;
class NowPlayingService;
class NowPlayingState;
class RemoteCommandCenter;
class SpeakerSubmenu;
class UserDefaults;
class VisualizerApi;
class VisualizerView;
class WorkQueue;

// The one object that owns the app side of the player: the engine model (present exactly
// while signed in), the status item with its menu and now-playing panel, the speakers
// submenu, the visualizer window with its view and overlay feed, the sign-in overlay and the
// system now-playing service. It orders start-up, reads the command line, picks the Plex
// token, creates and connects the engine model, wires the model's change signal to the
// menu, the now-playing service, the visualizer's per-track preset step and the overlay,
// signs in and out, and lets the engine model go at quit. The program lives in the status
// bar: closing its last window does not end it.
//
// Threads: main thread only. Every closure it stores holds it weakly and does nothing once
// it is gone; it is therefore always held by a shared_ptr.
class MenuBarAppDelegate final : public AudioEngineDelegate,
                                 public std::enable_shared_from_this<MenuBarAppDelegate> {
public:
    struct Config {
        std::shared_ptr<MainThread> mainThread;
        std::shared_ptr<EngineApi> api;
        std::shared_ptr<EngineReaper> reaper;
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<CredentialStore> credentials;
        std::shared_ptr<WorkQueue> userInitiated;
        std::shared_ptr<WorkQueue> utility;
        std::shared_ptr<VisualizerApi> visualizer;
        std::shared_ptr<ImageLoader> imageLoader;
        Timers* timers = nullptr;
        ShellUi* ui = nullptr;
        RemoteCommandCenter* remoteCommands = nullptr;
        NowPlayingInfoCenter* nowPlayingInfo = nullptr;
        Signal<>* systemDidWake = nullptr;  // the computer woke from sleep
        ShellServices services;
        std::vector<std::string> argv;  // the process's arguments, program path first
        bool osdDemoMode = false;       // osdDemoModeFrom(getenv("VORLIND_OSD_DEMO"))
        // The program's resource folder (share/vorlind beside the executable's folder).
        std::string resourceDir;
        std::function<std::string(const std::string& family, bool bold)> systemFont;
        // The cloud preference service (an https origin, no trailing slash).
        std::string cloudPrefsBaseURL = "https://clients.plex.tv";
        // The account service's host name shown in the sign-in instruction.
        std::string accountHost = "plex.tv";
        std::string deviceName;  // the computer's name for the PIN sign-in
        // Where the now-playing service keeps its art copies (a private cache folder).
        std::string nowPlayingArtFolder;
        // Applied to each engine model's Config before it is made (mesh name, services).
        std::function<void(AudioEngine::Config&)> adjustEngineConfig;
        // What this build is (the About card, the debug-log mail).
        std::string appVersion = "1.0.0";
        std::string appBuild = "0";
    };

    static constexpr const char* kLogTag = "AppShell";
    static constexpr const char* kTokenName = "BriskenAuthToken";
    static constexpr const char* kSignInBackdropPreset = "Vorlind Sign In";
    static constexpr float kPresetSeconds = 30.0f;
    static constexpr std::chrono::milliseconds kDebounce{100};
    static constexpr std::chrono::milliseconds kOsdPushPeriod{500};

    // True exactly for the value "1".
    static bool osdDemoModeFrom(const char* value);

    explicit MenuBarAppDelegate(Config config);
    ~MenuBarAppDelegate();
    MenuBarAppDelegate(const MenuBarAppDelegate&) = delete;
    MenuBarAppDelegate& operator=(const MenuBarAppDelegate&) = delete;

    // ---- Application ----
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
    cli_args::Args parseCLIArgs() const;
    // The last steps of the launch, once the stored token is known (empty: none).
    void launchWithToken(const cli_args::Args& args, const std::string& stored);
    void createEngine(const cli_args::Args& args, const std::string& token);

    // ---- AudioEngineDelegate ----
    void engineDidUpdateTrack(AudioEngine& engine) override;
    void engineDidUpdatePlaybackState(AudioEngine& engine) override;

    // ---- Status menu ----
    void setupStatusItem();
    void rebuildMenu();
    void updateMenuState();
    void menuWillOpen();
    void showSettings();

    // ---- Visualizer window ----
    void toggleVisualizer();
    void showVisualizerWindow();
    void hideVisualizerWindow();
    // Makes the window (all of it now: the steps below in a row).
    void createVisualizerWindow();
    // Makes the window one step per turn of the main loop, then calls `then`: the window
    // with its GL context, the visualizer, and its preset folder each take a second or more
    // on a slow machine, and a quit asked for meanwhile is taken between them. A window
    // wanted at once on the way (showVisualizerWindow) is finished there.
    void createVisualizerWindowInTurns(std::function<void()> then);
    void visualizerWindowWillClose();
    void applyVisualizerAudioDelay();
    void applyVizPresetSettings();
    void applyOsdSettings();
    void setupKeyboardMonitor();
    bool handleKeyDown(uint32_t evdevCode);
    void pushOsd();

    // ---- Sign-in and sign-out ----
    void signIn();
    void showAuthOverlay();
    void authDidSucceed(const std::string& token);
    void signOut();

    // ---- State, for the platform layer and tests ----
    const std::shared_ptr<AudioEngine>& engine() const { return engine_; }
    const std::shared_ptr<Menu>& statusMenu() const { return statusMenu_; }
    StatusItem* statusItem() const { return statusItem_.get(); }
    const std::shared_ptr<NowPlayingState>& nowPlayingState() const { return nowPlayingState_; }
    const std::shared_ptr<SpeakerSubmenu>& speakerSubmenu() const { return speakerSubmenu_; }
    const std::shared_ptr<NowPlayingService>& nowPlayingService() const {
        return nowPlayingService_;
    }
    VisualizerWindow* vizWindow() const { return vizWindow_.get(); }
    VisualizerView* visualizerView() const { return visualizerView_.get(); }
    ShellSettingsWindow* settingsWindow() const { return settingsWindow_.get(); }
    const std::shared_ptr<AuthOverlayView>& authOverlay() const { return authOverlay_; }
    const std::string& osdTrackKey() const { return osdTrackKey_; }
    bool osdChipMode() const { return osdChipMode_; }
    bool osdDemoMode() const { return config_.osdDemoMode; }
    const std::string& presetsFolder() const { return presetsFolder_; }
    // What an update framework would ask for its channels (none runs on Linux).
    const BetaChannelUpdaterDelegate& updaterDelegate() const { return updaterDelegate_; }

private:
    // The next step of making the visualizer window, if one is left; true while steps are
    // left after it.
    bool visualizerWindowStep();
    void makeVisualizerView();
    void setUpVisualizerView();

    void debouncedChangeHandler();
    bool vizWindowVisible() const;
    // Tells the engine model whether a window shows what its poll reads.
    void updatePollWatch();
    // The overlay's 0.5 s position pushes, only while the visualizer window is shown: a
    // hidden window draws nothing, and the app's main loop then sleeps.
    void runOsdPushes(bool on);
    bool boolDefault(const char* key, bool fallback) const;
    int64_t advanceMode() const;
    void pushOsdArt(const ArtImageRef& image);
    void log(const std::string& text) const;

    const Config config_;
    const BetaChannelUpdaterDelegate updaterDelegate_;
    Timers& timers_;
    ShellUi& ui_;

    std::unique_ptr<StatusItem> statusItem_;
    std::shared_ptr<Menu> statusMenu_;
    std::shared_ptr<AudioEngine> engine_;
    std::shared_ptr<NowPlayingService> nowPlayingService_;
    // Subscriptions made once at launch (kept through sign-outs), and those of each
    // createEngine (ended by sign-out); quit ends both.
    std::vector<ScopedConnection> launchSubscriptions_;
    std::vector<ScopedConnection> engineSubscriptions_;
    std::shared_ptr<NowPlayingState> nowPlayingState_;
    std::shared_ptr<MenuItem> nowPlayingMenuItem_;
    std::shared_ptr<MenuItem> showVizMenuItem_;
    std::shared_ptr<MenuItem> signInOutMenuItem_;
    std::shared_ptr<MenuItem> settingsMenuItem_;
    std::shared_ptr<SpeakerSubmenu> speakerSubmenu_;
    std::unique_ptr<ShellSettingsWindow> settingsWindow_;
    std::unique_ptr<VisualizerWindow> vizWindow_;
    std::unique_ptr<VisualizerView> visualizerView_;
    // The view made, its presets not yet set up (between two steps of the window's making).
    std::unique_ptr<VisualizerView> pendingView_;
    std::shared_ptr<AuthOverlayView> authOverlay_;
    bool keyMonitor_ = false;
    std::string lastTrackRatingKey_;
    std::string osdTrackKey_;
    bool osdArtPushed_ = false;
    bool osdSeekprintPushed_ = false;
    std::unique_ptr<Timer> osdPollTimer_;
    bool osdChipMode_ = false;
    std::unique_ptr<Debouncer> debouncer_;
    std::string presetsFolder_;
    // Windows closed by their own button go once their close signal has returned.
    std::vector<std::unique_ptr<VisualizerWindow>> closingWindows_;
    std::vector<std::unique_ptr<ShellSettingsWindow>> closingSettings_;
};

}  // namespace vorlind
