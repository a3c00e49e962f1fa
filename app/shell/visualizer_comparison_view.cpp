/*
 * Runs two visualizer views side by side and keeps the right one on the left one's preset. A step
 * from a key or the timer goes to the left view alone; requestSync then raises syncPending_, and
 * the left view's onFrame, called after its next rendered frame, clears it and loads the left
 * preset's path on the right. With no left visualizer no such frame will come, so the sync runs at
 * once.
 */
#include "app/shell/visualizer_comparison_view.h"

#include <algorithm>
#include <chrono>

#include "app/shell/timers.h"

namespace vorlind {

VisualizerComparisonView::Layout VisualizerComparisonView::layout(int width) {
    Layout l;
    const int clips = std::max(0, width - kDividerWidth);
    l.leftClipWidth = clips / 2;
    l.dividerX = l.leftClipWidth;
    l.rightClipX = l.dividerX + kDividerWidth;
    l.rightClipWidth = clips - l.leftClipWidth;
    l.paneWidth = std::max(0, width);
    // In the view's own coordinates both panes start at 0, so the two pictures line up across the
    // divider: at width 101 the right clip is 50 wide at x 51, and its pane sits at 50 - 101 = -51
    // within it.
    l.astPaneX = l.rightClipWidth - l.paneWidth;
    l.oldLabelX = kLabelInset;
    l.newLabelX = l.rightClipX + kLabelInset;
    l.labelY = kLabelInset;
    return l;
}

VisualizerComparisonView::VisualizerComparisonView(Config config) : config_(std::move(config)) {
    legacy_ = std::make_unique<VisualizerView>(VisualizerView::Config{
        config_.api, config_.defaults, config_.timers, config_.legacySurface, 1});
    ast_ = std::make_unique<VisualizerView>(VisualizerView::Config{
        config_.api, config_.defaults, config_.timers, config_.astSurface, 0});
    // Only this view changes presets.
    legacy_->setAutoAdvance(false);
    ast_->setAutoAdvance(false);
    legacy_->onFrame = [this] {
        if (!syncPending_) return;
        syncPending_ = false;
        syncASTToLegacy();
    };
}

VisualizerComparisonView::~VisualizerComparisonView() { timer_.reset(); }

bool VisualizerComparisonView::keyDown(const std::string& characters) {
    if (characters != "[" && characters != "]") return false;
    if (legacy_->handle() != nullptr) {
        if (characters == "[")
            legacy_->previousPreset();
        else
            legacy_->nextPreset();
    }
    requestSync();
    return true;
}

void VisualizerComparisonView::requestSync() {
    if (legacy_->handle() == nullptr) {
        syncASTToLegacy();
        return;
    }
    syncPending_ = true;
}

void VisualizerComparisonView::syncASTToLegacy() {
    VisualizerApi& api = *config_.api;
    const std::string path =
        legacy_->handle() != nullptr ? api.presetPath(legacy_->handle()) : std::string();
    if (!path.empty() && ast_->handle() != nullptr) api.loadPreset(ast_->handle(), path);
    if (onPresetChanged)
        onPresetChanged(legacy_->handle() != nullptr ? api.presetName(legacy_->handle())
                                                     : std::string());
    // A running timer starts over, so a full presetDuration follows this change; one never started
    // stays off.
    if (timer_) startPresetTimer();
}

void VisualizerComparisonView::startPresetTimer() {
    timer_.reset();
    if (config_.timers == nullptr) return;
    // The added half rounds to the nearest millisecond: 30.0 seconds gives 30000.
    const auto period =
        std::chrono::milliseconds(static_cast<int64_t>(presetDuration * 1000.0f + 0.5f));
    timer_ = config_.timers->every(period, [this] {
        // The timer is this view's: it goes with the view, so `this` is alive here.
        if (legacy_->handle() != nullptr) legacy_->randomPreset();
        requestSync();
    });
}

}  // namespace vorlind
