/*
 * Fills the hooks through which the Reconciler reads the transport and acts on it, then builds the
 * Reconciler over the state, streams, seeks and buffering it shares with the controller. The hooks
 * hold a bare controller pointer, so the Reconciler must not outlive the controller. They look up
 * the other parts only when called, so those must exist before the first call.
 */
#include "engine/playback/controller/playback_controller.h"

// The controller's side of reconcile: what the Reconciler asks of the transport.

namespace player {

std::unique_ptr<Reconciler> PlaybackController::makeReconciler() {
    Reconciler::Hooks hooks;
    hooks.queue = [this] { return getQueue(); };
    hooks.mixer = [this] { return mixerSnapshot(); };
    // Both ids are copied under one lock, so the pair belongs to a single moment.
    hooks.itemIds = [this] {
        std::lock_guard<std::mutex> lock(stateMutex);
        return Reconciler::ItemIds{mixerItemId, uiItemId};
    };
    hooks.setUiItemId = [this](const std::string& id) {
        std::lock_guard<std::mutex> lock(stateMutex);
        // A changed id clears the last position and its stream id, so the previous track's
        // position is not carried over; setting the same id again keeps both.
        if (id != uiItemId) {
            lastPositionMs.store(0);
            lastPositionStreamId.store(0);
        }
        uiItemId = id;
    };
    hooks.stopPending = [this] { return front_->stopPending(); };
    hooks.reconfiguring = [this] { return reconfigure_->rebuilding(); };
    hooks.advanceIndex = [this](size_t i) { return computeAdvanceIndex(i, true, false); };
    hooks.stopAtEnd = [this] { doStop(false, true); };
    hooks.setTrackIndex = [this](size_t i) { setTrackIndex(i); };
    hooks.resetCrossoverKeepingAnnounced = [this] {
        // Copied before the reset and put back after it, so the announced id survives whatever the
        // reset does to it.
        const std::string announced = displayItemId;
        resetCrossoverState();
        displayItemId = announced;
    };
    hooks.announceTrack = [this](size_t i) { notifyTrackChanged(i, 0); };
    hooks.setBuffering = [this](bool active, float progress) {
        setBufferingActive(active, progress);
    };
    hooks.release = [this](std::vector<std::shared_ptr<Stream>> streams) {
        deferStreamDestruction(std::move(streams));
    };
    hooks.updateCachedStreams = [this] { updateCachedStreams(); };
    hooks.chainPrecaching = [this] { chainPrecaching(); };
    hooks.scheduleNext = [this](size_t i, const std::shared_ptr<Stream>& current) {
        joins_->scheduleAfter(i, current);
    };
    hooks.startTrack = [this](size_t i) { return startTrack(i); };
    hooks.createStream = [this](size_t i) { return factory_->create(i, StreamMode::Deferred); };
    hooks.openAsync = [this](std::shared_ptr<DataSourceDecoderStream> s, uint32_t generation) {
        factory_->open(std::move(s), generation);
    };
    hooks.reportCreateFailed = [this](uint32_t generation, const std::string& itemId) {
        // Neither stream field is set: the event carries just the generation and the item whose
        // creation failed.
        Event e;
        e.type = EventType::StreamCreated;
        e.generation = generation;
        e.itemId = itemId;
        sendEvent(std::move(e));
    };
    hooks.setTimeout = [this](std::function<void()> fn, uint32_t ms) {
        return loop_->setTimeout(guarded(std::move(fn)), ms);
    };
    hooks.clearTimer = [this](uint64_t timer) { loop_->clearTimer(timer); };
    Reconciler::Config rc;
    // Copied once: a later change of these settings does not reach a Reconciler already built.
    rc.playOutStallMs = config.playOutStallMs;
    rc.playOutLimitMs = config.playOutLimitMs;
    rc.skipFadeMs = kSkipFadeMs;
    return std::make_unique<Reconciler>(rc, std::move(hooks), state_, streams_, seeks_, buffering_);
}

}  // namespace player
