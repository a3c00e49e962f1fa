/*
 * Carries out play, stop, pause and resume, and brings the reports of streams and caches into the
 * controller's state. Play, pause and resume first finish a stop that is waiting for its fade,
 * then update state_ and the mixer. Opened streams pass from handleStreamCreated to
 * joinOpenedStream, or to handleStreamCreatedFailure when there is none. Immediate stops, timed
 * fades and failed opens that end playback all go through doStop, which clears the timers, the
 * queue pointer and the stream slots. The queue pointer and the last error are written under
 * stateMutex, the stream slots under the lock from streams_.
 */
#include <chrono>

#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"

// The handlers of the transport events and of what the mixer, the stream-open threads
// and the caches report back. Each changes the controller's state and, as a rule, lets
// reconcile repair the mixer. Loop thread.

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";

// Tells joinOpenedStream whether the buffering state must outlive the join. The chain of tests
// treats a foreign source type or an absent memory source as not rebuffering.
bool readAheadRebuffering(const DataSourceDecoderStream& s) {
    auto* source = dynamic_cast<StreamingCacheSource*>(s.source().get());
    return source && source->memorySource() && source->memorySource()->rebufferTarget.load() != 0;
}

// Takes the failed item's stream out of its slot, and out of the mixer.
void dropFailedStream(PlaybackController::Mixer* mix, const std::string& itemId,
                      std::shared_ptr<DataSourceDecoderStream>& slot) {
    // An empty slot or one for a different item is no match, so the caller can try each slot in
    // turn without knowing which holds the failed stream.
    if (!slot || slot->itemId != itemId) return;
    if (mix) mix->removeInput(slot);
    slot.reset();
}
}  // namespace

void PlaybackController::setLastError(std::string text) {
    std::lock_guard<std::mutex> lock(stateMutex);
    lastError = std::move(text);
}

// Returns a copy made under the lock, so the caller's text does not change when the next error is
// set.
std::string PlaybackController::getLastError() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return lastError;
}

// Brings a waiting stop forward to now and tells whether there was one. The timer is cleared and
// its id zeroed before doStop, so the same stop cannot run a second time from the timer; an id of
// 0 means none is set.
bool PlaybackController::flushPendingStopIfAny() {
    if (!pendingStopTimer) return false;
    loop_->clearTimer(pendingStopTimer);
    pendingStopTimer = 0;
    doStop(false, false);
    return true;
}

void PlaybackController::handlePlay(Event& event) {
    // Comes before the queue is read, since doStop drops the queue pointer: a queue fetched
    // earlier would be one that has just been stopped.
    flushPendingStopIfAny();
    auto q = getQueue();
    if (!q) return;
    state_.setPlaying(true);
    state_.setPaused(false);
    consecutiveOpenFailures = 0;
    setLastError(std::string());
    // An id that is empty or not found falls back to the queue's own current index.
    size_t index = event.itemId.empty() ? PlayQueue::kNotFound : q->indexOfItem(event.itemId);
    if (index == PlayQueue::kNotFound) index = q->getCurrentIndex();
    if (!q->getItem(index)) {
        // The wanted track may lie outside the loaded window. If the clamp turns 50 into 29 and
        // track 29 is loaded, play starts at 29; if the clamped track is not loaded either, the
        // index stays at 50.
        const size_t snapped = q->clampToLoadedWindow(index);
        if (snapped != index && q->getItem(snapped)) {
            logWarn(kTag, "PLAY: track %d not loaded, snapping to %d", static_cast<int>(index),
                    static_cast<int>(snapped));
            index = snapped;
        }
    }
    setTrackIndex(index);
    q->setCurrentIndex(state_.uiTrackIndex());
    auto m = mixerSnapshot();
    // A mixer left paused by the previous session would keep the new track silent.
    if (m && m->isPaused()) m->resume(0);
    state_.setResumeOnNavigate(false);
    resetForReconcile();
    // Armed before reconcile, so that a start it brings about is announced. handleStreamStarted
    // clears the flag, which gives one started report for each play.
    announceStart = true;
    reconcile();
}

void PlaybackController::handleStopEvent(Event& event) {
    // A fade needs all three: the request, a nonzero fade time and something playing. Without one
    // of them the stop is carried out at once.
    if (event.fade && settings_.stopFadeMs() != 0 && state_.playing()) {
        beginStopWithFade(event.silent);
        return;
    }
    flushPendingStopIfAny();
    doStop(event.silent, false);
}

void PlaybackController::beginStopWithFade(bool silent) {
    // A second request during the fade neither restarts it nor changes its silent flag; the first
    // one stands.
    if (pendingStopTimer) return;
    const uint32_t ms = settings_.stopFadeMs();
    logInfo(kTag, "Stop fade: %u ms", ms);
    // The mixer's inputs fade out; the stop itself follows once they are silent.
    if (auto m = mixerSnapshot()) m->stopWithFade(ms);
    // The extra 10 ms let the fade reach its end before doStop discards the mixer's audio: a fade
    // of 300 ms stops at 310 ms.
    pendingStopTimer = loop_->setTimeout(guarded([this, silent] {
                                             // Zeroed first, as this timer has fired and doStop
                                             // would otherwise try to clear it.
                                             pendingStopTimer = 0;
                                             if (!shuttingDown.load()) doStop(silent, false);
                                         }),
                                         ms + 10);
}

// No doStop follows here. The queue pointer and the track index stay as they are, which is what
// lets handleResume play the queue again later.
void PlaybackController::handleStopWithFade(Event& event) {
    state_.setPlaying(false);
    if (auto m = mixerSnapshot()) m->stopWithFade(event.fadeMs);
    precache_->stopAll();
}

// Ends playback and empties the controller. silent leaves out the completed report and the stopped
// notice; naturalEnd leaves out the discard and the flush, so audio already handed over is not cut
// off. The queue is held in a local because its pointer is dropped midway.
void PlaybackController::doStop(bool silent, bool naturalEnd) {
    if (pendingStopTimer) {
        loop_->clearTimer(pendingStopTimer);
        pendingStopTimer = 0;
    }
    // Without this the play-out timer could fire after the stop and act on whatever plays next.
    if (playOutTimer) {
        loop_->clearTimer(playOutTimer);
        playOutTimer = 0;
    }
    auto q = getQueue();
    // The queue may live on with other owners, and its later changes must not reach a controller
    // that has let it go.
    if (q) q->removeObserver(&queueAdapter);
    state_.setPlaying(false);
    state_.setPaused(false);
    state_.setResumeOnNavigate(false);
    reconfigure_->forget();
    resetForReconcile();
    auto m = mixerSnapshot();
    if (m && !naturalEnd) {
        discardMixerAudio(*m);
        if (auto* backend = m->outputBackend.load()) backend->flush();
    }
    endBuffering();
    resetCrossoverState();
    // Has to come before setTrackIndex(0): a stop on track 4 reports item 4, while after the reset
    // the same lookup would find item 0.
    if (!silent && q)
        if (auto item = q->getItem(state_.uiTrackIndex())) item->reportCompleted();
    {
        // The local q still holds a reference, so dropping this one cannot run the queue's
        // destructor under stateMutex.
        std::lock_guard<std::mutex> lock(stateMutex);
        queue.reset();
    }
    setTrackIndex(0);
    if (m) {
        m->taps().setVisualizerGain(1.0f);
        m->taps().noteLevelingGain(0.0f);
    }
    precache_->stopAll();
    precache_->forgetQueue();
    // The streams are taken out of the records first and handed on for deferred destruction; the
    // slots below are then emptied under the lock.
    deferStreamDestruction(streams_.takeForRelease());
    {
        auto rec = streams_.lock();
        rec->currentInput.reset();
        rec->nextInput.reset();
        rec->crossoverStream.reset();
    }
    stopProgressReporting();
    streamStarted.store(false);
    announceStart = false;
    // Told only after the queue, the indices and the slots are cleared, so an observer that asks
    // for the state finds it stopped.
    if (!silent) observers_.stopped();
    logInfo(kTag, "Playback stopped");
}

void PlaybackController::handlePause(const Event& event) {
    flushPendingStopIfAny();
    // The paused flag is not set here but expected from the caller, so a pause that has been taken
    // back in the meantime does nothing. A pause during a stop fade also ends here: the flush runs
    // doStop, which clears the flag.
    if (!state_.paused()) return;
    reconfigure_->cancel();
    if (auto m = mixerSnapshot()) m->pause(event.fadeMs);
    if (auto item = getCurrentItem()) item->reportPaused(getPositionMs());
    // Remembers that a pause was reported. handleResume takes the flag back and reports a resume
    // only if it was set.
    state_.setResumeOnNavigate(true);
    observers_.paused();
}

void PlaybackController::handleResume(const Event& event) {
    flushPendingStopIfAny();
    // Still or again paused, so this resume is out of date.
    if (state_.paused()) return;
    if (!state_.playing()) {
        // A queue stopped with a fade is still installed but has nothing on the mixer:
        // resuming it plays it again rather than reporting a resume nobody hears.
        state_.setResumeOnNavigate(false);
        // Takes the pause off the mixer, if there is one, before anything is played on it again.
        if (auto m = mixerSnapshot()) m->resume(0);
        auto q = getQueue();
        if (q && q->isLoaded()) {
            logInfo(kTag, "Resume after a fading stop: playing the queue again from track %d",
                    static_cast<int>(q->getCurrentIndex()));
            playOnLoop(q);
        }
        return;
    }
    if (config.rebuildAudio) {
        // The format setting may have changed while paused; a zero target keeps the mixer's.
        if (auto m = mixerSnapshot()) {
            const AudioFormat now = m->getFormat();
            // A mixer at 44100 Hz with 2 channels is rebuilt for a target of 48000 and 2, and left
            // alone when the target resolves to 44100 and 2.
            const auto target =
                reconfigure_rules::resolved(reconfigure_->target(), {now.sampleRate, now.channels});
            if (target.rate != now.sampleRate || target.channels != now.channels)
                reconfigurePipeline(target.rate, target.channels, false);
        }
    }
    // Takes its own snapshot, because the rebuild above may have put another mixer in place.
    if (auto m = mixerSnapshot()) m->resume(event.fadeMs);
    reconcile();
    // The exchange reads and clears in one step, so one pause leads to at most one resumed notice.
    if (state_.exchangeResumeOnNavigate(false)) observers_.resumed();
    if (auto item = getCurrentItem()) item->reportStarted(getPositionMs());
}

void PlaybackController::handleStreamStarted(Event& event) {
    if (event.type == EventType::ScheduledStreamStarted) {
        unsigned int dur = 0;
        {
            // These lookups serve the log line alone. The outgoing track's length comes from the
            // crossover stream if there is one and otherwise from the current stream.
            auto rec = streams_.lock();
            if (rec->crossoverStream)
                dur = rec->crossoverStream->getDurationMs();
            else if (rec->currentStream)
                dur = rec->currentStream->getDurationMs();
        }
        const unsigned int pos = getPositionMs();
        // The difference is taken on signed values: 195000 of 200000 ms gives 5000, and a position
        // of 200100 gives -100 where unsigned arithmetic would wrap.
        logInfo(kTag, "Overlap audio started at %d/%d ms (%d ms before end)", static_cast<int>(pos),
                static_cast<int>(dur), static_cast<int>(dur) - static_cast<int>(pos));
    }
    streamStarted.store(true);
    // A scheduled start does not use up the announcement; only a plain StreamStarted does.
    if (announceStart && event.type == EventType::StreamStarted) {
        announceStart = false;
        observers_.started();
    }
    // While paused, handleResume does the reconcile later; while buffering, the stream is not yet
    // playing steadily enough to plan from.
    if (state_.paused() || buffering_.active()) return;
    reconcile();
}

void PlaybackController::handleStreamRemoved(Event& event) {
    // Streams of other types, and a null stream, fail the cast and skip the log.
    if (auto* d = dynamic_cast<DataSourceDecoderStream*>(event.stream.get())) d->logLowWater();
    // The playhead moves before reconcile, which then works from the new track and not from the
    // one that was removed.
    advancePlayheadOnEmptyMixerAfterRemoval(event.stream);
    if (!state_.paused()) reconcile();
}

// A loop keeps the same stream and the same item, so no track change occurs. The item is told of a
// new start at 0 ms so that the repeat is counted as a play of its own.
void PlaybackController::handleStreamLooped() {
    if (!state_.playing() || state_.paused()) return;
    auto q = getQueue();
    auto item = q ? q->getItem(state_.uiTrackIndex()) : nullptr;
    if (!item) return;
    logInfo(kTag, "Repeat-one: stream looped (track %d)", static_cast<int>(state_.uiTrackIndex()));
    item->reportStarted(0);
}

void PlaybackController::handleTrackCacheComplete(Event& event) {
    // The second half of the pair says whether the item is in the loaded window. An empty id that
    // resolves to nothing is passed over without a warning.
    auto resolved = resolveItemIndex(event.itemId, nullptr);
    if (!event.itemId.empty() && !resolved.second)
        logWarn(kTag, "%s: item %s not in loaded window; deferring", "TRACK_CACHE_COMPLETE",
                event.itemId.c_str());
    syncPrecacheGate();
    if (!resolved.second) return;
    // Takes the held-back stream out of its slot and opens it, now that its track is cached.
    // takeDeferred is reached only on a matching index, so a stream waiting for another track
    // stays where it is.
    if (resolved.first == state_.mixerTrackIndex())
        if (auto deferred = streams_.takeDeferred()) {
            logInfo(kTag, "TRACK_CACHE_COMPLETE: activating deferred item=%s",
                    deferred->itemId.c_str());
            factory_->open(deferred, seeks_.generation());
        }
    auto q = getQueue();
    // The scan begins at the mixer's track, whichever item has just been cached.
    if (auto* analyzer = trackAnalyzer.load())
        if (q) analyzer->scanQueue(q, state_.mixerTrackIndex(), 6);
    notifyTrackCacheReady(resolved.first);
    chainPrecaching();
}

void PlaybackController::handleStreamCreated(Event& event) {
    // A destructor does the sync, so a return added later to this handler is covered too.
    struct GateOnExit {
        PlaybackController* c;
        ~GateOnExit() { c->syncPrecacheGate(); }
    } gate{this};
    auto opened = event.openedStream;
    // The mark for this item has served its purpose once the failure is here. Clearing it before
    // the generation test keeps a stale failure from leaving it set.
    if (!opened && event.itemId == failedCreateItemId) failedCreateItemId.clear();
    // Generations are compared first because a seek in between makes the result useless whether
    // the open worked or not. With the open made under 7 and seeks_ at 8, the stream is aborted
    // and reconcile decides afresh.
    if (event.generation != seeks_.generation()) {
        logInfo(kTag, "STREAM_CREATED: stale gen %u (current %u), discarding", event.generation,
                seeks_.generation());
        if (opened) {
            opened->abort();
            event.openedStream.reset();
            deferStreamDestruction({std::move(opened)});
        }
        endBuffering();
        if (state_.playing()) reconcile();
        return;
    }
    if (!opened) {
        handleStreamCreatedFailure(event);
        return;
    }
    // stopsOnTheirWay counts stops that have been asked for but not handled yet; together with the
    // fade timer it keeps a late stream from starting just before one of them takes effect.
    if (!state_.playing() || pendingStopTimer || stopsOnTheirWay.load() > 0) {
        logInfo(kTag, "STREAM_CREATED: no longer playing, discarding");
        event.openedStream.reset();
        deferStreamDestruction({std::move(opened)});
        endBuffering();
        return;
    }
    {
        auto rec = streams_.lock();
        // Compared by pointer, so an open begun since for another stream keeps its slot.
        if (rec->openingStream == opened) rec->openingStream.reset();
    }
    auto q = getQueue();
    size_t position = q ? q->indexOfItem(opened->itemId) : PlayQueue::kNotFound;
    if (position == PlayQueue::kNotFound) position = state_.mixerTrackIndex();
    // A successful open overrules an earlier CACHE_ERROR on the item.
    if (q)
        if (auto item = q->getItem(position))
            if (item->cacheState == CacheState::CACHE_ERROR)
                q->setItemCacheState(item->id, CacheState::NOT_CACHED);
    const AudioFormat f = opened->getFormat();
    logInfo(kTag, "STREAM_CREATED: track %d item=%s ready (%d Hz, %d ch, %d-bit)",
            static_cast<int>(position), opened->itemId.c_str(), static_cast<int>(f.sampleRate),
            f.channels, f.bitsPerSample);
    auto m = mixerSnapshot();
    // Decides the rest of the path: a stream already on the mixer is only activated, any other has
    // to be added.
    bool isInput = false;
    if (m)
        for (const auto& in : m->getInputs()) isInput = isInput || in.stream == opened;
    // Only the mixer's current track joins as a new input; a scheduled stream already is
    // one. Anything else was replaced while it opened.
    if (!isInput && opened->itemId != itemIdAt(state_.mixerTrackIndex())) {
        logInfo(kTag, "STREAM_CREATED: item=%s is no longer wanted, discarding",
                opened->itemId.c_str());
        event.openedStream.reset();
        deferStreamDestruction({std::move(opened)});
        reconcile();
        return;
    }
    joinOpenedStream(opened, position, isInput);
}

// An opened stream that is still wanted starts: the mixer's current track as a new input,
// a scheduled one in the place the mixer already holds for it.
void PlaybackController::joinOpenedStream(const std::shared_ptr<DataSourceDecoderStream>& opened,
                                          size_t position, bool isInput) {
    auto m = mixerSnapshot();
    const AudioFormat source = opened->decoderFormat();
    // The source's format may bring about a change of the output format. The snapshot is renewed
    // then, so that the device request and addInput below both use the mixer now installed.
    if (reconfigure_->followSource(source.sampleRate, source.channels)) m = mixerSnapshot();
    factory_->buildChain(opened, isInput);
    factory_->watchBuffering(opened);
    // A start position is asked of the fill thread before it starts, so that its first
    // audio is from there and not from the top of the track.
    const uint32_t anchor = isInput ? 0 : applyPendingSeek(opened, position);
    opened->start();
    // The device is asked for at the mixer's format, which can differ from the source's.
    if (m && config.ensureAudio)
        config.ensureAudio(m->getFormat().sampleRate, m->getFormat().channels);
    factory_->watchCacheComplete(opened, position);
    if (!isInput) {
        std::shared_ptr<Stream> input = opened;
        // A refused input is undone by stopping the stream; currentStream and the failure count
        // keep their former values.
        if (!m || !m->addInput(input)) {
            logError(kTag, "STREAM_CREATED: failed to add stream to mixer");
            opened->stop();
            endBuffering();
            return;
        }
        consecutiveOpenFailures = 0;
        {
            // Both fields are set under one lock, so a reader never finds the new stream paired
            // with the old input.
            auto rec = streams_.lock();
            rec->currentStream = opened;
            rec->currentInput = input;
        }
        if (anchor != 0)
            logInfo(kTag, "Position anchor: %d ms after seek (track %d)", static_cast<int>(anchor),
                    static_cast<int>(position));
        // The join alone does not end buffering when the memory read-ahead still waits to refill.
        if (!readAheadRebuffering(*opened)) endBuffering();
        joins_->scheduleAfter(position, input);
        updateCachedStreams();
    } else {
        logInfo(kTag, "STREAM_CREATED: deferred track %d activated", static_cast<int>(position));
        updateCachedStreams();
        notifyTrackCacheReady(state_.mixerTrackIndex());
        // Promoted by the mixer before it was opened, it could not be measured then: its
        // successor is scheduled now that its length is known.
        reconcile();
    }
    chainPrecaching();
    logInfo(kTag, "STREAM_CREATED: track %d playing, mixer has %d inputs",
            static_cast<int>(position), m ? static_cast<int>(m->inputCount()) : 0);
    observers_.signalPathChanged();
}

void PlaybackController::handleStreamCreatedFailure(Event& event) {
    // The open is over whatever the outcome, so the buffering state ends before the cases are told
    // apart.
    endBuffering();
    auto q = getQueue();
    if (!q) {
        logWarn(kTag, "STREAM_CREATED: queue gone, ignoring failure");
        return;
    }
    auto m = mixerSnapshot();
    // Works by item id on both slots that can hold a stream still to come; currentStream is not
    // touched.
    auto dropScheduled = [&] {
        auto rec = streams_.lock();
        dropFailedStream(m.get(), event.itemId, rec->openingStream);
        dropFailedStream(m.get(), event.itemId, rec->deferredNextStream);
    };
    // An open that was called off is no failure of the item.
    auto* failed = dynamic_cast<DataSourceDecoderStream*>(event.stream.get());
    // An event without a stream fails the cast and counts as a real failure. For an aborted one
    // the return comes before the item is marked, so it can be opened again.
    if (failed && failed->aborted.load()) {
        logInfo(kTag, "STREAM_CREATED: open of item=%s was aborted", event.itemId.c_str());
        dropScheduled();
        return;
    }
    const size_t c = state_.mixerTrackIndex();
    // The empty id stands for the mixer's own track, which leads past the two cases below to the
    // stop or the advance.
    const size_t pos = event.itemId.empty() ? c : q->indexOfItem(event.itemId);
    if (!event.itemId.empty()) q->setItemCacheState(event.itemId, CacheState::CACHE_ERROR);
    if (pos == PlayQueue::kNotFound) {
        logWarn(kTag,
                "STREAM_CREATED: failed item '%s' not in loaded window, dropping scheduled stream "
                "and waiting for queue refresh",
                event.itemId.c_str());
        dropScheduled();
        return;
    }
    // Only the successor is lost here, so neither the playhead nor consecutiveOpenFailures
    // changes.
    if (pos != c) {
        logWarn(kTag,
                "STREAM_CREATED: deferred open failed for track %d (item '%s'); current track %d "
                "continues (marked CACHE_ERROR)",
                static_cast<int>(pos), event.itemId.c_str(), static_cast<int>(c));
        dropScheduled();
        return;
    }
    // Written as c + 1 so that an empty queue, with a count of 0, stops here as well. naturalEnd
    // is true, which spares the audio still on its way out.
    if (c + 1 >= q->getTotalCount()) {
        logError(kTag,
                 "STREAM_CREATED: current track failed at end of queue \xE2\x80\x94 stopping");
        setLastError("current track failed to open at the end of the queue");
        doStop(false, true);
        return;
    }
    // This stop is not a natural end, so doStop also discards the mixer's audio and flushes the
    // backend.
    if (++consecutiveOpenFailures >= kMaxConsecutiveOpenFailures) {
        logError(kTag, "STREAM_CREATED: %u tracks in a row failed to open \xE2\x80\x94 stopping",
                 consecutiveOpenFailures);
        setLastError(std::to_string(consecutiveOpenFailures) + " tracks in a row failed to open");
        doStop(false, false);
        return;
    }
    logError(kTag,
             "STREAM_CREATED: current track %d (item '%s') failed to open \xE2\x80\x94 advancing",
             static_cast<int>(c), event.itemId.c_str());
    // What reconcile has kept for the failed track is dropped first. The queue is then given the
    // UI index that setTrackIndex has just set, and reconcile starts from the next track.
    resetForReconcile();
    setTrackIndex(c + 1);
    q->setCurrentIndex(state_.uiTrackIndex());
    reconcile();
}

}  // namespace player
