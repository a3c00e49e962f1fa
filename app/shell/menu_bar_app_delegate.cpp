// Start-up, the command line, the engine model's creation and change handling, and quit.

#include "app/shell/menu_bar_app_delegate.h"

#include <nlohmann/json.hpp>

#include "app/engine_api/engine_handle.h"
#include "app/seam/app_log.h"
#include "app/seam/credential_store.h"
#include "app/seam/main_thread.h"
#include "app/seam/user_defaults.h"
#include "app/shell/auth_overlay_view.h"
#include "app/shell/mpris_rules.h"
#include "app/shell/now_playing_service.h"
#include "app/shell/now_playing_state.h"
#include "app/shell/speaker_submenu.h"
#include "app/shell/visualizer_view.h"

namespace vorlind {

// Only exactly "1" turns the demo on. An unset variable (null), "true" or "01" leaves it off.
bool MenuBarAppDelegate::osdDemoModeFrom(const char* value) {
    return value != nullptr && std::string(value) == "1";
}

// The members below are set from config_, so it has to stay declared ahead of them.
MenuBarAppDelegate::MenuBarAppDelegate(Config config)
    : config_(std::move(config)),
      updaterDelegate_(config_.defaults),
      timers_(*config_.timers),
      ui_(*config_.ui) {
    debouncer_ = std::make_unique<Debouncer>(timers_, kDebounce, [this] {
        // The debouncer is this object's own: it goes with it.
        debouncedChangeHandler();
    });
}

MenuBarAppDelegate::~MenuBarAppDelegate() {
    // The debouncer's callback holds a plain this, so it is stopped before the other members go.
    debouncer_.reset();
    osdPollTimer_.reset();
}

void MenuBarAppDelegate::log(const std::string& text) const {
    appLog(LogLevel::Info, kLogTag, text);
}

// The fallback answers for a missing store, a missing key and a value of another type: a stored
// string "true" is not taken as a boolean.
bool MenuBarAppDelegate::boolDefault(const char* key, bool fallback) const {
    if (!config_.defaults) return fallback;
    nlohmann::json value;
    if (!config_.defaults->getJson(key, value) || !value.is_boolean()) return fallback;
    return value.get<bool>();
}

// With 0, also the answer when nothing is stored, the visualizer advances by itself; with 1,
// debouncedChangeHandler() moves to the next preset when the track changes.
int64_t MenuBarAppDelegate::advanceMode() const {
    if (!config_.defaults) return 0;
    return config_.defaults->getInt("BriskenVizAdvanceMode").value_or(0);
}

cli_args::Args MenuBarAppDelegate::parseCLIArgs() const { return cli_args::parse(config_.argv); }

// ---- Launch ----------------------------------------------------------------------------------

void MenuBarAppDelegate::applicationDidFinishLaunching() {
    if (config_.services.registerUrlProtocol) config_.services.registerUrlProtocol();
    // There is no software-update framework here: no updater starts.
    setupStatusItem();

    // The callbacks hold the delegate weakly, as they may run after it is gone. This needs a
    // shared_ptr to own the object already, so launching cannot be done from the constructor.
    std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
    if (config_.systemDidWake != nullptr) {
        launchSubscriptions_.emplace_back(config_.systemDidWake->connect([weak] {
            auto self = weak.lock();
            if (self && self->engine_ && self->engine_->handle)
                self->engine_->notifySocketsInvalidated();
        }));
    }
    if (config_.defaults) {
        // Writes are announced on the writing thread; the handler runs on the main thread.
        std::weak_ptr<MainThread> main = config_.mainThread;
        // The key that was written is ignored: any write applies the visualizer and overlay
        // settings again. Only the main thread's weak pointer is used on the writing thread; the
        // delegate is locked after the hop.
        launchSubscriptions_.emplace_back(
            config_.defaults->changed.connect([weak, main](const std::string&) {
                auto m = main.lock();
                if (!m) return;
                m->post([weak] {
                    auto self = weak.lock();
                    if (!self) return;
                    // The sign-in backdrop stays while the user signs in.
                    if (self->visualizerView_ && self->visualizerView_->handle() != nullptr)
                        self->visualizerView_->setAutoAdvance(self->advanceMode() == 0 &&
                                                              !self->authOverlay_);
                    self->applyVizPresetSettings();
                    self->applyOsdSettings();
                });
            }));
    }

    const cli_args::Args args = parseCLIArgs();
    if (!args.empty()) log("Command line: " + cli_args::describe(args));

    // A token an earlier version kept in the settings file moves into the credential store.
    // The keyring may ask the user first (to unlock it, or to make one): the app starts with
    // the token it has meanwhile.
    if (config_.defaults && config_.credentials) {
        if (auto legacy = config_.defaults->getString(kTokenName)) {
            std::weak_ptr<UserDefaults> defaults = config_.defaults;
            config_.credentials->writeAsync(kTokenName, *legacy, [defaults](bool stored) {
                auto d = defaults.lock();
                // The copy in the settings goes only once the store has confirmed its own. After a
                // failed write it stays, and the next start tries again.
                if (!stored || !d) return;
                d->remove(kTokenName);
                appLog(LogLevel::Info, kLogTag,
                       "The stored sign-in moved from the settings file into the credential "
                       "store");
            });
            // Does not wait for the move. A token on the command line still takes precedence,
            // inside launchWithToken().
            launchWithToken(args, *legacy);
            return;
        }
    }
    // Checked before the store is read, so a token given on the command line spares the user a
    // keyring prompt.
    if (auto token = cli_args::value(args, "token")) {
        launchWithToken(args, *token);
        return;
    }
    // With neither a store nor a given token, the empty string leads to the sign-in.
    if (!config_.credentials) {
        launchWithToken(args, "");
        return;
    }
    // Reading the keyring may prompt too (a locked one): the tray and the media controls
    // are up already, and the rest of the launch follows the answer.
    config_.credentials->readAsync(kTokenName, [weak, args](std::optional<std::string> stored) {
        // A store without a token gives "" as well, and so the sign-in.
        if (auto self = weak.lock()) self->launchWithToken(args, stored.value_or(""));
    });
}

void MenuBarAppDelegate::launchWithToken(const cli_args::Args& args, const std::string& stored) {
    // The command line wins over what was stored: with "A" given and "B" stored, the engine gets
    // "A".
    const std::string token = cli_args::value(args, "token").value_or(stored);
    if (!token.empty()) {
        createEngine(args, token);
    } else {
        signIn();
    }
    // Comes after either branch, so the demo window opens during a sign-in too.
    if (config_.osdDemoMode) showVisualizerWindow();
}

// ---- The engine model --------------------------------------------------------------------

void MenuBarAppDelegate::createEngine(const cli_args::Args& args, const std::string& token) {
    // Looks at the command line first, then at the saved setting, and gives "" when neither has a
    // value. A value from the command line is not written back here.
    const auto setting = [this, &args](const char* key, const char* defaultsKey) {
        if (auto v = cli_args::value(args, key)) return *v;
        if (!config_.defaults) return std::string();
        return config_.defaults->getString(defaultsKey).value_or("");
    };
    const std::string serverURL = setting("server", "BriskenServerURL");

    AudioEngine::Config ec;
    ec.mainThread = config_.mainThread;
    ec.api = config_.api;
    ec.reaper = config_.reaper;
    ec.defaults = config_.defaults;
    ec.credentials = config_.credentials;
    ec.userInitiated = config_.userInitiated;
    ec.utility = config_.utility;
    ec.makeArtCache = config_.services.makeArtCache;
    ec.makePaletteCache = config_.services.makePaletteCache;
    ec.appVersion = config_.appVersion;
    ec.appBuild = config_.appBuild;
    // Runs last, so the hook can override any field filled in above.
    if (config_.adjustEngineConfig) config_.adjustEngineConfig(ec);
    auto engine = std::make_shared<AudioEngine>(std::move(ec));
    // The delegate owns the engine, so the engine points back weakly; two strong pointers would
    // keep both alive forever.
    engine->delegate = std::weak_ptr<AudioEngineDelegate>(shared_from_this());

    const std::string section = setting("section", "BriskenSelectedLibrary");
    const std::string machine = setting("machine", "BriskenSelectedServer");
    engine->connect(serverURL, token, machine);
    // The library is chosen after connect() has been given the server. With no saved choice the
    // call is left out.
    if (!section.empty()) engine->selectLibrary(section);
    engine_ = engine;
    updatePollWatch();

    if (!token.empty()) {
        // The stores get their address and token before they are asked to pull.
        if (config_.services.configureCloudStores)
            config_.services.configureCloudStores(config_.cloudPrefsBaseURL, token);
        if (config_.services.pullCloudStores) config_.services.pullCloudStores();
    }

    // Tearing a service down removes every handler of its commands: the old one goes first.
    nowPlayingService_.reset();
    NowPlayingService::Config nc;
    nc.commands = config_.remoteCommands;
    nc.info = config_.nowPlayingInfo;
    nc.loader = config_.imageLoader;
    nc.artFolder = config_.nowPlayingArtFolder;
    nc.log = [](const std::string& text) { appLog(LogLevel::Info, "NowPlaying", text); };
    std::weak_ptr<AudioEngine> weakEngine = engine;
    // The service must not keep the engine alive through this callback. Once the engine is gone
    // the answer is false.
    nc.isPlayingUnpaused = [weakEngine] {
        auto e = weakEngine.lock();
        return e && e->isPlaying && !e->isPaused;
    };
    nowPlayingService_ = std::make_shared<NowPlayingService>(std::move(nc), weakEngine);
    nowPlayingService_->setupRemoteCommands();
    // Starts the media controls with nothing queued; debouncedChangeHandler() sends the real state
    // after the first playback change.
    nowPlayingService_->updateQueueState(false, false);

    std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
    // A burst of playback changes ends in one debouncedChangeHandler() call, which does the
    // costlier updates.
    engineSubscriptions_.emplace_back(engine->playbackChanged.connect([weak] {
        if (auto self = weak.lock()) self->debouncer_->trigger();
    }));
    applyOsdSettings();
    // A second subscription to the same signal, past the debouncer, so the overlay gets each
    // change without the delay.
    engineSubscriptions_.emplace_back(engine->playbackChanged.connect([weak] {
        if (auto self = weak.lock()) self->pushOsd();
    }));
    // Every position the poll reads: the media controls learn of a jump (a restart, a seek
    // from elsewhere) at once.
    engineSubscriptions_.emplace_back(
        engine->playbackState.positionMs.willSet.connect([weak](const uint32_t& positionMs) {
            auto self = weak.lock();
            if (self && self->nowPlayingService_)
                self->nowPlayingService_->syncPosition(positionMs);
        }));
    // The window may have been opened before there was an engine, when runOsdPushes() would have
    // started nothing.
    runOsdPushes(vizWindowVisible());

    const int32_t port = cli_args::intValue(args, "ovra-port", cli_args::kDefaultOvraPort);
    const int32_t bufferMs =
        cli_args::intValue(args, "ovra-buffer-ms", cli_args::kDefaultOvraBufferMs);
    engine->startOvra(port, bufferMs, cli_args::value(args, "ovra-group"));

    if (speakerSubmenu_) {
        // The submenu can exist before the engine does, so it is given the new one and refreshed
        // here.
        speakerSubmenu_->engine = engine;
        speakerSubmenu_->refresh();
    }
    updateMenuState();
}

// Starts or stops the periodic overlay pushes. Without an engine the timer stops even when asked
// to run.
void MenuBarAppDelegate::runOsdPushes(bool on) {
    if (!on || !engine_) {
        osdPollTimer_.reset();
        return;
    }
    // A running timer is kept, so repeated calls neither restart its period nor add a second one.
    if (osdPollTimer_) return;
    std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
    osdPollTimer_ = timers_.every(kOsdPushPeriod, [weak] {
        if (auto self = weak.lock()) self->pushOsd();
    });
}

void MenuBarAppDelegate::debouncedChangeHandler() {
    // The trigger is delayed, so either object may have gone in the meantime.
    if (!engine_ || !nowPlayingService_) return;
    AudioEngine& e = *engine_;
    const uint32_t position = e.playbackState.positionMs.get();
    // When neither playing nor paused, the track details are not sent again; only the play state
    // below tells that playback stopped.
    if (e.isPlaying || e.isPaused)
        nowPlayingService_->updateTrack(e.trackTitle, e.trackArtist, e.trackAlbum, e.durationMs,
                                        position, e.isPlaying, e.isPaused, e.albumArtURL);
    nowPlayingService_->updatePlayState(e.isPlaying, e.isPaused, position, e.durationMs);
    // A key, a title or running playback counts as something queued. The second flag below also
    // needs a known length: a titled stream with durationMs 0 gives true, then false.
    const bool queued = !e.trackRatingKey.empty() || !e.trackTitle.empty() || e.isPlaying;
    nowPlayingService_->updateQueueState(
        queued, queued && e.durationMs > 0,
        mpris_rules::hasNextTrack(e.trackQueueIndex, e.trackQueueCount,
                                  e.playbackState.upcomingTracks.get().size()));
    updateMenuState();
    // Checked again, and read through engine_ from here on: if the menu update let go of the
    // engine, the reference e would dangle.
    if (!engine_) return;
    if (engine_->trackRatingKey != lastTrackRatingKey_) {
        // Remembered in every mode, not just in mode 1. Switching to mode 1 in the middle of a
        // track therefore does not count as a track change.
        lastTrackRatingKey_ = engine_->trackRatingKey;
        if (advanceMode() == 1 && vizWindowVisible() && visualizerView_ &&
            visualizerView_->handle() != nullptr)
            visualizerView_->nextPreset();
    }
}

void MenuBarAppDelegate::engineDidUpdateTrack(AudioEngine& engine) {
    if (config_.defaults) {
        // Saves the server and library in use under the keys createEngine() reads at the next
        // start. Empty values are skipped, so a moment without a selection does not erase the last
        // one.
        if (!engine.machineId.empty())
            config_.defaults->setString("BriskenSelectedServer", engine.machineId);
        if (!engine.selectedSectionKey.get().empty())
            config_.defaults->setString("BriskenSelectedLibrary", engine.selectedSectionKey.get());
    }
    applyVisualizerAudioDelay();
    updateMenuState();
}

void MenuBarAppDelegate::engineDidUpdatePlaybackState(AudioEngine& engine) {
    // Only for a window on show; a hidden visualizer is not woken by playback.
    if (engine.isPlaying && visualizerView_ && vizWindowVisible()) {
        // Resyncs the delay buffer and lets the view draw again.
        visualizerView_->activate();
    }
    updateMenuState();
}

// ---- Quit ----------------------------------------------------------------------------------

void MenuBarAppDelegate::applicationWillTerminate() {
    if (keyMonitor_) {
        // An empty function takes the key handler off the window system, which may outlive this
        // object.
        ui_.setKeyMonitor({});
        keyMonitor_ = false;
    }
    // The subscriptions go first, so nothing torn down below can call back into a half-dismantled
    // delegate.
    launchSubscriptions_.clear();
    engineSubscriptions_.clear();
    // Drops a call that is still waiting. The debouncer itself stays until the destructor, since
    // the playback handler uses it without a null check.
    debouncer_->cancel();
    osdPollTimer_.reset();
    if (authOverlay_) {
        // Stopped explicitly before the view is let go, so the sign-in does not depend on who else
        // still holds the view.
        authOverlay_->stopAuth();
        authOverlay_.reset();
    }
    if (engine_) {
        // The tap is taken off before the disconnect, and well before the visualizer is released
        // below.
        engine_->setVisualizerTapCallback({});
        engine_->disconnect();
        engine_.reset();
    }
    // Outlives the engine for a moment, which is fine as it was given only a weak pointer to it.
    nowPlayingService_.reset();
    // The visualizer goes with the window system still there (its GL context).
    visualizerView_.reset();
    pendingView_.reset();
    // The windows go after the visualizer views, so a view's GL context still has its window while
    // it is released.
    vizWindow_.reset();
    closingWindows_.clear();
    settingsWindow_.reset();
    closingSettings_.clear();
}

}  // namespace vorlind
