/*
 * Carries out the player's transport commands, answers position, duration and cache queries, and
 * tells observers what changed. A command checks its preconditions on the caller's thread, sets
 * the flags that must show at once, and hands the rest to the loop through onLoopInOrder, which
 * keeps commands in the order given. On the loop, navigation follows one pattern: cancel the
 * pending reconfiguration, drop seeks, reset the crossover, move the track index, then reconcile
 * the streams with it. Queries may run on other threads, so they copy stream references out under
 * the slots' lock or use the last stored position. References that are let go of are passed to the
 * reaper instead of being dropped in place.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/decode/decoder_stream.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
constexpr const char* kMetadataPrefix = "/library/metadata/";

// Steady clock, so a change of the system time cannot distort a measured wait; the value only
// means something as a difference between two calls.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Without a queue the id is empty, which setTrackIndex() and seek() then pass on as it is.
std::string PlaybackController::itemIdAt(size_t index) const {
    auto q = getQueue();
    return q ? q->getItemIdAt(index) : std::string();
}

// ---- commands ---------------------------------------------------------------------------

void PlaybackController::installQueue(std::shared_ptr<PlayQueue> next) {
    // Takes the old queue and sets the new one in two short locked sections, so that observers are
    // added and removed while stateMutex is free. The caller must pass a non-null queue: it is
    // dereferenced below.
    std::shared_ptr<PlayQueue> old;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        old = queue;
    }
    // Installing the same queue again keeps the adapter registered as it was: neither removed here
    // nor added a second time below.
    if (old && old != next) old->removeObserver(&queueAdapter);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        queue = next;
    }
    if (old != next) next->addObserver(&queueAdapter);
    // Both repeat modes, 1 (one track) and 2 (whole queue), make the queue loop; only 0 does not.
    // A new queue has to be told, as it did not hear earlier mode changes.
    next->setLooping(state_.repeatMode() != 0);
}

void PlaybackController::prepare(std::shared_ptr<PlayQueue> q, unsigned int positionMs) {
    if (!q || !q->isLoaded()) return;
    logInfo(kTag, ">> prepare (queue: %d tracks, starting at %d, pos %dms)",
            static_cast<int>(q->getTotalCount()), static_cast<int>(q->getCurrentIndex()),
            static_cast<int>(positionMs));
    // Set before the work is queued, so a resume() called right after prepare() finds paused set
    // and takes its resume branch instead of starting a play.
    state_.setPlaying(true);
    state_.setPaused(true);
    state_.setResumeOnNavigate(true);
    onLoopInOrder([this, q, positionMs] { prepareOnLoop(q, positionMs); });
}

// Loop half of prepare(): installs the queue, silences the mixer and posts the Prepare event,
// whose handler doPrepare() opens the first track. The index must be set before that event, since
// doPrepare() reads it from the state.
void PlaybackController::prepareOnLoop(std::shared_ptr<PlayQueue> q, unsigned int positionMs) {
    installQueue(q);
    setTrackIndex(q->getCurrentIndex());
    // paused and resumeOnNavigate were set by prepare() on the caller's thread: setting them
    // again here would undo a resume asked for after the prepare and queued behind it.
    state_.setPlaying(true);
    // The seek is tied to the item's id and not its index, and doPrepare() picks it up as the
    // position to announce. A start at 0 needs no seek.
    if (positionMs != 0) setPendingSeek(positionMs, q->getItemIdAt(q->getCurrentIndex()));
    if (auto m = mixerSnapshot()) {
        m->pause(0);
        discardMixerAudio(*m);
    }
    streamStarted.store(false);
    resetCrossoverState();
    stopProgressReporting();
    startProgressReporting();
    postEvent(EventType::Prepare, nullptr);
}

bool PlaybackController::play(std::shared_ptr<PlayQueue> q) {
    if (!q || !q->isLoaded()) return false;
    logInfo(kTag, ">> play (queue: %s, %d tracks, starting at %d)", q->getQueueId().c_str(),
            static_cast<int>(q->getTotalCount()), static_cast<int>(q->getCurrentIndex()));
    onLoopInOrder([this, q] { playOnLoop(q); });
    return true;
}

// Queues two steps: the seek is recorded first, then play() queues playOnLoop(), so the target is
// already in place when the track starts. The item id comes from q itself because q is not
// installed yet at that point.
bool PlaybackController::play(std::shared_ptr<PlayQueue> q, unsigned int positionMs) {
    if (!q || !q->isLoaded()) return false;
    onLoopInOrder([this, q, positionMs] {
        setPendingSeek(positionMs, q->getItemIdAt(q->getCurrentIndex()));
    });
    return play(std::move(q));
}

void PlaybackController::playOnLoop(std::shared_ptr<PlayQueue> q) {
    if (state_.playing()) stopProgressReporting();
    // Also after a fading stop, whose queue stays installed with its faded streams: a
    // finished stream left in the slots would read as the natural end of the new play.
    retirePipeline();
    // Must be worked out before installQueue() and exchangePaused(): after the first, getQueue()
    // would equal q in every case, and after the second, the paused flag is gone.
    const bool stayPaused = state_.paused() && getQueue() == q;
    installQueue(q);
    const size_t s = q->getCurrentIndex();
    state_.setPlaying(true);
    const bool wasPaused = state_.exchangePaused(false);
    auto m = mixerSnapshot();
    // A paused mixer still holds audio of the old play. Its inputs, its own buffers and the output
    // backend are emptied before the resume below, or the old sound would come out first.
    if (m && m->isPaused()) {
        auto removed = m->clearInputs(false);
        if (!removed.empty()) deferStreamDestruction(std::move(removed));
        discardMixerAudio(*m);
        if (auto* backend = m->outputBackend.load()) backend->flush();
    }
    if (m) m->resume(0);
    streamStarted.store(false);
    // Seek events carry the generation current when they were made, so raising it here sets those
    // of the earlier play apart from later ones.
    seeks_.bumpGeneration();
    resetCrossoverState();
    startProgressReporting();
    Event e;
    e.type = EventType::Play;
    e.itemId = q->getItemIdAt(s);
    sendEvent(std::move(e));
    // The same queue played again while paused stays paused: the Pause event is sent after Play,
    // so the play is set up first and then held. Swapping the two would leave it running.
    if (stayPaused) {
        state_.setPaused(true);
        Event pause;
        pause.type = EventType::Pause;
        pause.fadeMs = settings_.pauseFadeMs();
        sendEvent(std::move(pause));
    } else if (wasPaused) {
        // Observers were told of the pause: another queue played from it ends it.
        state_.setResumeOnNavigate(false);
        observers_.resumed();
    }
}

// Only asks for the stop: the playing flag is left alone here, and the event does the rest on the
// loop. The counter goes up on the caller's thread, before the work is queued, so a stop still
// waiting its turn can already be seen.
void PlaybackController::stop() {
    if (!state_.playing()) return;
    logInfo(kTag, ">> stop");
    stopsOnTheirWay.fetch_add(1);
    onLoopInOrder([this] {
        Event e;
        e.type = EventType::Stop;
        e.fade = true;
        sendEvent(std::move(e));
    });
}

// Same path as stop(), but the event is marked silent and asks for no fade.
void PlaybackController::stopForRebuild() {
    if (!state_.playing()) return;
    logInfo(kTag, ">> stopForRebuild");
    stopsOnTheirWay.fetch_add(1);
    onLoopInOrder([this] {
        Event e;
        e.type = EventType::Stop;
        e.silent = true;
        sendEvent(std::move(e));
    });
}

void PlaybackController::stopWithFade(unsigned int fadeMs) {
    if (!state_.playing()) return;
    logInfo(kTag, ">> stopWithFade(%d ms)", static_cast<int>(fadeMs));
    stopsOnTheirWay.fetch_add(1);
    onLoopInOrder([this, fadeMs] {
        Event e;
        e.type = EventType::StopWithFade;
        e.fadeMs = fadeMs;
        sendEvent(std::move(e));
    });
}

// The fade is the caller's: the Companion asks for its own, the session for the user's.
void PlaybackController::pause(unsigned int fadeMs) {
    // A pause is also accepted when nothing plays but a loaded queue is installed; it is ignored
    // only when neither holds.
    auto q = getQueue();
    if (!state_.playing() && (!q || !q->isLoaded())) {
        logInfo(kTag, ">> pause ignored (nothing playing)");
        return;
    }
    logInfo(kTag, ">> pause");
    // Set at once, so that queries and progressTick() treat the player as paused before the loop
    // handles the event.
    state_.setPaused(true);
    onLoopInOrder([this, fadeMs] {
        Event e;
        e.type = EventType::Pause;
        e.fadeMs = fadeMs;
        sendEvent(std::move(e));
    });
}

// Two meanings: while paused it lifts the pause; otherwise, if nothing plays and a loaded queue is
// there, it starts that queue at its current index. Paused is tested first, so a paused player
// never gets a fresh play from here.
void PlaybackController::resume(unsigned int fadeMs) {
    if (state_.paused()) {
        logInfo(kTag, ">> resume");
        state_.setPaused(false);
        onLoopInOrder([this, fadeMs] {
            Event e;
            e.type = EventType::Resume;
            e.fadeMs = fadeMs;
            sendEvent(std::move(e));
        });
        return;
    }
    auto q = getQueue();
    if (!state_.playing() && q && q->isLoaded()) play(q);
}

bool PlaybackController::next() {
    // With this setting on, a skip by the user leaves repeat-one. It happens before the checks
    // below, so the mode changes even if the skip is then refused.
    if (settings_.skipDisablesRepeatOne() && state_.repeatMode() == 1) setRepeatMode(0);
    auto q = getQueue();
    if (!q) return false;
    const size_t n = q->getTotalCount();
    if (n == 0) return false;
    const size_t i = state_.uiTrackIndex();
    // Refuses to go past the last track unless repeat-all wraps a finite queue: with 10 tracks at
    // index 9, 9 + 1 >= 10 returns false, but in mode 2 it goes on. This is a check in advance;
    // handleNext() works out the target again on the loop, from the index at that time.
    if (!(state_.repeatMode() == 2 && !q->isInfinite()) && i + 1 >= n) return false;
    logInfo(kTag, ">> next");
    onLoopInOrder([this] { postEvent(EventType::Next, nullptr); });
    return true;
}

// Accepted on the first track too, since handlePrevious() then restarts the track.
bool PlaybackController::previous() {
    if (!getQueue()) return false;
    logInfo(kTag, ">> previous");
    onLoopInOrder([this] { postEvent(EventType::Previous, nullptr); });
    return true;
}

bool PlaybackController::seek(unsigned int positionMs) {
    if (!state_.playing()) return false;
    logInfo(kTag, ">> seek to %u ms", positionMs);
    // Recorded on the caller's thread, so getPositionMs() reports the target immediately and not
    // the old position until the loop gets to the event.
    setPendingSeek(positionMs, itemIdAt(state_.uiTrackIndex()));
    onLoopInOrder([this, positionMs] {
        Event e;
        e.type = EventType::Seek;
        e.positionMs = positionMs;
        // Read when the closure runs on the loop and not when seek() was called, so the event
        // carries the generation that earlier queued commands have left.
        e.generation = seeks_.generation();
        sendEvent(std::move(e));
    });
    return true;
}

// Looks for the item id first and uses the key only if that finds nothing. True means the target
// was found and the jump queued, not that it has been made.
bool PlaybackController::skipTo(const std::string& itemId, const std::string& key) {
    auto q = getQueue();
    if (!q) return false;
    size_t target = kNoIndex;
    if (!itemId.empty()) target = q->indexOfItem(itemId);
    // The queue's own "not found" value is turned into kNoIndex, so that the tests below need to
    // know only one.
    if (target == PlayQueue::kNotFound) target = kNoIndex;
    if (target == kNoIndex && !key.empty()) {
        std::string k = key;
        // Accepts a full path or a bare key: "/library/metadata/123" and "123" both compare as
        // "123".
        if (k.rfind(kMetadataPrefix, 0) == 0) k = k.substr(std::strlen(kMetadataPrefix));
        const size_t n = q->getTotalCount();
        for (size_t i = 0; i < n && target == kNoIndex; ++i) {
            auto item = q->getItem(i);
            // Only server-backed items carry a rating key a remote may name; other kinds
            // never match.
            if (item && !item->machineId.empty() && item->ratingKey == k) target = i;
        }
    }
    if (target == kNoIndex) {
        logWarn(kTag, ">> skipTo: target not in loaded queue window (itemId=%s key=%s)",
                itemId.c_str(), key.c_str());
        return false;
    }
    onLoopInOrder([this, target] { skipToOnLoop(target); });
    return true;
}

bool PlaybackController::skipToOnLoop(size_t t) {
    auto q = getQueue();
    if (!q) return false;
    // Already showing this track while playing: counts as success and does not restart it.
    if (t == state_.uiTrackIndex() && state_.playing()) return true;
    logInfo(kTag, ">> skipTo track %d (itemId=%s)", static_cast<int>(t), q->getItemIdAt(t).c_str());
    if (state_.playing()) {
        // The displayed and the mixed track can differ. Here the target is not the displayed one
        // but is still the mixer's, so its stream is let go of first to have the track start anew
        // instead of carrying on.
        if (t == state_.mixerTrackIndex()) {
            logInfo(kTag, "Jump onto the track the mixer is playing \xE2\x80\x94 restarting %d",
                    static_cast<int>(t));
            requestRebuild();
        }
        reconfigure_->cancel();
        seeks_.drop();
        resetCrossoverState();
        setTrackIndex(t);
        q->setCurrentIndex(t);
        resetCrossoverState();
        // Raised only for this one reconcile, so that a jump to a lower index is not taken for the
        // queue wrapping round. It has to be lowered right after, or a real wrap later would be
        // suppressed as well.
        suppressWrapAdvance.store(true);
        reconcile();
        suppressWrapAdvance.store(false);
        autoResumeIfPaused();
        return true;
    }
    // The queue's index must be set first, because playOnLoop() takes its starting track from it.
    q->setCurrentIndex(t);
    playOnLoop(q);
    return true;
}

void PlaybackController::setRepeatMode(unsigned char mode) {
    // Stored and handed over under one lock, so that the loop applies (and observers hear)
    // the changes of several threads in the order they were stored.
    std::lock_guard<std::recursive_mutex> lock(repeatMutex);
    // The exchange returns the previous mode, so setting the mode already in force queues nothing
    // and observers are not told.
    if (state_.exchangeRepeatMode(mode) == mode) return;
    onLoopInOrder([this, mode] { setRepeatModeOnLoop(mode); });
}

void PlaybackController::setRepeatModeOnLoop(unsigned char mode) {
    // Repeating one track means the next one no longer follows, so a crossover towards it is given
    // up. The queue loops in modes 1 and 2, the streams themselves only in mode 1.
    if (mode == 1) resetCrossoverState();
    if (auto q = getQueue()) q->setLooping(mode != 0);
    streams_.applyLooping(mode == 1);
    if (state_.playing()) reconcile();
    observers_.repeatModeChanged(mode);
}

void PlaybackController::setVolume(float level) {
    // NaN has to be caught before the clamp, which would let it through since every comparison
    // with it is false.
    if (std::isnan(level)) level = 1.0f;
    level = std::clamp(level, 0.0f, 1.0f);
    // Turns a linear level into decibels: 1.0 gives 0 dB, 0.5 about -6 dB. Zero is handled apart
    // because its logarithm is minus infinity.
    const float db = level == 0.0f ? -60.0f : 20.0f * std::log10(level);
    if (auto m = mixerSnapshot()) m->setVolumeDb(db);
}

float PlaybackController::getVolume() const {
    auto m = mixerSnapshot();
    return m ? m->getVolume() : 0.0f;
}

bool PlaybackController::insertNext(const std::string& key) {
    auto q = getQueue();
    logInfo(kTag, "insertNext: %s", key.c_str());
    return q ? q->insertNextByKey(key) : false;
}

bool PlaybackController::insertLast(const std::string& key) {
    auto q = getQueue();
    logInfo(kTag, "insertLast: %s", key.c_str());
    return q ? q->insertLastByKey(key) : false;
}

// Leaves the player marked as playing with no pending reconfiguration, seek or crossover. Called
// off the loop it queues itself and returns at once, so such a caller must not count on the state
// having changed yet.
void PlaybackController::prepareForNavigation() {
    // The reconfiguration poll and the crossover state belong to the loop.
    if (!loop_->isLoopThread()) {
        onLoopInOrder([this] { prepareForNavigation(); });
        return;
    }
    reconfigure_->cancel();
    seeks_.drop();
    state_.setPlaying(true);
    resetCrossoverState();
}

void PlaybackController::requestRebuild() {
    // The rebuild flag and the stream slots belong to the loop.
    if (!loop_->isLoopThread()) {
        onLoopInOrder([this] { requestRebuild(); });
        return;
    }
    reconfigure_->cancel();
    seeks_.drop();
    state_.setPlaying(true);
    resetCrossoverState();
    // The references are moved out under the lock and released after it, so that no stream is let
    // go of while the slots are locked.
    std::vector<std::shared_ptr<Stream>> old;
    {
        auto rec = streams_.lock();
        if (rec->currentStream) old.push_back(std::move(rec->currentStream));
        if (rec->currentInput) old.push_back(std::move(rec->currentInput));
        rec->currentStream.reset();
        rec->currentInput.reset();
    }
    // The mixer may still hold the old input; reconcile fades it out.
    releaseOnReaper(std::move(old));
    rebuildRequested = true;
}

// ---- loop-thread handlers of the navigation events ---------------------------------------

void PlaybackController::doPrepare() {
    auto q = getQueue();
    if (!q) return;
    // An item that is not loaded ends the prepare before buffering is announced, so no buffering
    // state is left without an end.
    const size_t i = state_.mixerTrackIndex();
    if (auto* analyzer = trackAnalyzer.load()) analyzer->scanQueue(q, i, 6);
    observers_.paused();
    if (!q->getItem(i)) {
        logWarn(kTag, "Prepare: track %d not loaded", static_cast<int>(i));
        return;
    }
    setBufferingActive(true, 0.0f);
    // Stays 0 if no seek is pending. After prepare() at 30000 ms, the track change is announced
    // with 30000 as its anchor.
    unsigned int target = 0;
    getPendingSeek(&target);
    notifyTrackChanged(i, target);
    const uint32_t g = seeks_.bumpGeneration();
    auto stream = factory_->create(i, StreamMode::Deferred);
    if (stream) {
        factory_->open(stream, g);
        logInfo(kTag, "Prepared track %d (async open, mixer paused)", static_cast<int>(i));
        return;
    }
    logError(kTag, "Prepare: failed to create stream for track %d", static_cast<int>(i));
    // Buffering was announced above and no open will follow to end it, so it is ended here.
    endBuffering();
}

// Reports the skipped item first, while the index and the slots still describe it, and only then
// moves on.
void PlaybackController::handleNext() {
    reconfigure_->cancel();
    seeks_.drop();
    state_.setPlaying(true);
    resetCrossoverState();
    auto q = getQueue();
    {
        // The references are copied under the lock, so the skip is reported with the slots
        // unlocked.
        std::shared_ptr<DataSourceDecoderStream> cur, opening;
        {
            auto rec = streams_.lock();
            cur = rec->currentStream;
            opening = rec->openingStream;
        }
        auto item = q ? q->getItem(state_.uiTrackIndex()) : nullptr;
        if (item && opening && !opening->aborted.load() && opening->itemId == item->id &&
            (!cur || cur->itemId != item->id)) {
            // Skipped while it still opened: a conversion the server started for it is
            // called off all the same.
            item->reportSkipped(0);
        } else if (item && cur && !cur->isFinished()) {
            // A stream that has played to its end was not skipped, so only an unfinished one is
            // reported, with the position it reached.
            item->reportSkipped(cur->getPositionMs());
        }
    }
    const size_t i = state_.uiTrackIndex();
    const size_t n = q ? q->getTotalCount() : 0;
    size_t target = kNoIndex;
    if (n > 0) {
        // Repeat-all wraps: with 10 tracks at index 9, (9 + 1) % 10 gives 0. An infinite queue
        // does not wrap and takes the plain branch.
        if (state_.repeatMode() == 2 && !q->isInfinite())
            target = (i + 1) % n;
        else if (i + 1 < n)
            target = i + 1;
    }
    // In a queue of one track, repeat-all gives the same index again, so nothing is moved; with no
    // target the index stays too, and the reconcile below still runs.
    if (target != kNoIndex && target != i) {
        setTrackIndex(target);
        q->setCurrentIndex(target);
    }
    // Unlike in the other jumps, the flag is raised only when the target lies before the current
    // track, as it does after a wrap from the last to the first.
    suppressWrapAdvance.store(target != kNoIndex && target < i);
    reconcile();
    suppressWrapAdvance.store(false);
    autoResumeIfPaused();
}

void PlaybackController::handlePrevious() {
    // Must be read before the seek is dropped and the crossover reset: getPositionMs() answers
    // from a pending seek first, and the reset takes away the crossover stream it may be
    // measuring.
    const unsigned int p = getPositionMs();
    reconfigure_->cancel();
    seeks_.drop();
    state_.setPlaying(true);
    resetCrossoverState();
    auto q = getQueue();
    const size_t i = state_.uiTrackIndex();
    const size_t n = q ? q->getTotalCount() : 0;
    size_t candidate = kNoIndex;
    if (n > 0) {
        // Adding n before subtracting keeps the unsigned index from going below zero: with 10
        // tracks at index 0, (0 + 10 - 1) % 10 gives 9.
        if (state_.repeatMode() == 2 && !q->isInfinite())
            candidate = (i + n - 1) % n;
        else if (i > 0)
            candidate = i - 1;
    }
    // Goes back only if the position does not call for a restart and there is another track to go
    // to; in the remaining cases the current track starts over through the seek to 0 below.
    if (n > 0 && !previousRestartsTrack(p) && candidate != kNoIndex && candidate != i) {
        if (candidate == state_.mixerTrackIndex()) {
            logInfo(kTag, "Previous onto the track the mixer is playing \xE2\x80\x94 restarting %d",
                    static_cast<int>(candidate));
            requestRebuild();
        }
        setTrackIndex(candidate);
        q->setCurrentIndex(candidate);
        suppressWrapAdvance.store(true);
        reconcile();
        suppressWrapAdvance.store(false);
        autoResumeIfPaused();
        return;
    }
    logInfo(kTag, "Previous: restarting track %d (pos=%d ms)", static_cast<int>(i),
            static_cast<int>(p));
    setPendingSeek(0, itemIdAt(i));
    Event e;
    e.type = EventType::Seek;
    e.positionMs = 0;
    e.generation = seeks_.generation();
    // Already on the loop, so the seek is handled directly instead of being queued behind other
    // events. The pending seek is recorded first, as seek() does.
    handleSeek(e);
    autoResumeIfPaused();
}

// ---- shared helpers ------------------------------------------------------------------------

size_t PlaybackController::computeAdvanceIndex(size_t index, bool forward, bool manualSkip) const {
    auto q = getQueue();
    if (!q) return kNoIndex;
    return reconcile_rules::advanceIndex(index, q->getTotalCount(), state_.repeatMode(),
                                         q->isInfinite(), forward, manualSkip);
}

void PlaybackController::setTrackIndex(size_t i) {
    // Looked up before stateMutex is taken: that mutex guards the queue pointer too and cannot be
    // locked twice by one thread.
    const std::string id = itemIdAt(i);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // A different item clears the stored position, so getPositionMs() cannot fall back on the
        // previous track's. If only the index moved and the item is the same, the position stays
        // valid and is kept.
        if (id != uiItemId) {
            lastPositionMs.store(0);
            lastPositionStreamId.store(0);
        }
        mixerItemId = id;
        uiItemId = id;
    }
    state_.setMixerTrackIndex(i);
    state_.setUiTrackIndex(i);
}

// Records the target together with a mark of where the mixer stands in the stream now: the tag of
// its produced position, or of the submitted one if that is not found. Without a stream, a mixer
// or a found position, mark and stream id stay 0.
void PlaybackController::setPendingSeek(unsigned int ms, const std::string& itemId) {
    uint64_t mark = 0;
    uint32_t streamId = 0;
    std::shared_ptr<Stream> s;
    {
        auto rec = streams_.lock();
        s = StreamSlots::positionStream(*rec);
    }
    auto m = mixerSnapshot();
    if (s && m) {
        auto handle = m->getInputTimeline(s);
        if (handle) {
            auto pos = m->getProducedMediaPosition(handle);
            if (pos.status != MediaPositionLookup::kFound)
                pos = m->getSubmittedMediaPosition(handle);
            if (pos.status == MediaPositionLookup::kFound) {
                mark = pos.tag;
                streamId = s->id;
            }
        }
    }
    seeks_.record(ms, itemId, mark, streamId);
}

// Clears the mixer's triggers, the next track's start time, the joins' held streams and the
// crossover slot together, so no part of an abandoned crossover outlives the rest.
void PlaybackController::resetCrossoverState() {
    if (auto m = mixerSnapshot()) m->clearInputProductionTriggers();
    state_.setNextTrackStartMs(0);
    std::vector<std::shared_ptr<Stream>> held = joins_->takeCrossover();
    // Cleared so that the next notifyTrackChanged() is announced even for the item already shown,
    // instead of being skipped as a duplicate.
    displayItemId.clear();
    {
        auto rec = streams_.lock();
        held.push_back(std::move(rec->crossoverStream));
        rec->crossoverStream.reset();
    }
    releaseOnReaper(std::move(held));
}

void PlaybackController::autoResumeIfPaused() {
    if (!state_.resumeOnNavigate()) return;
    // Exchanging the flag lets only one caller carry out the resume. If the player was not paused,
    // resumeOnNavigate is left set for a later navigation.
    if (!state_.exchangePaused(false)) return;
    state_.setResumeOnNavigate(false);
    if (auto m = mixerSnapshot()) {
        // Audio buffered before the pause belongs to the earlier track or position, so it is
        // thrown away before the mixer runs again.
        discardMixerAudio(*m);
        if (auto* backend = m->outputBackend.load()) backend->flush();
        m->resume(100);
    }
    observers_.resumed();
}

void PlaybackController::setBufferingActive(bool active, float progress) {
    int64_t waited = 0;
    // Only a real change gets past the switch: a repeated call with the same state returns at
    // None, without a log line or a call to the observers.
    switch (buffering_.set(active, progress, nowMs(), &waited)) {
        case TransportBuffering::Change::None:
            return;
        case TransportBuffering::Change::Started: {
            std::string title;
            if (auto q = getQueue())
                if (auto item = q->getItem(state_.uiTrackIndex())) title = item->title;
            logInfo(kTag, "Buffering: started (track=%s)",
                    title.empty() ? "(none)" : title.c_str());
            break;
        }
        case TransportBuffering::Change::Ended:
            logInfo(kTag, "Buffering: ready (%d ms)", static_cast<int>(waited));
            break;
    }
    observers_.bufferingChanged(active);
}

void PlaybackController::endBuffering() {
    int64_t waited = 0;
    if (!buffering_.end(nowMs(), &waited)) return;
    logInfo(kTag, "Buffering: ready (%d ms)", static_cast<int>(waited));
    observers_.bufferingChanged(false);
}

void PlaybackController::startProgressReporting() {
    const uint64_t id =
        loop_->setInterval(guarded([this] { progressTick(); }), kProgressIntervalMs);
    // The new timer is stored before the old one is cleared, so a second start replaces the timer
    // and does not add another. An id of 0 stands for no timer.
    if (uint64_t old = progressTimer.exchange(id)) loop_->clearTimer(old);
}

void PlaybackController::stopProgressReporting() {
    // Swapping in 0 makes a second stop harmless: it finds no timer to clear.
    if (uint64_t t = progressTimer.exchange(0)) loop_->clearTimer(t);
}

void PlaybackController::progressTick() {
    if (!state_.playing() || state_.paused()) return;
    auto q = getQueue();
    if (!q) return;
    auto item = q->getItem(state_.uiTrackIndex());
    if (!item) return;
    const unsigned int p = getPositionMs();
    const unsigned int d = getDurationMs();
    // Up to 5000 ms past the end is tolerated: for a track of 180000 ms, logging starts at 185001.
    // The position is only logged, not corrected, and is still reported below.
    if (d > 0 && p > d + 5000)
        logError(kTag, "Position overflow: pos=%d > dur=%d (delta=%dms)", static_cast<int>(p),
                 static_cast<int>(d), static_cast<int>(p - d));
    item->reportProgress(p);
}

// ---- queries -------------------------------------------------------------------------------

unsigned int PlaybackController::getPositionMs() const {
    if (!state_.playing()) return 0;
    unsigned int pending = 0;
    // A pending seek wins over the measured position, which still belongs to the audio before the
    // jump.
    if (getPendingSeek(&pending)) return pending;
    auto m = mixerSnapshot();
    if (!m) return 0;
    std::shared_ptr<Stream> s;
    {
        auto rec = streams_.tryLock();
        // The loop holds the streams for a moment: the last position reported stands in
        // (0 once the track changed), not 0, which would read as a jump to the start.
        if (!rec.ownsLock()) return lastPositionMs.load();
        s = StreamSlots::positionStream(*rec);
    }
    if (!s) return 0;
    auto submitted = m->getSubmittedMediaPosition(s);
    Mixer::QueueDepth depth;
    auto heard = m->getHeardMediaPosition(s, &depth);
    // The heard position is used only if the depth of the output queue is known; without it, the
    // submitted position stands in.
    const bool depthValid = depth.source != Mixer::QueueDepth::kNone;
    const auto& chosen = depthValid ? heard : submitted;
    const uint32_t rate = m->getFormat().sampleRate;
    if (rate != 0 && chosen.status == MediaPositionLookup::kFound) {
        const uint64_t f = chosen.mediaFrame;
        // Whole seconds and the remainder are converted apart, so the frame count is never
        // multiplied by 1000 as a whole. At 44100 Hz, frame 100000 gives 2 * 1000 + 11800 * 1000 /
        // 44100 = 2267 ms.
        uint64_t ms = (f / rate) * 1000 + (f % rate) * 1000 / rate;
        const uint32_t dur = s->getDurationMs();
        // A duration of 0 sets no limit; otherwise the position never runs past the end. The next
        // line keeps the value within 32 bits, in which it is stored.
        if (dur != 0 && ms > dur) ms = dur;
        if (ms > 0xFFFFFFFFull) ms = 0xFFFFFFFFull;
        lastPositionMs.store(static_cast<uint32_t>(ms));
        lastPositionStreamId.store(s->id);
        return static_cast<unsigned int>(ms);
    }
    // The stored position is used only for the stream it was measured on; another stream reports
    // 0.
    if (lastPositionStreamId.load() == s->id) return lastPositionMs.load();
    // Every start and seek passes here until the output has played the stream's first audio.
    if (lastUnresolvedStreamId.exchange(s->id) != s->id)
        logInfo(kTag,
                "Position unresolved for stream %d: submitted=%d heard=%d queue=%s routeMuted=%d; "
                "reporting 0 while playing",
                static_cast<int>(s->id), static_cast<int>(submitted.status),
                static_cast<int>(heard.status), depthValid ? "valid" : "invalid",
                m->localOutputMuted() ? 1 : 0);
    return 0;
}

unsigned int PlaybackController::getDurationMs() const {
    // During a crossover the crossover stream's duration counts, and the current stream's only
    // when there is none.
    auto rec = streams_.lock();
    if (rec->crossoverStream) return rec->crossoverStream->getDurationMs();
    if (rec->currentStream) return rec->currentStream->getDurationMs();
    return 0;
}

std::shared_ptr<PlayQueueItem> PlaybackController::getCurrentItem() const {
    auto q = getQueue();
    return q ? q->getItem(state_.uiTrackIndex()) : nullptr;
}

PlaybackController::CacheStats PlaybackController::getCacheStats() const {
    CacheStats out;
    std::shared_ptr<Stream> stream;
    {
        auto rec = streams_.lock();
        // Copied under the lock, so the statistics are gathered after the slots are free again.
        stream = rec->crossoverStream ? rec->crossoverStream : rec->currentStream;
    }
    auto* decoded = dynamic_cast<DataSourceDecoderStream*>(stream.get());
    StreamingCacheSource::Stats s;
    // A null stream, or one without streaming statistics, yields the default values.
    if (!decoded || !decoded->streamingStats(s)) return out;
    out.diskCachedBytes = static_cast<uint64_t>(std::max<int64_t>(s.diskCachedBytes, 0));
    out.fileSize = static_cast<uint64_t>(s.totalSize);  // -1 stays "unknown"
    const auto position = static_cast<uint64_t>(std::max<int64_t>(s.readPosition, 0));
    out.memWindowStart = position;
    // The memory window starts at the read position: reading at 1000 with 500 bytes buffered gives
    // 1000 to 1500.
    out.memWindowEnd = position + s.memBufferedBytes;
    out.readPosition = position;
    out.throughputKbps = s.networkKbps;
    out.fullyCached = s.fullyCached;
    for (const auto& [start, end] : s.secondaryRanges) {
        // Only the first four ranges are taken; further ones are left out.
        if (out.rangeCount == 4) break;
        out.ranges[out.rangeCount][0] = static_cast<uint64_t>(start);
        out.ranges[out.rangeCount][1] = static_cast<uint64_t>(end);
        ++out.rangeCount;
    }
    return out;
}

void PlaybackController::appendCurrentStreamStages(std::vector<AudioStage>& stages) const {
    auto rec = streams_.lock();
    if (rec->crossoverStream) {
        // While a crossover stream is set, the current stream's stages are not listed, even if the
        // crossover stream is of a type that adds none.
        if (auto* d = dynamic_cast<DataSourceDecoderStream*>(rec->crossoverStream.get()))
            d->appendAudioStages(stages);
        return;
    }
    if (rec->currentStream) rec->currentStream->appendAudioStages(stages);
}

// ---- notifications -------------------------------------------------------------------------

void PlaybackController::notifyTrackChanged(size_t index, unsigned int anchorMs) {
    auto q = getQueue();
    // Runs before the duplicate check, so the tracks ahead are scanned again even when the
    // announcement itself is skipped.
    if (q)
        if (auto* analyzer = trackAnalyzer.load()) analyzer->scanQueue(q, index, 6);
    auto item = q ? q->getItem(index) : nullptr;
    if (item) {
        if (item->id == displayItemId) {
            logInfo(kTag, "Position: skipping duplicate notifyTrackChanged for track %d",
                    static_cast<int>(index));
            return;
        }
        displayItemId = item->id;
    }
    logInfo(kTag, "Display identity changed to track %d", static_cast<int>(index));
    if (auto m = mixerSnapshot()) {
        auto rec = streams_.lock();
        std::shared_ptr<Stream> s = rec->crossoverStream
                                        ? rec->crossoverStream
                                        : std::shared_ptr<Stream>(rec->currentStream);
        if (s) {
            const float g = s->getVolumeDb();
            // The inverse of the stream's volume: at -6 dB the factor is about 2, at +6 dB about
            // 0.5. From 60 dB up it is set to 0.
            m->taps().setVisualizerGain(g >= 60.0f ? 0.0f : std::pow(10.0f, -g / 20.0f));
            m->taps().noteLevelingGain(-g);
        }
    }
    observers_.trackChanged(item.get());
    // A track announced while paused, as by doPrepare(), is not reported as started.
    if (item && !state_.paused()) item->reportStarted(anchorMs);
}

}  // namespace player
