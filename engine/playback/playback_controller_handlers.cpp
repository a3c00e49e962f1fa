/*
 * Carries out transport events on the loop, with reconcile as the step that compares the wanted
 * track with what the mixer holds. When that track is missing, reconcile opens its stream under a
 * new openGeneration, and handleStreamCreated receives the result and starts it. When the current
 * input later leaves the mixer, handleStreamRemoved advances the index and reconcile runs again.
 * doStop raises the generation, so an open that finishes late is dropped. streamMutex guards
 * currentStream, currentInput and openingStream.
 */
#include "engine/foundation/logger.h"
#include "engine/playback/playback_controller.h"

// The event handlers that play a queue track after track: play, prepare's open, pause,
// resume, the stop family, stream creation results and the mixer's life-cycle events.
// Gapless and crossfaded scheduling, seeking with its completion, pre-cache coordination
// and output reconfiguration extend these handlers and reconcile().

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
}

// An empty or unknown item id falls back to the queue's own current index. playing is not set
// here, and reconcile does nothing unless it is already set.
void PlaybackController::handlePlay(Event& event) {
    auto q = getQueue();
    if (!q) return;
    size_t index = event.itemId.empty() ? PlayQueue::kNotFound : q->indexOfItem(event.itemId);
    if (index == PlayQueue::kNotFound) index = q->getCurrentIndex();
    setTrackIndex(index);
    if (auto m = mixerSnapshot()) {
        auto removed = m->clearInputs(false);
        deferStreamDestruction(std::move(removed));
    }
    reconcile();
}

void PlaybackController::handlePause() {
    // If paused was cleared again before this event ran, the pause is out of date and is neither
    // carried out nor reported.
    if (!paused.load()) return;
    auto m = mixerSnapshot();
    if (m && !m->isPaused()) m->pause(pauseFadeMs.load());
    if (auto item = getCurrentItem()) item->reportPaused(getPositionMs());
    notifyPlaybackPaused();
}

void PlaybackController::handleResume() {
    if (paused.load()) return;
    resumeOnNavigate.store(false);
    auto m = mixerSnapshot();
    if (m && m->isPaused()) m->resume(resumeFadeMs.load());
    notifyPlaybackResumed();
    // A prepared queue whose open failed has nothing in the mixer yet.
    reconcile();
}

void PlaybackController::handleStopEvent(Event& event) {
    if (event.fade && stopFadeMs.load() != 0 && playing.load()) {
        beginStopWithFade(stopFadeMs.load(), event.silent);
        return;
    }
    if (pendingStopTimer) {
        loop_->clearTimer(pendingStopTimer);
        pendingStopTimer = 0;
        doStop(false);
    }
    doStop(event.silent);
}

// The mixer fades while a loop timer of the same length waits to run doStop, so playing stays true
// during the fade. A second fading stop replaces the timer, and its silent flag is the one that
// counts.
void PlaybackController::beginStopWithFade(uint32_t fadeMs, bool silent) {
    if (!playing.load()) return;
    auto m = mixerSnapshot();
    if (m) m->stopWithFade(fadeMs);
    if (pendingStopTimer) loop_->clearTimer(pendingStopTimer);
    pendingStopTimer = loop_->setTimeout(guarded([this, silent] {
                                             // The timer has fired, so its id is zeroed before
                                             // doStop, which would otherwise try to clear it.
                                             pendingStopTimer = 0;
                                             doStop(silent);
                                         }),
                                         fadeMs);
}

void PlaybackController::doStop(bool silent) {
    if (pendingStopTimer) {
        loop_->clearTimer(pendingStopTimer);
        pendingStopTimer = 0;
    }
    // Read before the flag is cleared below. The skip report also has to come first, while the
    // pending seek and the mixer inputs that the position may depend on still exist.
    const bool wasPlaying = playing.load();
    stopProgressReporting();
    if (!silent && wasPlaying)
        if (auto item = getCurrentItem()) item->reportSkipped(getPositionMs());
    // Results of opens still running are stale from here on.
    openGeneration.fetch_add(1);
    dropPendingSeek();
    if (auto m = mixerSnapshot()) {
        deferStreamDestruction(m->clearInputs(false));
        discardMixerAudio(*m);
        // Both values are neutral: a linear factor of 1.0 and a leveling gain of 0 dB.
        m->visualizerTapGain.store(1.0f);
        m->levelingGainObserver.call(0.0f);
    }
    retirePipeline();
    resetCrossoverState();
    playing.store(false);
    paused.store(false);
    resumeOnNavigate.store(false);
    streamStarted.store(false);
    endBuffering();
    // Comes last, so an observer that queries the controller finds playing and paused already
    // false.
    if (!silent) notifyPlaybackStopped();
}

void PlaybackController::handleStreamCreated(Event& event) {
    auto opened = std::move(event.openedStream);
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        // Both the id and the generation must match, or a stale result would erase the record of a
        // newer open of the same item.
        if (openingStream && openingStream->itemId == event.itemId && event.generation == openGeneration.load())
            openingStream.reset();
    }
    if (event.generation != openGeneration.load()) {
        if (opened) {
            opened->abort();
            deferStreamDestruction({std::move(opened)});
        }
        return;
    }
    auto q = getQueue();
    if (!opened) {
        if (q) q->setItemCacheState(event.itemId, CacheState::CACHE_ERROR);
        endBuffering();
        logWarn(kTag, "Stream for item=%s could not be opened", event.itemId.c_str());
        // While playing, a failed open counts as the end of the track. While paused the index
        // stays put, and the reconcile in handleResume tries the item again.
        if (playing.load() && !paused.load()) advanceAfterTrackEnded();
        return;
    }
    if (q) {
        auto item = q->getItem(q->indexOfItem(event.itemId));
        // Clears the mark of an earlier failure, because advanceAfterTrackEnded ends the run at an
        // item that still carries it.
        if (item && item->cacheState == CacheState::CACHE_ERROR) q->setItemCacheState(event.itemId, CacheState::NOT_CACHED);
    }
    const AudioFormat source = opened->decoderFormat();
    tryReconfigureMixer(source.sampleRate, source.channels);
    buildEffectChain(opened);
    if (!opened->start()) {
        logError(kTag, "Failed to start stream for item=%s", event.itemId.c_str());
        deferStreamDestruction({std::move(opened)});
        return;
    }
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        if (currentStream && currentStream != opened) deferStreamDestruction({std::move(currentStream)});
        currentStream = opened;
        // The old input is forgotten here, so its later removal no longer matches in
        // handleStreamRemoved and cannot advance the queue.
        currentInput.reset();
    }
    if (opened->itemId != itemIdAt(mixerTrackIndex.load())) return;  // the queue moved on meanwhile
    startTrack(mixerTrackIndex.load());
    notifySignalPathChanged();
}

void PlaybackController::handleStreamStarted(Event& event) {
    std::shared_ptr<Stream> cur;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        cur = currentInput;
    }
    if (!event.stream || event.stream != cur) return;
    // The exchange lets only the first start through; later tracks do not announce playback again
    // until streamStarted is cleared, as doStop does.
    if (!streamStarted.exchange(true)) notifyPlaybackStarted();
}

void PlaybackController::handleStreamRemoved(Event& event) {
    if (auto* d = dynamic_cast<DataSourceDecoderStream*>(event.stream.get())) d->logLowWater();
    bool wasCurrent = false;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        // Only the removal of the current input means that a track has ended. Inputs that
        // reconcile fades out were detached from currentInput beforehand.
        if (event.stream && event.stream == currentInput) {
            wasCurrent = true;
            currentInput.reset();
            if (currentStream.get() == event.stream.get()) currentStream.reset();
        }
    }
    if (wasCurrent && playing.load()) {
        if (auto item = getCurrentItem()) item->reportCompleted();
        advanceAfterTrackEnded();
        return;
    }
    if (!paused.load()) reconcile();
}

void PlaybackController::advanceAfterTrackEnded() {
    const size_t next = computeAdvanceIndex(mixerTrackIndex.load(), true, false);
    auto q = getQueue();
    auto nextItem = (q && next != kNoIndex) ? q->getItem(next) : nullptr;
    // An item that already failed ends the run, so a queue of unplayable items cannot spin.
    if (next == kNoIndex || !q || (nextItem && nextItem->cacheState == CacheState::CACHE_ERROR)) {
        logInfo(kTag, "End of queue");
        doStop(false);
        return;
    }
    // The controller's index moves first, because setCurrentIndex calls the queue's observers
    // before it returns.
    setTrackIndex(next);
    q->setCurrentIndex(next);
    reconcile();
}

// Follows the tracks by id, since edits shift their indexes: when item 1 is removed, a track at
// index 4 is found again at 3. If the id is gone the index stays, and reconcile then compares the
// input with whatever item now holds that place.
void PlaybackController::handleQueueModified() {
    if (auto q = getQueue()) {
        std::string mixerId, uiId;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            mixerId = mixerItemId;
            uiId = uiItemId;
        }
        if (!mixerId.empty()) {
            size_t i = q->indexOfItem(mixerId);
            if (i != PlayQueue::kNotFound) mixerTrackIndex.store(i);
        }
        if (!uiId.empty()) {
            size_t i = q->indexOfItem(uiId);
            if (i != PlayQueue::kNotFound) uiTrackIndex.store(i);
        }
    }
    reconcile();
}

void PlaybackController::handleStreamLooped() {
    if (auto item = getCurrentItem()) item->reportStarted(0);
}

void PlaybackController::handleTrackCacheComplete(Event& event) {
    auto q = getQueue();
    if (!q) return;
    const size_t i = q->indexOfItem(event.itemId);
    if (i == PlayQueue::kNotFound) return;
    forEachObserver([&](Observer* o) { o->onTrackCacheReady(event.itemId); });
}

// Brings the mixer in line with the queue: the track at mixerTrackIndex plays (or is being
// opened); every other input fades out.
void PlaybackController::reconcile() {
    if (!playing.load()) return;
    auto q = getQueue();
    auto m = mixerSnapshot();
    if (!q || !m) return;
    const size_t i = mixerTrackIndex.load();
    const std::string id = q->getItemIdAt(i);
    std::shared_ptr<Stream> keep;
    bool opening = false;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        // A requested rebuild rejects even the right input, so the same item is opened afresh.
        if (!rebuildRequested && currentInput && currentInput->itemId == id) keep = currentInput;
        opening = !keep && openingStream && openingStream->itemId == id && !rebuildRequested;
    }
    for (const auto& input : m->getInputs()) {
        if (input.stream == keep || input.stream->isStopping()) continue;
        input.stream->stopWithFade(kSkipFadeMs);
    }
    // A faded-out input is no longer the current track: its removal must not count as the
    // end of the track being played.
    {
        std::vector<std::shared_ptr<Stream>> old;
        std::lock_guard<std::mutex> lock(streamMutex);
        if (currentInput && currentInput != keep) {
            old.push_back(std::move(currentInput));
            currentInput.reset();
        }
        if (currentStream && (rebuildRequested || currentStream->itemId != id)) {
            old.push_back(std::move(currentStream));
            currentStream.reset();
        }
        deferStreamDestruction(std::move(old));
    }
    if (keep || opening || id.empty()) return;
    rebuildRequested = false;
    setBufferingActive(true, 0.0f);
    // The generation rises before the new open, so results of earlier opens fail the check in
    // handleStreamCreated.
    const uint32_t g = bumpGenerationWithSeekCarry();
    auto stream = createStream(i, StreamMode::Deferred);
    if (!stream) {
        // Marking the item before advancing ends the mutual recursion with advanceAfterTrackEnded.
        // If A and B both fail and B leads back to A, A is found marked and playback stops.
        q->setItemCacheState(id, CacheState::CACHE_ERROR);
        endBuffering();
        if (!paused.load()) advanceAfterTrackEnded();
        return;
    }
    openStreamAsync(stream, g);
}

}  // namespace player
