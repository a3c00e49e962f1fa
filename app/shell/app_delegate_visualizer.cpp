// The visualizer window: showing and hiding, the audio feed and delay, its settings and
// keys, and the now-playing overlay feed.

#include <nlohmann/json.hpp>

#include "app/engine_api/engine_handle.h"
#include "app/seam/app_log.h"
#include "app/seam/main_thread.h"
#include "app/seam/user_defaults.h"
#include "app/shell/art_scale.h"
#include "app/shell/menu_bar_app_delegate.h"
#include "app/shell/osd_feed_rules.h"
#include "app/shell/resource_paths.h"
#include "app/shell/visualizer_api.h"
#include "app/shell/visualizer_view.h"
#include "app/shell/viz_key_rules.h"

namespace vorlind {

void MenuBarAppDelegate::toggleVisualizer() {
    if (vizWindowVisible()) {
        hideVisualizerWindow();
        return;
    }
    showVisualizerWindow();
    // Each opening from the menu starts with a random preset.
    if (visualizerView_) visualizerView_->randomPreset();
}

// Everything is built before this returns: createVisualizerWindow runs whatever steps are left,
// and none are left after createVisualizerWindowInTurns. The window can still be missing
// afterwards, and so can the view, hence the checks on both.
void MenuBarAppDelegate::showVisualizerWindow() {
    createVisualizerWindow();
    if (!vizWindow_) return;
    vizWindow_->makeKeyAndOrderFront();
    ui_.activate();
    if (visualizerView_) {
        visualizerView_->activate();
        if (engine_) {
            // The callback holds the gate, which outlives every push that entered it; the
            // view closes the gate before its visualizer goes.
            std::shared_ptr<VisualizerAudioGate> gate = visualizerView_->audioGate();
            engine_->setVisualizerTapCallback(
                [gate](const float* samples, uint32_t count) { gate->push(samples, count); });
        }
    }
    // Hiding drops the reconfigure callback set below, so a change of rate or latency while hidden
    // does not reach the view. Reading both afresh on each showing makes up for that.
    applyVisualizerAudioDelay();
    updatePollWatch();
    runOsdPushes(true);
    if (engine_) {
        std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
        engine_->visualizerReconfigureCallback = [weak] {
            if (auto self = weak.lock()) self->applyVisualizerAudioDelay();
        };
    }
    if (showVizMenuItem_) {
        showVizMenuItem_->checked = true;
        if (statusMenu_) statusMenu_->notifyChanged();
    }
}

// Hiding keeps the window and its view, so the next showing has nothing to build;
// visualizerWindowWillClose gives both up.
void MenuBarAppDelegate::hideVisualizerWindow() {
    if (visualizerView_) visualizerView_->deactivate();
    if (engine_) {
        engine_->setVisualizerTapCallback({});
        engine_->visualizerReconfigureCallback = nullptr;
    }
    if (vizWindow_) vizWindow_->orderOut();
    updatePollWatch();
    runOsdPushes(false);
    if (showVizMenuItem_) {
        showVizMenuItem_->checked = false;
        if (statusMenu_) statusMenu_->notifyChanged();
    }
}

// Runs from the window's own onWillClose. Unlike hiding, it lets go of the overlay, the view and
// the window, and the next showing builds them again from the first step.
void MenuBarAppDelegate::visualizerWindowWillClose() {
    if (visualizerView_) visualizerView_->deactivate();
    if (engine_) engine_->setVisualizerTapCallback({});
    // The closing window is still in vizWindow_ here but no longer counts: only an open settings
    // window keeps the poll watched.
    if (engine_) engine_->setPollWatched(settingsWindow_ != nullptr);
    runOsdPushes(false);
    if (showVizMenuItem_) {
        showVizMenuItem_->checked = false;
        if (statusMenu_) statusMenu_->notifyChanged();
    }
    // Closing the window gives up a sign-in under way: stopAuth cancels both PIN sessions and
    // drops the retry timer.
    if (authOverlay_) {
        authOverlay_->stopAuth();
        authOverlay_.reset();
    }
    // The view holds a pointer to the window's surface, so it goes before the window does. A view
    // still pending, from a close between two build steps, holds the same pointer.
    visualizerView_.reset();
    pendingView_.reset();
    if (vizWindow_) {
        // Its own close signal is running: the window goes on a later turn.
        vizWindow_->onWillClose = nullptr;
        // The move leaves vizWindow_ null, so a showing before the posted turn makes a new window
        // instead of reusing the closing one.
        closingWindows_.push_back(std::move(vizWindow_));
        std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
        config_.mainThread->post([weak] {
            if (auto self = weak.lock()) self->closingWindows_.clear();
        });
    }
}

// Without an engine handle the view gets 44100 Hz and no latency. After the window has closed, a
// late reconfigure callback finds no view and ends here.
void MenuBarAppDelegate::applyVisualizerAudioDelay() {
    if (!engine_) return;
    const auto& handle = engine_->handle;
    const uint32_t rate = handle ? handle->api().getMixerSampleRate(handle->raw()) : 44100;
    // A rate of 0 leaves the view's earlier delay in place.
    if (rate == 0) return;
    if (!visualizerView_) return;
    const float latency = handle ? handle->api().getAudioLatencyMs(handle->raw()) : 0.0f;
    visualizerView_->setAudioDelay(latency, static_cast<int>(rate));
}

// From nothing this takes three steps: the window (true), the pending view (true), then its set-up
// (false), which ends the loop. A window that cannot be made ends it at the first step, with
// vizWindow_ still null.
void MenuBarAppDelegate::createVisualizerWindow() {
    while (visualizerWindowStep()) {
    }
}

// Takes the same steps, one for each main-thread turn. From nothing, the first runs in the
// caller's turn and `then` runs two posts later; with everything built, `then` runs before this
// returns. It also runs when no window could be made, so it must check for one, and it is dropped
// if the delegate goes first.
void MenuBarAppDelegate::createVisualizerWindowInTurns(std::function<void()> then) {
    if (!visualizerWindowStep()) {
        if (then) then();
        return;
    }
    std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
    config_.mainThread->post([weak, then = std::move(then)]() mutable {
        if (auto self = weak.lock()) self->createVisualizerWindowInTurns(std::move(then));
    });
}

// Takes the next step and returns true while another is left. Progress lives only in vizWindow_,
// pendingView_ and visualizerView_, so a direct showing can finish a build begun in turns, and the
// turn still queued then finds the view and stops.
bool MenuBarAppDelegate::visualizerWindowStep() {
    if (!vizWindow_) {
        vizWindow_ = ui_.createVisualizerWindow();
        if (!vizWindow_) return false;
        std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
        vizWindow_->onWillClose = [weak] {
            if (auto self = weak.lock()) self->visualizerWindowWillClose();
        };
        // The first window makes the GL context: the longest of the steps where the driver
        // starts, so it is a step of its own.
        (void)vizWindow_->surface().available();
        return true;
    }
    if (visualizerView_) return false;
    if (!pendingView_) {
        makeVisualizerView();
        return true;
    }
    setUpVisualizerView();
    return false;
}

// The new view waits in pendingView_, so code that tests visualizerView_ does not meet it before
// its set-up.
void MenuBarAppDelegate::makeVisualizerView() {
    std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
    VisualizerView::Config vc;
    vc.api = config_.visualizer;
    vc.defaults = config_.defaults;
    vc.clock = &timers_;
    vc.surface = &vizWindow_->surface();
    vc.translatorMode = 0;
    pendingView_ = std::make_unique<VisualizerView>(std::move(vc));
    VisualizerView* raw = pendingView_.get();
    // The raw pointer is compared with the current view before it is used, so a key that comes
    // during the build, or after the view has gone, is reported as not handled.
    vizWindow_->onViewKey = [weak, raw](const std::string& characters) {
        auto self = weak.lock();
        return self && self->visualizerView_.get() == raw && raw->keyDown(characters);
    };
}

void MenuBarAppDelegate::setUpVisualizerView() {
    std::unique_ptr<VisualizerView> view = std::move(pendingView_);
    presetsFolder_ = resource_paths::presetsFolder(config_.resourceDir);
    view->setPresetDirectory(presetsFolder_);
    const int presets =
        view->handle() != nullptr ? config_.visualizer->presetCount(view->handle()) : 0;
    log("Vorlind Amp: preset path: " + presetsFolder_ + " (" + std::to_string(presets) +
        " presets found)");
    view->setPresetDuration(kPresetSeconds);
    view->setAutoAdvance(advanceMode() == 0);
    // The view has to be in place from here on: the apply calls and pushOsd below work on
    // visualizerView_ and return at once without it.
    visualizerView_ = std::move(view);
    applyVizPresetSettings();

    const resource_paths::Fonts fonts =
        resource_paths::fonts(config_.resourceDir, config_.systemFont);
    if (visualizerView_->handle() != nullptr && !fonts.regular.empty())
        config_.visualizer->osdSetFonts(visualizerView_->handle(), fonts.regular, fonts.bold);
    // A new view's overlay has been told of no track. With the key of the last one kept, pushOsd
    // would take the current track as already announced and skip its title, art and seekprint.
    osdTrackKey_.clear();
    applyOsdSettings();
    if (config_.osdDemoMode) {
        if (visualizerView_->handle() != nullptr)
            config_.visualizer->osdDemo(visualizerView_->handle());
    } else {
        pushOsd();
    }
    setupKeyboardMonitor();
}

void MenuBarAppDelegate::applyVizPresetSettings() {
    if (!visualizerView_) return;
    visualizerView_->setShuffleEnabled(boolDefault("BriskenVizShuffle", true));
    visualizerView_->setTransitionsEnabled(boolDefault("BriskenVizTransitions", true));
}

void MenuBarAppDelegate::applyOsdSettings() {
    if (!visualizerView_) return;
    VisualizerEngine* h = visualizerView_->handle();
    const int mode = osd_feed_rules::osdMode(boolDefault("BriskenShowVizOSD", true));
    // Read before the handle test, so the chip key flips the stored setting even when the view has
    // no handle.
    osdChipMode_ = boolDefault("BriskenOsdChip", false);
    if (h == nullptr) return;
    config_.visualizer->osdSetSettings(h, mode, osd_feed_rules::kOsdHoldMs,
                                       osd_feed_rules::kOsdFadeMs, true, true, true, false);
    config_.visualizer->osdSetChip(h, osdChipMode_);
}

// Installed once and kept when the window closes. The handler therefore looks up vizWindow_ at
// each key, which lets it serve later windows, and it leaves keys alone while that window is not
// the key window.
void MenuBarAppDelegate::setupKeyboardMonitor() {
    if (keyMonitor_) return;
    keyMonitor_ = true;
    std::weak_ptr<MenuBarAppDelegate> weak = weak_from_this();
    ui_.setKeyMonitor([weak](uint32_t evdevCode) {
        auto self = weak.lock();
        return self && self->vizWindow_ && self->vizWindow_->isKey() &&
               self->handleKeyDown(evdevCode);
    });
}

// Returns true for each key that has a meaning here, even when there is no view or engine to act
// on; only other keys are reported as not handled.
bool MenuBarAppDelegate::handleKeyDown(uint32_t evdevCode) {
    using viz_key_rules::VizKey;
    const std::optional<VizKey> key = viz_key_rules::keyFor(evdevCode);
    if (!key) return false;
    VisualizerView* view = visualizerView_.get();
    VisualizerEngine* h = view != nullptr ? view->handle() : nullptr;
    switch (*key) {
        case VizKey::ToggleHud:
            if (view) view->toggleAudioHud();
            break;
        case VizKey::ToggleFullScreen:
            if (vizWindow_) vizWindow_->toggleFullScreen();
            break;
        case VizKey::ToggleChip:
            osdChipMode_ = !osdChipMode_;
            if (config_.defaults) config_.defaults->setBool("BriskenOsdChip", osdChipMode_);
            if (h != nullptr) config_.visualizer->osdSetChip(h, osdChipMode_);
            break;
        case VizKey::RandomPreset:
            if (view) view->randomPreset();
            break;
        case VizKey::NextPreset:
            if (view) view->nextPreset();
            break;
        // The setting is stored first because applyOsdSettings reads it back; without a defaults
        // store nothing flips.
        case VizKey::ToggleOverlay:
            if (config_.defaults)
                config_.defaults->setBool("BriskenShowVizOSD",
                                          !boolDefault("BriskenShowVizOSD", true));
            applyOsdSettings();
            break;
        case VizKey::PreviousPreset:
            if (view) view->previousPreset();
            break;
        case VizKey::PlayPause:
            if (engine_ && engine_->handle)
                engine_->handle->api().playPause(engine_->handle->raw());
            break;
        // In full screen the first Escape only leaves it, and a second one hides the window.
        case VizKey::Escape:
            if (vizWindow_ && vizWindow_->isFullScreen())
                vizWindow_->toggleFullScreen();
            else
                hideVisualizerWindow();
            break;
    }
    return true;
}

// The caller has checked that the view and its handle exist. A picture that cannot be scaled
// clears the overlay's art.
void MenuBarAppDelegate::pushOsdArt(const ArtImageRef& image) {
    VisualizerEngine* h = visualizerView_->handle();
    const ArtImageRef scaled = scaledArtImage(image, osd_feed_rules::kArtMaxDim);
    if (scaled)
        config_.visualizer->osdSetArt(h, scaled->rgba.data(), scaled->width, scaled->height);
    else
        config_.visualizer->osdSetArt(h, nullptr, 0, 0);
}

// Safe to repeat: the track goes out when its key changes, art and seekprint once each when they
// arrive, and the play state and position on each push. A local track comes before mesh metadata.
void MenuBarAppDelegate::pushOsd() {
    if (config_.osdDemoMode || !engine_ || !visualizerView_) return;
    VisualizerEngine* h = visualizerView_->handle();
    if (h == nullptr) return;
    VisualizerApi& viz = *config_.visualizer;
    AudioEngine& e = *engine_;
    const auto announce = [&](const std::string& key, const std::string& title,
                              const std::string& artist, const std::string& album, bool artExpected,
                              uint32_t durationMs) {
        if (key == osdTrackKey_) return;
        osdTrackKey_ = key;
        osdArtPushed_ = false;
        osdSeekprintPushed_ = false;
        viz.osdSetTrack(h, title, artist, album, key, artExpected, durationMs);
        // The last track's art and seekprint are cleared at once, since the new ones may come
        // pushes later.
        viz.osdSetArt(h, nullptr, 0, 0);
        viz.osdSetSeekprint(h, nullptr, 0);
    };
    // The overlay takes signed values: 3,000,000,000 ms would turn negative, so it is sent as
    // 2,147,483,647.
    const auto clamped = [](uint32_t ms) {
        return static_cast<int>(ms > 0x7fffffffu ? 0x7fffffffu : ms);
    };

    if (!e.trackRatingKey.empty()) {
        announce(osd_feed_rules::localTrackKey(e.trackRatingKey), e.trackTitle, e.trackArtist,
                 e.trackAlbum, true, e.durationMs);
        // The flag is set only once there is an image, so each push tries again until the art has
        // come.
        if (!osdArtPushed_ && e.albumArtImage) {
            osdArtPushed_ = true;
            pushOsdArt(e.albumArtImage);
        }
        const std::vector<float>& levels = e.playbackState.seekprintData.get();
        if (!osdSeekprintPushed_ && !levels.empty()) {
            osdSeekprintPushed_ = true;
            viz.osdSetSeekprint(h, levels.data(), static_cast<int>(levels.size()));
        }
        viz.osdSetPlayback(h, osd_feed_rules::localPlayState(e.isPlaying, e.isPaused),
                           clamped(e.playbackState.positionMs.get()), clamped(e.durationMs));
        return;
    }
    if (const std::optional<OvraMetadata> m = e.ovraMetadata()) {
        announce(osd_feed_rules::meshTrackKey(m->source, m->trackId), m->title, m->artist, m->album,
                 !m->thumb.empty(), m->durationMs);
        if (!osdArtPushed_ && e.meshArtImage) {
            osdArtPushed_ = true;
            pushOsdArt(e.meshArtImage);
        }
        const std::vector<float>& levels = e.playbackState.meshSeekprintData.get();
        if (!osdSeekprintPushed_ && !levels.empty()) {
            osdSeekprintPushed_ = true;
            viz.osdSetSeekprint(h, levels.data(), static_cast<int>(levels.size()));
        }
        viz.osdSetPlayback(h, osd_feed_rules::meshPlayState(m->playbackState),
                           clamped(m->positionMs), clamped(m->durationMs));
        return;
    }
    // With nothing playing the overlay is cleared once; the empty key keeps later pushes from
    // clearing it again.
    if (!osdTrackKey_.empty()) {
        osdTrackKey_.clear();
        viz.osdClear(h);
    }
}

}  // namespace vorlind
