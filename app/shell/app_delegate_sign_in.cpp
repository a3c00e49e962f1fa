// Signing in through the sign-in overlay, and signing out.

#include "app/seam/app_log.h"
#include "app/seam/credential_store.h"
#include "app/seam/user_defaults.h"
#include "app/shell/auth_overlay_view.h"
#include "app/shell/menu_bar_app_delegate.h"
#include "app/shell/now_playing_service.h"
#include "app/shell/speaker_submenu.h"
#include "app/shell/visualizer_view.h"

namespace vorlind {

void MenuBarAppDelegate::signIn() {
    // The sign-in window comes up over a few turns (the visualizer behind it is slow to
    // make the first time): a quit meanwhile is not held up.
    std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
    createVisualizerWindowInTurns([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->showVisualizerWindow();
        self->showAuthOverlay();
    });
}

void MenuBarAppDelegate::showAuthOverlay() {
    if (!vizWindow_) return;
    std::unique_ptr<AuthOverlayWidget> widget = vizWindow_->createAuthOverlay();
    if (!widget) return;
    if (visualizerView_) {
        VisualizerView& view = *visualizerView_;
        // The backdrop stays while the user signs in, and costs little.
        view.setAutoAdvance(false);
        view.setBudget(VisualizerView::kBackdropBudget);
        if (!view.loadPresetByName(kSignInBackdropPreset)) view.randomPreset();
    }
    if (authOverlay_) authOverlay_->stopAuth();
    AuthOverlayView::Config oc;
    oc.api = config_.api;
    oc.widget = std::move(widget);
    oc.accountHost = config_.accountHost;
    oc.deviceName = config_.deviceName;
    oc.timers = &timers_;
    authOverlay_ = AuthOverlayView::create(std::move(oc));
    std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
    authOverlay_->onAuthSuccess = [weak](const std::string& token) {
        if (auto self = weak.lock()) self->authDidSucceed(token);
    };
    authOverlay_->widget().setOverlayVisible(true);
    authOverlay_->authCompleted = false;
    authOverlay_->startPinAuth();
}

void MenuBarAppDelegate::authDidSucceed(const std::string& token) {
    // The keyring may ask the user first (to unlock it, or to make one): the app goes on
    // meanwhile with the token it has.
    if (config_.credentials)
        config_.credentials->writeAsync(kTokenName, token, [](bool stored) {
            if (!stored)
                appLog(LogLevel::Warn, kLogTag,
                       "The sign-in could not be stored; it lasts until quit");
        });
    if (authOverlay_) {
        authOverlay_->stopAuth();
        authOverlay_->fadeOutAndRemove();
    }
    authOverlay_.reset();
    if (visualizerView_) {
        visualizerView_->setBudget(VisualizerView::kFullBudget);
        visualizerView_->setPresetDuration(kPresetSeconds);
        visualizerView_->setAutoAdvance(advanceMode() == 0);
        visualizerView_->randomPreset();
    }
    hideVisualizerWindow();
    createEngine({}, token);
}

void MenuBarAppDelegate::signOut() {
    if (engine_) engine_->setVisualizerTapCallback({});
    hideVisualizerWindow();
    if (engine_) {
        engine_->clearForSignOut();
        engine_.reset();
    }
    nowPlayingService_.reset();
    if (speakerSubmenu_) {
        speakerSubmenu_->engine.reset();
        speakerSubmenu_.reset();
    }
    engineSubscriptions_.clear();
    debouncer_->cancel();
    if (config_.credentials) config_.credentials->removeAsync(kTokenName);
    if (config_.defaults && config_.defaults->contains(kTokenName))
        config_.defaults->remove(kTokenName);
    updateMenuState();
    rebuildMenu();
}

}  // namespace vorlind
