/*
 * Passes the transport front's requests on to the controller and its helpers, and takes an opened
 * stream from its report into the mixer. The forwarding calls keep no state of their own; those
 * that touch the queue pointer, uiItemId or mixerItemId do so under stateMutex. A finished open
 * enters at handleStreamCreated, which turns away stale, failed and unwanted results before
 * joinOpenedStream starts the rest. Failures go to handleStreamCreatedFailure, which drops a
 * scheduled stream, stops playback, or moves the playhead to the next track and reconciles.
 */
#include "engine/playback/controller/playback_controller_front.h"

#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/foundation/logger.h"

// The controller's side of the transport front: what the front asks of the pipeline, and
// the handlers of what the stream-open threads and the caches report back. Loop thread,
// but for the calls TransportPipeline's comment names.

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";

// True while the memory read-ahead behind the stream has a nonzero rebuffer target. A source of
// another type, or one with no memory source, gives false, so joinOpenedStream ends buffering for
// it at once.
bool readAheadRebuffering(const DataSourceDecoderStream& s) {
    auto* source = dynamic_cast<StreamingCacheSource*>(s.source().get());
    return source && source->memorySource() && source->memorySource()->rebufferTarget.load() != 0;
}

// Takes the failed item's stream out of its slot, and out of the mixer.
void dropFailedStream(PlaybackController::Mixer* mix, const std::string& itemId,
                      std::shared_ptr<DataSourceDecoderStream>& slot) {
    // Matching is by item id, so a slot that now belongs to another item is left alone. The mixer
    // lets go first, because removeInput needs the pointer that reset clears.
    if (!slot || slot->itemId != itemId) return;
    if (mix) mix->removeInput(slot);
    slot.reset();
}
}  // namespace

// ---- what the front asks of the pipeline ---------------------------------------------------

void PlaybackController::FrontPipeline::onLoopInOrder(std::function<void()> task) {
    c_.onLoopInOrder(std::move(task));
}

std::function<void()> PlaybackController::FrontPipeline::guarded(std::function<void()> fn) const {
    return c_.guarded(std::move(fn));
}

std::function<bool(const std::function<void()>&)> PlaybackController::FrontPipeline::whileAlive()
    const {
    // The closure captures life_ and not the controller, so the alive test itself never goes
    // through the controller. fn runs with the mutex held, which keeps out other threads that take
    // the same lock; as the mutex is recursive, fn may enter another such call on its own thread.
    // False means fn was not run.
    return [life = c_.life_](const std::function<void()>& fn) {
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        if (!life->alive) return false;
        fn();
        return true;
    };
}

void PlaybackController::FrontPipeline::sendEvent(Event event) { c_.sendEvent(std::move(event)); }

bool PlaybackController::FrontPipeline::shuttingDown() const { return c_.shuttingDown.load(); }

std::shared_ptr<PlayQueue> PlaybackController::FrontPipeline::queue() const {
    return c_.getQueue();
}

// Only the pointer changes here: queueAdapter is not moved from the old queue to the new one.
void PlaybackController::FrontPipeline::setQueue(std::shared_ptr<PlayQueue> next) {
    std::lock_guard<std::mutex> lock(c_.stateMutex);
    c_.queue = std::move(next);
}

PlayQueueObserver* PlaybackController::FrontPipeline::queueObserver() { return &c_.queueAdapter; }

std::shared_ptr<PlaybackController::Mixer> PlaybackController::FrontPipeline::mixer() const {
    return c_.mixerSnapshot();
}

// May be null; handleTrackCacheComplete tests the same pointer before it scans.
QueueAnalyzer* PlaybackController::FrontPipeline::analyzer() const {
    return c_.trackAnalyzer.load();
}

PrecacheCoordinator& PlaybackController::FrontPipeline::precache() { return *c_.precache_; }

std::string PlaybackController::FrontPipeline::uiItemId() const {
    std::lock_guard<std::mutex> lock(c_.stateMutex);
    return c_.uiItemId;
}

// A remembered position belongs to one item, so it is zeroed when the id changes and kept when it
// does not: setting "a" over "a" leaves 42000 ms in place, setting "b" makes it 0 with stream id
// 0.
void PlaybackController::FrontPipeline::setItemIds(const std::string& id) {
    std::lock_guard<std::mutex> lock(c_.stateMutex);
    if (id != c_.uiItemId) {
        c_.lastPositionMs.store(0);
        c_.lastPositionStreamId.store(0);
    }
    c_.mixerItemId = id;
    c_.uiItemId = id;
}

// Unlike setItemIds, this leaves the remembered position alone, since the item shown does not
// change.
void PlaybackController::FrontPipeline::alignMixerItemId() {
    std::lock_guard<std::mutex> lock(c_.stateMutex);
    c_.mixerItemId = c_.uiItemId;
}

// The stream id is loaded before the position, the reverse of the order in which rememberPosition
// stores them. A reader that gets a new id therefore gets the position stored with it or a later
// one. Pass null when the id is not needed.
uint32_t PlaybackController::FrontPipeline::lastPositionMs(uint32_t* streamId) const {
    if (streamId) *streamId = c_.lastPositionStreamId.load();
    return c_.lastPositionMs.load();
}

void PlaybackController::FrontPipeline::rememberPosition(uint32_t ms, uint32_t streamId) const {
    c_.lastPositionMs.store(ms);
    c_.lastPositionStreamId.store(streamId);
}

// Returns a reference into the controller without taking stateMutex. Copy the string if it has to
// outlast the next setDisplayedItemId or resetCrossoverState, which both change it in place.
const std::string& PlaybackController::FrontPipeline::displayedItemId() const {
    return c_.displayItemId;
}

void PlaybackController::FrontPipeline::setDisplayedItemId(std::string id) {
    c_.displayItemId = std::move(id);
}

void PlaybackController::FrontPipeline::reconcile(bool suppress) {
    if (suppress)
        c_.reconciler_->reconcileSuppressingWrapAdvance(true);
    else
        c_.reconcile();
}

void PlaybackController::FrontPipeline::resetForReconcile() { c_.reconciler_->resetForReconcile(); }

void PlaybackController::FrontPipeline::resetCrossoverState() { c_.resetCrossoverState(); }

void PlaybackController::FrontPipeline::retirePipeline() { c_.retirePipeline(); }

void PlaybackController::FrontPipeline::markRebuild() { c_.reconciler_->requestRebuild(); }

void PlaybackController::FrontPipeline::cancelPlayOut() { c_.reconciler_->cancelPlayOut(); }

void PlaybackController::FrontPipeline::setStreamStarted(bool started) {
    c_.reconciler_->setStreamStarted(started);
}

// Starts the count afresh, so the next run of failed opens gets the full
// kMaxConsecutiveOpenFailures before playback stops.
void PlaybackController::FrontPipeline::resetOpenFailures() { c_.consecutiveOpenFailures = 0; }

void PlaybackController::FrontPipeline::releaseOnReaper(
    std::vector<std::shared_ptr<Stream>> streams) {
    c_.releaseOnReaper(std::move(streams));
}

void PlaybackController::FrontPipeline::deferStreamDestruction(
    std::vector<std::shared_ptr<Stream>> streams) {
    c_.deferStreamDestruction(std::move(streams));
}

void PlaybackController::FrontPipeline::discardMixerAudio(Mixer& m) { c_.discardMixerAudio(m); }

// The stream is made in Deferred mode and is not opened here; that takes a separate
// factory_->open, as openStreamAsync does.
std::shared_ptr<DataSourceDecoderStream> PlaybackController::FrontPipeline::createDeferredStream(
    size_t index) {
    return c_.factory_->create(index, StreamMode::Deferred);
}

// The generation ties the open to the seek state it was asked under: handleStreamCreated discards
// a result whose generation no longer equals that of seeks_.
void PlaybackController::FrontPipeline::openStreamAsync(
    std::shared_ptr<DataSourceDecoderStream> stream, uint32_t generation) {
    c_.factory_->open(std::move(stream), generation);
}

void PlaybackController::FrontPipeline::advancePlayheadOnEmptyMixerAfterRemoval(
    const std::shared_ptr<Stream>& stream) {
    c_.reconciler_->advancePlayheadOnEmptyMixerAfterRemoval(stream);
}

bool PlaybackController::FrontPipeline::rebuildsOutput() const {
    return static_cast<bool>(c_.config.rebuildAudio);
}

reconfigure_rules::Format PlaybackController::FrontPipeline::targetFormat() const {
    return c_.reconfigure_->target();
}

bool PlaybackController::FrontPipeline::reconfigurePipeline(uint32_t rate, uint8_t channels,
                                                            bool silentStart) {
    return c_.reconfigurePipeline(rate, channels, silentStart);
}

void PlaybackController::FrontPipeline::cancelPendingReconfigure() { c_.reconfigure_->cancel(); }

void PlaybackController::FrontPipeline::forgetPendingReconfigure() { c_.reconfigure_->forget(); }

// ---- what the stream-open threads and the caches report back -------------------------------

void PlaybackController::handleTrackCacheComplete(Event& event) {
    auto resolved = reconciler_->resolveItemIndex(event.itemId, nullptr);
    if (!event.itemId.empty() && !resolved.second)
        logWarn(kTag, "%s: item %s not in loaded window; deferring", "TRACK_CACHE_COMPLETE",
                event.itemId.c_str());
    syncPrecacheGate();
    if (!resolved.second) return;
    // A stream may have been held back until its track was cached. It is opened only if that track
    // is the one the mixer is on, and under the present generation, so that its report is not
    // taken for a stale one.
    if (resolved.first == state_.mixerTrackIndex())
        if (auto deferred = streams_.takeDeferred()) {
            logInfo(kTag, "TRACK_CACHE_COMPLETE: activating deferred item=%s",
                    deferred->itemId.c_str());
            factory_->open(deferred, seeks_.generation());
        }
    auto q = getQueue();
    if (auto* analyzer = trackAnalyzer.load())
        if (q) analyzer->scanQueue(q, state_.mixerTrackIndex(), 6);
    notifyTrackCacheReady(resolved.first);
    chainPrecaching();
}

void PlaybackController::handleStreamCreated(Event& event) {
    // Syncs the precache gate on each way out, early returns included, and after the stream slots
    // and the buffering state have been settled.
    struct GateOnExit {
        PlaybackController* c;
        ~GateOnExit() { c->syncPrecacheGate(); }
    } gate{this};
    auto opened = event.openedStream;
    // Told before the generation test, so that a failure from an older generation is noted as
    // well.
    if (!opened) reconciler_->createFailureArrived(event.itemId);
    if (event.generation != seeks_.generation()) {
        logInfo(kTag, "STREAM_CREATED: stale gen %u (current %u), discarding", event.generation,
                seeks_.generation());
        if (opened) {
            opened->abort();
            // The event's reference is dropped before the stream is handed over. Otherwise the
            // event would still own it, and the last release could happen when the event dies and
            // not where deferStreamDestruction puts it.
            event.openedStream.reset();
            deferStreamDestruction({std::move(opened)});
        }
        endBuffering();
        // The discarded stream may have been the one the mixer was waiting for, so reconcile has
        // to look again at what is needed.
        if (state_.playing()) reconcile();
        return;
    }
    if (!opened) {
        handleStreamCreatedFailure(event);
        return;
    }
    // A stop that is waiting or on its way counts as stopped already: joining now would put a new
    // input on a mixer that is about to be emptied.
    if (!state_.playing() || front_->stopPending() || front_->stopOnItsWay()) {
        logInfo(kTag, "STREAM_CREATED: no longer playing, discarding");
        event.openedStream.reset();
        deferStreamDestruction({std::move(opened)});
        endBuffering();
        return;
    }
    {
        auto rec = streams_.lock();
        // The slot may hold a newer open by now, so it is cleared only if it still names this very
        // stream.
        if (rec->openingStream == opened) rec->openingStream.reset();
    }
    auto q = getQueue();
    size_t position = q ? q->indexOfItem(opened->itemId) : PlayQueue::kNotFound;
    // An item that has left the loaded window has no index, and the mixer's track stands in for
    // it.
    if (position == PlayQueue::kNotFound) position = state_.mixerTrackIndex();
    // The item has just opened, so an error mark left by an earlier failed attempt no longer holds
    // and is taken back.
    if (q)
        if (auto item = q->getItem(position))
            if (item->cacheState == CacheState::CACHE_ERROR)
                q->setItemCacheState(item->id, CacheState::NOT_CACHED);
    const AudioFormat f = opened->getFormat();
    logInfo(kTag, "STREAM_CREATED: track %d item=%s ready (%d Hz, %d ch, %d-bit)",
            static_cast<int>(position), opened->itemId.c_str(), static_cast<int>(f.sampleRate),
            f.channels, f.bitsPerSample);
    auto m = mixerSnapshot();
    // Found by pointer and not by item id: another stream of the same item does not count as this
    // one being on the mixer.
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
    // A true result calls for a new snapshot, since the mixer may have been replaced to match the
    // source's format. The old pointer would send the input to a mixer that is no longer in use.
    if (reconfigure_->followSource(source.sampleRate, source.channels)) m = mixerSnapshot();
    if (!isInput && m && config.ensureAudio) {
        // The device is opened before the new input's chain is made: one that cannot clock
        // the mixer's rate opens at another, and the mixer is replaced by one at that rate.
        // The input joins the replacement, with a chain made for it.
        config.ensureAudio(m->getFormat().sampleRate, m->getFormat().channels);
        m = mixerSnapshot();
    }
    // The chain and the buffering watch are in place before start, so the first audio already
    // passes through them.
    factory_->buildChain(opened, isInput);
    factory_->watchBuffering(opened);
    // A start position is asked of the fill thread before it starts, so that its first
    // audio is from there and not from the top of the track.
    const uint32_t anchor = isInput ? 0 : applyPendingSeek(opened, position);
    opened->start();
    // A scheduled stream is an input of this mixer already, so nothing has to wait for the device
    // and it is asked for after the start. A new input had this done above.
    if (isInput && m && config.ensureAudio)
        config.ensureAudio(m->getFormat().sampleRate, m->getFormat().channels);
    factory_->watchCacheComplete(opened, position);
    if (!isInput) {
        std::shared_ptr<Stream> input = opened;
        // With no mixer, or one that refuses the input, the started stream is stopped again and
        // buffering ends. No slot is filled in that case, so the records never name a stream the
        // mixer does not have.
        if (!m || !m->addInput(input)) {
            logError(kTag, "STREAM_CREATED: failed to add stream to mixer");
            opened->stop();
            endBuffering();
            return;
        }
        // One track that joins as a new input breaks the run of failures.
        consecutiveOpenFailures = 0;
        {
            auto rec = streams_.lock();
            rec->currentStream = opened;
            rec->currentInput = input;
        }
        if (anchor != 0)
            logInfo(kTag, "Position anchor: %d ms after seek (track %d)", static_cast<int>(anchor),
                    static_cast<int>(position));
        // If the read-ahead is still refilling, buffering stays on here even though the stream has
        // joined.
        if (!readAheadRebuffering(*opened)) endBuffering();
        // Needs the input to be on the mixer, since the following join is planned relative to it.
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

// Sorts a failed open by what it affects. An aborted open, an item outside the window and a track
// other than the mixer's cost only the scheduled stream; a failure of the mixer's own track either
// stops playback or moves it one track on.
void PlaybackController::handleStreamCreatedFailure(Event& event) {
    endBuffering();
    auto q = getQueue();
    if (!q) {
        logWarn(kTag, "STREAM_CREATED: queue gone, ignoring failure");
        return;
    }
    auto m = mixerSnapshot();
    // Both slots are checked because the failed stream may sit in either. The records stay locked
    // while it is taken off the mixer, so no one sees a slot that is half dropped.
    auto dropScheduled = [&] {
        auto rec = streams_.lock();
        dropFailedStream(m.get(), event.itemId, rec->openingStream);
        dropFailedStream(m.get(), event.itemId, rec->deferredNextStream);
    };
    // An open that was called off is no failure of the item.
    auto* failed = dynamic_cast<DataSourceDecoderStream*>(event.stream.get());
    if (failed && failed->aborted.load()) {
        logInfo(kTag, "STREAM_CREATED: open of item=%s was aborted", event.itemId.c_str());
        dropScheduled();
        return;
    }
    const size_t c = state_.mixerTrackIndex();
    // An empty id is taken as a failure of the mixer's track, and then no item is marked with an
    // error.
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
    // With the mixer on track 3 and a failure for track 4, only the stream for 4 is dropped; track
    // 3 plays on and the failure count stays as it was.
    if (pos != c) {
        logWarn(kTag,
                "STREAM_CREATED: deferred open failed for track %d (item '%s'); current track %d "
                "continues (marked CACHE_ERROR)",
                static_cast<int>(pos), event.itemId.c_str(), static_cast<int>(c));
        dropScheduled();
        return;
    }
    // No track follows: with 10 items and c at 9, 9 + 1 >= 10 holds. The error text is set before
    // doStop, so it is there when the stop is reported.
    if (c + 1 >= q->getTotalCount()) {
        logError(kTag,
                 "STREAM_CREATED: current track failed at end of queue \xE2\x80\x94 stopping");
        front_->setLastError("current track failed to open at the end of the queue");
        doStop(false, true);
        return;
    }
    // The count is raised before the test, so the failure that reaches the limit stops playback
    // and does not advance once more.
    if (++consecutiveOpenFailures >= kMaxConsecutiveOpenFailures) {
        logError(kTag, "STREAM_CREATED: %u tracks in a row failed to open \xE2\x80\x94 stopping",
                 consecutiveOpenFailures);
        front_->setLastError(std::to_string(consecutiveOpenFailures) +
                             " tracks in a row failed to open");
        doStop(false, false);
        return;
    }
    logError(kTag,
             "STREAM_CREATED: current track %d (item '%s') failed to open \xE2\x80\x94 advancing",
             static_cast<int>(c), event.itemId.c_str());
    // The reconcile state for the failed track is cleared before the index moves, and the queue
    // gets the new index before reconcile runs. With c at 4, reconcile then works from track 5.
    reconciler_->resetForReconcile();
    setTrackIndex(c + 1);
    q->setCurrentIndex(state_.uiTrackIndex());
    reconcile();
}

void PlaybackController::resetCrossoverState() {
    // The triggers go first, so that the mixer does not act on a join whose streams are being
    // taken away below.
    if (auto m = mixerSnapshot()) m->clearInputProductionTriggers();
    state_.setNextTrackStartMs(0);
    std::vector<std::shared_ptr<Stream>> held = joins_->takeCrossover();
    displayItemId.clear();
    {
        auto rec = streams_.lock();
        // Moved out under the lock but released after it, so that destroying a stream never
        // happens while the records are locked. The entry is null when no crossover was under way.
        held.push_back(std::move(rec->crossoverStream));
        rec->crossoverStream.reset();
    }
    releaseOnReaper(std::move(held));
}

}  // namespace player
