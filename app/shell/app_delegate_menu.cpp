// The status item, its menu and the settings window.

#include "app/engine_api/engine_handle.h"
#include "app/seam/app_log.h"
#include "app/seam/main_thread.h"
#include "app/shell/menu_bar_app_delegate.h"
#include "app/shell/menu_rules.h"
#include "app/shell/now_playing_state.h"
#include "app/shell/speaker_submenu.h"

namespace vorlind {

// Starts with the icon for "not playing". Without a status item the menu is still built and kept
// in statusMenu_, only not attached.
void MenuBarAppDelegate::setupStatusItem() {
    statusItem_ = ui_.createStatusItem();
    if (statusItem_) statusItem_->setIcon(menu_rules::statusIconName(false), menu_rules::kAppName);
    rebuildMenu();
}

// Builds a whole new menu and points the item members at its entries, so pointers taken from an
// earlier menu no longer reach what is shown. The labels and the sign-in entry's visibility are
// fixed here from whether engine_ is set. The actions hold the delegate weakly: it owns the menu,
// so a strong capture would keep both alive for good.
void MenuBarAppDelegate::rebuildMenu() {
    std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
    auto menu = std::make_shared<Menu>();

    // The panel's buttons reach the engine only while it is there.
    const auto onEngine = [weak](void (EngineApi::*call)(BriskenEngine*)) {
        // The engine is looked up at the click, not when the menu is built, so the buttons follow
        // whatever engine_ holds by then. The locked self keeps the delegate alive during the
        // call.
        return [weak, call] {
            auto self = weak.lock();
            if (!self || !self->engine_ || !self->engine_->handle) return;
            const auto& handle = self->engine_->handle;
            (handle->api().*call)(handle->raw());
        };
    };
    nowPlayingState_ = std::make_shared<NowPlayingState>(config_.imageLoader);
    nowPlayingState_->onPlayPause = onEngine(&EngineApi::playPause);
    nowPlayingState_->onNext = onEngine(&EngineApi::next);
    nowPlayingState_->onPrevious = onEngine(&EngineApi::previous);
    MenuItem panel;
    panel.kind = MenuItem::Kind::NowPlaying;
    panel.id = "nowPlaying";
    panel.nowPlaying = nowPlayingState_;
    nowPlayingMenuItem_ = menu->add(std::move(panel));
    menu->addSeparator();

    speakerSubmenu_ = SpeakerSubmenu::create(timers_);
    // Also signed out: the submenu then holds the row that says why it lists nothing.
    if (engine_) speakerSubmenu_->engine = engine_;
    speakerSubmenu_->refresh();
    MenuItem speakers;
    speakers.kind = MenuItem::Kind::Submenu;
    speakers.id = "speakers";
    speakers.title = "Speakers";
    speakers.icon = "audio-speakers-symbolic";
    speakers.submenu = speakerSubmenu_->menu();
    menu->add(std::move(speakers));
    menu->addSeparator();

    MenuItem viz;
    viz.id = "showVisualizer";
    viz.title = "Show Visualizer";
    viz.key = "v";
    viz.icon = "video-display-symbolic";
    viz.checkable = true;
    viz.action = [weak] {
        if (auto self = weak.lock()) self->toggleVisualizer();
    };
    showVizMenuItem_ = menu->add(std::move(viz));

    MenuItem settings;
    settings.id = "settings";
    // The settings are the account's: signed out, the entry says so and leads to the sign-in.
    settings.title = engine_ ? "Settings\u2026" : "Settings\u2026 (sign in first)";
    settings.key = ",";
    settings.icon = "preferences-system-symbolic";
    settings.action = [weak] {
        if (auto self = weak.lock()) self->showSettings();
    };
    settingsMenuItem_ = menu->add(std::move(settings));
    // No "Check for Updates…": there is no software-update framework here.
    menu->addSeparator();

    MenuItem signIn;
    signIn.id = "signIn";
    signIn.title = "Sign In\u2026";
    signIn.visible = !engine_;
    signIn.action = [weak] {
        if (auto self = weak.lock()) self->signIn();
    };
    signInOutMenuItem_ = menu->add(std::move(signIn));

    MenuItem quit;
    quit.id = "quit";
    quit.title = "Quit Vorlind Amp";
    quit.key = "q";
    quit.action = [weak] {
        if (auto self = weak.lock()) self->ui_.terminate();
    };
    menu->add(std::move(quit));

    menu->onWillOpen = [weak] {
        if (auto self = weak.lock()) self->menuWillOpen();
    };
    // Attached only now, when the entries and the onWillOpen hook are all in place.
    if (statusItem_) statusItem_->setMenu(menu);
    statusMenu_ = menu;
}

// Copies the engine model's state into the existing menu. Signed out it leaves at once, so the
// labels set by rebuildMenu() stay; it hides the sign-in entry but has no way to bring it back,
// which takes a rebuild without an engine.
void MenuBarAppDelegate::updateMenuState() {
    if (!engine_) return;
    const AudioEngine& e = *engine_;
    if (statusItem_)
        statusItem_->setIcon(menu_rules::statusIconName(e.isPlaying), menu_rules::kAppName);
    if (nowPlayingState_) {
        NowPlayingState& state = *nowPlayingState_;
        const std::string title = menu_rules::nowPlayingTitle(e.trackTitle);
        const std::string subtitle = menu_rules::nowPlayingSubtitle(e.trackArtist, e.trackAlbum);
        const bool playing = menu_rules::nowPlayingShowsPause(e.isPlaying, e.isPaused);
        // Published only on change, so the menu's widgets are not redrawn for nothing.
        if (state.title.get() != title) state.title = title;
        if (state.subtitle.get() != subtitle) state.subtitle = subtitle;
        if (state.isPlaying.get() != playing) state.isPlaying = playing;
        if (!menu_rules::sameArtURL(e.albumArtURL, state.lastArtURL)) {
            // Noted before the load starts, so further updates with the same art do not start it
            // again.
            state.lastArtURL = e.albumArtURL;
            state.loadArt(e.albumArtURL, e.serverURL, e.authToken);
        }
    }
    if (showVizMenuItem_) showVizMenuItem_->checked = vizWindowVisible();
    if (signInOutMenuItem_) signInOutMenuItem_->visible = false;
    if (settingsMenuItem_) settingsMenuItem_->title = "Settings\u2026";
    // One notice after all the item edits, which are plain field writes up to here.
    if (statusMenu_) statusMenu_->notifyChanged();
}

// With an engine, updateMenuState() has already set the check mark. Without one it did nothing: if
// the visualizer was opened since, checked is false against a visible window, so the mark is set
// and the menu told once.
void MenuBarAppDelegate::menuWillOpen() {
    updateMenuState();
    // Without an engine model the check mark still follows the window.
    if (!engine_ && showVizMenuItem_ && showVizMenuItem_->checked != vizWindowVisible()) {
        showVizMenuItem_->checked = vizWindowVisible();
        if (statusMenu_) statusMenu_->notifyChanged();
    }
}

// Ends in one of three ways: a visible window comes to the front, a signed-out user is sent to the
// sign-in, or a new window is made. A window that exists but is hidden is not reused; the new one
// takes its place.
void MenuBarAppDelegate::showSettings() {
    if (settingsWindow_ && settingsWindow_->isVisible()) {
        settingsWindow_->makeKeyAndOrderFront();
        ui_.activate();
        return;
    }
    if (!engine_) {
        log("Settings asked for while signed out: the sign-in comes first");
        signIn();
        return;
    }
    std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
    // The sign-out action, which the window itself may call: the window is taken out of
    // settingsWindow_ and closed before signOut() runs.
    auto window = ui_.createSettingsWindow(engine_, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->settingsWindow_) {
            auto closing = std::move(self->settingsWindow_);
            // Detached first, so that close() does not lead back into the close handler set below.
            closing->onWillClose = nullptr;
            closing->close();
            // Parked until a later turn of the main thread, since destroying the window here could
            // pull away the control or callback still running.
            self->closingSettings_.push_back(std::move(closing));
            self->config_.mainThread->post([weak] {
                if (auto s = weak.lock()) s->closingSettings_.clear();
            });
        }
        self->signOut();
    });
    if (!window) {
        log("No settings screens in this build");
        return;
    }
    window->onWillClose = [weak] {
        auto self = weak.lock();
        if (!self || !self->settingsWindow_) return;
        // The window's own close signal is running: it goes on a later turn.
        self->closingSettings_.push_back(std::move(self->settingsWindow_));
        // Must follow the move above: settingsWindow_ is null by now, so the settings no longer
        // count as watching.
        self->updatePollWatch();
        self->config_.mainThread->post([weak] {
            if (auto s = weak.lock()) s->closingSettings_.clear();
        });
    };
    // Stored before the poll watch is updated, which looks at this pointer.
    settingsWindow_ = std::move(window);
    settingsWindow_->makeKeyAndOrderFront();
    updatePollWatch();
    ui_.activate();
}

bool MenuBarAppDelegate::vizWindowVisible() const { return vizWindow_ && vizWindow_->isVisible(); }

// Either window is enough to keep the polls watched: with the settings closed and the visualizer
// open, true || false still gives true. The settings count as soon as the pointer is set, visible
// or not, so this has to be called after each change of it.
void MenuBarAppDelegate::updatePollWatch() {
    if (engine_) engine_->setPollWatched(vizWindowVisible() || settingsWindow_ != nullptr);
}

}  // namespace vorlind
