/*
 * Carries out the player commands in two halves: checks, and for some the published flags, on the
 * caller's thread, then a body or event handed to the loop in call order. Navigation to another
 * track drops a pending reconfiguration, seek and crossover, moves both track indices and lets the
 * pipeline's reconcile bring the streams in line. Position queries read the same state from other
 * threads, so they try the slot lock and fall back on the last remembered position. Buffering
 * notices and progress reports tell the observers and the queue items how playback goes.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/audio/decode/decoder_stream.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/reconcile_rules.h"
#include "engine/playback/controller/transport_front.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
constexpr const char* kMetadataPrefix = "/library/metadata/";

// Steady clock, so a change of the wall clock does not distort a wait's length; the value has
// meaning only as a difference.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TransportEvent eventOf(TransportEventType type) {
    TransportEvent e;
    e.type = type;
    return e;
}
}  // namespace

// The parts, the pipeline and the loop are kept by reference and must outlive the front; the seek
// part is built on the same ones.
TransportFront::TransportFront(Parts parts, Pipeline& pipeline, EventLoop& loop)
    : state_(parts.state),
      settings_(parts.settings),
      observers_(parts.observers),
      buffering_(parts.buffering),
      seeks_(parts.seeks),
      streams_(parts.streams),
      pipeline_(pipeline),
      loop_(loop),
      seek_(parts, pipeline, loop) {}

std::string TransportFront::itemIdAt(size_t index) const {
    auto q = pipeline_.queue();
    return q ? q->getItemIdAt(index) : std::string();
}

// ---- commands ---------------------------------------------------------------------------

void TransportFront::installQueue(std::shared_ptr<PlayQueue> next) {
    // The next queue must not be null; the commands check that before they hand over. Reinstalling
    // the same queue leaves its observer alone, so it is not registered twice.
    std::shared_ptr<PlayQueue> old = pipeline_.queue();
    if (old && old != next) old->removeObserver(pipeline_.queueObserver());
    pipeline_.setQueue(next);
    if (old != next) next->addObserver(pipeline_.queueObserver());
    // Repeat-one and repeat-all both make the queue loop; what sets repeat-one apart is the flag
    // on the current decoder.
    next->setLooping(state_.repeatMode() != 0);
}

void TransportFront::prepare(std::shared_ptr<PlayQueue> q, unsigned int positionMs) {
    if (!q || !q->isLoaded()) return;
    logInfo(kTag, ">> prepare (queue: %d tracks, starting at %d, pos %dms)",
            static_cast<int>(q->getTotalCount()), static_cast<int>(q->getCurrentIndex()),
            static_cast<int>(positionMs));
    // Published before the hand-over, so a seek or resume that follows at once finds a playing,
    // paused transport: seek would otherwise be refused, and resume would take its start-the-queue
    // branch.
    state_.setPlaying(true);
    state_.setPaused(true);
    state_.setResumeOnNavigate(true);
    pipeline_.onLoopInOrder([this, q, positionMs] { prepareOnLoop(q, positionMs); });
}

void TransportFront::prepareOnLoop(std::shared_ptr<PlayQueue> q, unsigned int positionMs) {
    installQueue(q);
    // Needs the queue installed first, since the item id for the index is looked up in the
    // pipeline's queue.
    setTrackIndex(q->getCurrentIndex());
    // paused and resumeOnNavigate were set by prepare() on the caller's thread: setting them
    // again here would undo a resume asked for after the prepare and queued behind it.
    state_.setPlaying(true);
    // A start at 0 needs no pending seek; any other position is tied to the item it is meant for.
    if (positionMs != 0) seek_.setPendingSeek(positionMs, q->getItemIdAt(q->getCurrentIndex()));
    if (auto m = pipeline_.mixer()) {
        m->pause(0);
        pipeline_.discardMixerAudio(*m);
    }
    pipeline_.setStreamStarted(false);
    pipeline_.resetCrossoverState();
    stopProgressReporting();
    startProgressReporting();
    pipeline_.sendEvent(eventOf(EventType::Prepare));
}

bool TransportFront::play(std::shared_ptr<PlayQueue> q) {
    if (!q || !q->isLoaded()) return false;
    logInfo(kTag, ">> play (queue: %s, %d tracks, starting at %d)", q->getQueueId().c_str(),
            static_cast<int>(q->getTotalCount()), static_cast<int>(q->getCurrentIndex()));
    pipeline_.onLoopInOrder([this, q] { playOnLoop(q); });
    return true;
}

bool TransportFront::play(std::shared_ptr<PlayQueue> q, unsigned int positionMs) {
    if (!q || !q->isLoaded()) return false;
    // Queued ahead of the play below, so the start position is already pending when playOnLoop
    // runs.
    pipeline_.onLoopInOrder([this, q, positionMs] {
        seek_.setPendingSeek(positionMs, q->getItemIdAt(q->getCurrentIndex()));
    });
    return play(std::move(q));
}

void TransportFront::playOnLoop(std::shared_ptr<PlayQueue> q) {
    if (state_.playing()) stopProgressReporting();
    // Also after a fading stop, whose queue stays installed with its faded streams: a
    // finished stream left in the slots would read as the natural end of the new play.
    pipeline_.retirePipeline();
    // Has to be worked out before installQueue, after which the two queues would compare equal in
    // any case. Playing the installed queue again while paused stays paused; another queue played
    // from a pause starts sounding.
    const bool stayPaused = state_.paused() && pipeline_.queue() == q;
    installQueue(q);
    const size_t s = q->getCurrentIndex();
    state_.setPlaying(true);
    const bool wasPaused = state_.exchangePaused(false);
    auto m = pipeline_.mixer();
    // A paused mixer still holds inputs and audio from before the pause. They are removed and the
    // backend flushed ahead of the resume below, so the old sound does not come out first; the
    // removed streams are handed off to be destroyed later.
    if (m && m->isPaused()) {
        auto removed = m->clearInputs(false);
        if (!removed.empty()) pipeline_.deferStreamDestruction(std::move(removed));
        pipeline_.discardMixerAudio(*m);
        if (auto* backend = m->outputBackend.load()) backend->flush();
    }
    if (m) m->resume(0);
    pipeline_.setStreamStarted(false);
    // Opens and seeks that carry an earlier generation no longer match the current one from here
    // on.
    seeks_.bumpGeneration();
    pipeline_.resetCrossoverState();
    startProgressReporting();
    Event e;
    e.type = EventType::Play;
    e.itemId = q->getItemIdAt(s);
    pipeline_.sendEvent(std::move(e));
    // The pause is sent behind the Play event, so the loop is told of the play first and then
    // pauses it with the user's fade.
    if (stayPaused) {
        state_.setPaused(true);
        Event pause;
        pause.type = EventType::Pause;
        pause.fadeMs = settings_.pauseFadeMs();
        pipeline_.sendEvent(std::move(pause));
    } else if (wasPaused) {
        // Observers were told of the pause: another queue played from it ends it.
        state_.setResumeOnNavigate(false);
        observers_.resumed();
    }
}

void TransportFront::stop() {
    if (!state_.playing()) return;
    logInfo(kTag, ">> stop");
    // Counted on the caller's thread, before the hand-over, so stopOnItsWay() already holds while
    // the command waits for the loop. The same goes for the two other stop commands.
    stopsOnTheirWay_.fetch_add(1);
    pipeline_.onLoopInOrder([this] {
        Event e;
        e.type = EventType::Stop;
        e.fade = true;
        pipeline_.sendEvent(std::move(e));
    });
}

void TransportFront::stopForRebuild() {
    if (!state_.playing()) return;
    logInfo(kTag, ">> stopForRebuild");
    stopsOnTheirWay_.fetch_add(1);
    pipeline_.onLoopInOrder([this] {
        Event e;
        e.type = EventType::Stop;
        // This stop is marked silent and, unlike stop(), does not ask for a fade.
        e.silent = true;
        pipeline_.sendEvent(std::move(e));
    });
}

void TransportFront::stopWithFade(unsigned int fadeMs) {
    if (!state_.playing()) return;
    logInfo(kTag, ">> stopWithFade(%d ms)", static_cast<int>(fadeMs));
    stopsOnTheirWay_.fetch_add(1);
    pipeline_.onLoopInOrder([this, fadeMs] {
        Event e;
        e.type = EventType::StopWithFade;
        e.fadeMs = fadeMs;
        pipeline_.sendEvent(std::move(e));
    });
}

// The fade is the caller's: the Companion asks for its own, the session for the user's.
void TransportFront::pause(unsigned int fadeMs) {
    auto q = pipeline_.queue();
    // With nothing playing, a loaded queue is enough for a pause to be accepted; it is ignored
    // only when there is neither.
    if (!state_.playing() && (!q || !q->isLoaded())) {
        logInfo(kTag, ">> pause ignored (nothing playing)");
        return;
    }
    logInfo(kTag, ">> pause");
    state_.setPaused(true);
    pipeline_.onLoopInOrder([this, fadeMs] {
        Event e;
        e.type = EventType::Pause;
        e.fadeMs = fadeMs;
        pipeline_.sendEvent(std::move(e));
    });
}

void TransportFront::resume(unsigned int fadeMs) {
    // The paused flag decides what resume means: a paused transport gets a Resume event, one that
    // neither plays nor is paused starts its loaded queue again, and one already playing is left
    // alone.
    if (state_.paused()) {
        logInfo(kTag, ">> resume");
        state_.setPaused(false);
        pipeline_.onLoopInOrder([this, fadeMs] {
            Event e;
            e.type = EventType::Resume;
            e.fadeMs = fadeMs;
            pipeline_.sendEvent(std::move(e));
        });
        return;
    }
    auto q = pipeline_.queue();
    if (!state_.playing() && q && q->isLoaded()) play(q);
}

bool TransportFront::next() {
    // Repeat-one is given up before the bounds check, so the check below already sees the new
    // mode.
    if (settings_.skipDisablesRepeatOne() && state_.repeatMode() == 1) setRepeatMode(0);
    auto q = pipeline_.queue();
    if (!q) return false;
    const size_t n = q->getTotalCount();
    if (n == 0) return false;
    const size_t i = state_.uiTrackIndex();
    // Only repeat-all on a finite queue wraps. With 10 tracks and index 9, 9 + 1 >= 10 refuses the
    // command in the other cases, an infinite queue whose further tracks are not loaded included.
    if (!(state_.repeatMode() == 2 && !q->isInfinite()) && i + 1 >= n) return false;
    logInfo(kTag, ">> next");
    pipeline_.onLoopInOrder([this] { pipeline_.sendEvent(eventOf(EventType::Next)); });
    return true;
}

bool TransportFront::previous() {
    if (!pipeline_.queue()) return false;
    logInfo(kTag, ">> previous");
    pipeline_.onLoopInOrder([this] { pipeline_.sendEvent(eventOf(EventType::Previous)); });
    return true;
}

bool TransportFront::seek(unsigned int positionMs) {
    if (!state_.playing()) return false;
    logInfo(kTag, ">> seek to %u ms", positionMs);
    // Set on the caller's thread, so getPositionMs answers the target from now on and does not
    // show the old position until the loop has carried out the seek.
    seek_.setPendingSeek(positionMs, itemIdAt(state_.uiTrackIndex()));
    pipeline_.onLoopInOrder([this, positionMs] {
        Event e;
        e.type = EventType::Seek;
        e.positionMs = positionMs;
        // Read when the body runs, not when seek is called: a play queued ahead bumps the
        // generation on the loop, and a value taken earlier would then be out of date.
        e.generation = seeks_.generation();
        pipeline_.sendEvent(std::move(e));
    });
    return true;
}

bool TransportFront::skipTo(const std::string& itemId, const std::string& key) {
    auto q = pipeline_.queue();
    if (!q) return false;
    size_t target = kNoIndex;
    // The item id is tried first, and the key serves only when the id is empty or not found. The
    // queue's own not-found value is mapped to kNoIndex, so one test covers both cases afterwards.
    if (!itemId.empty()) target = q->indexOfItem(itemId);
    if (target == PlayQueue::kNotFound) target = kNoIndex;
    if (target == kNoIndex && !key.empty()) {
        std::string k = key;
        // A full path such as /library/metadata/123 is cut to 123, the form the items keep; a bare
        // key passes unchanged. When several items share the key, the first one wins.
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
    pipeline_.onLoopInOrder([this, target] { skipToOnLoop(target); });
    return true;
}

bool TransportFront::skipToOnLoop(size_t t) {
    auto q = pipeline_.queue();
    if (!q) return false;
    // Jumping to the displayed track while it plays changes nothing; it does not start over.
    if (t == state_.uiTrackIndex() && state_.playing()) return true;
    logInfo(kTag, ">> skipTo track %d (itemId=%s)", static_cast<int>(t), q->getItemIdAt(t).c_str());
    if (state_.playing()) {
        // The test above has ruled out the displayed track, so here the mixer's index differs from
        // it: with track 3 displayed and 4 on the mixer, a jump to 4 comes this way. Its current
        // stream is let go, so the track starts afresh rather than going on from where the mixer
        // is.
        if (t == state_.mixerTrackIndex()) {
            logInfo(kTag, "Jump onto the track the mixer is playing \xE2\x80\x94 restarting %d",
                    static_cast<int>(t));
            requestRebuild();
        }
        pipeline_.cancelPendingReconfigure();
        seeks_.drop();
        pipeline_.resetCrossoverState();
        setTrackIndex(t);
        q->setCurrentIndex(t);
        pipeline_.resetCrossoverState();
        pipeline_.reconcile(true);
        autoResumeIfPaused();
        return true;
    }
    // The index is set first because playOnLoop takes its starting track from the queue.
    q->setCurrentIndex(t);
    playOnLoop(q);
    return true;
}

void TransportFront::setRepeatMode(unsigned char mode) {
    // Stored and handed over under one lock, so that the loop applies (and observers hear)
    // the changes of several threads in the order they were stored.
    std::lock_guard<std::recursive_mutex> lock(repeatMutex_);
    if (state_.exchangeRepeatMode(mode) == mode) return;
    pipeline_.onLoopInOrder([this, mode] { setRepeatModeOnLoop(mode); });
}

void TransportFront::setRepeatModeOnLoop(unsigned char mode) {
    // Under repeat-one the current track follows itself, so the state of a crossover into another
    // track is dropped.
    if (mode == 1) pipeline_.resetCrossoverState();
    if (auto q = pipeline_.queue()) q->setLooping(mode != 0);
    streams_.applyLooping(mode == 1);
    if (state_.playing()) pipeline_.reconcile(false);
    observers_.repeatModeChanged(mode);
}

void TransportFront::setVolume(float level) {
    // NaN passes through std::clamp unchanged, as its comparisons are false, so it is replaced by
    // full volume beforehand.
    if (std::isnan(level)) level = 1.0f;
    level = std::clamp(level, 0.0f, 1.0f);
    // Level 1 gives 0 dB and 0.5 about -6 dB. Zero is a case of its own, because log10(0) is minus
    // infinity.
    const float db = level == 0.0f ? -60.0f : 20.0f * std::log10(level);
    if (auto m = pipeline_.mixer()) m->setVolumeDb(db);
}

float TransportFront::getVolume() const {
    auto m = pipeline_.mixer();
    return m ? m->getVolume() : 0.0f;
}

bool TransportFront::insertNext(const std::string& key) {
    auto q = pipeline_.queue();
    logInfo(kTag, "insertNext: %s", key.c_str());
    return q ? q->insertNextByKey(key) : false;
}

bool TransportFront::insertLast(const std::string& key) {
    auto q = pipeline_.queue();
    logInfo(kTag, "insertLast: %s", key.c_str());
    return q ? q->insertLastByKey(key) : false;
}

void TransportFront::prepareForNavigation() {
    // The reconfiguration poll and the crossover state belong to the loop.
    if (!loop_.isLoopThread()) {
        // Off the loop this returns before the work is done; a navigation the caller hands over
        // afterwards still runs behind it, since hand-overs keep their order.
        pipeline_.onLoopInOrder([this] { prepareForNavigation(); });
        return;
    }
    pipeline_.cancelPendingReconfigure();
    seeks_.drop();
    state_.setPlaying(true);
    pipeline_.resetCrossoverState();
}

void TransportFront::requestRebuild() {
    // The rebuild flag and the stream slots belong to the loop.
    if (!loop_.isLoopThread()) {
        pipeline_.onLoopInOrder([this] { requestRebuild(); });
        return;
    }
    pipeline_.cancelPendingReconfigure();
    seeks_.drop();
    state_.setPlaying(true);
    pipeline_.resetCrossoverState();
    std::vector<std::shared_ptr<Stream>> old;
    {
        // Only the current decoder and input leave their slots; the next ones stay. The vector is
        // declared outside this block, so the streams outlive the lock and are not destroyed under
        // it.
        auto rec = streams_.lock();
        if (rec->currentStream) old.push_back(std::move(rec->currentStream));
        if (rec->currentInput) old.push_back(std::move(rec->currentInput));
        rec->currentStream.reset();
        rec->currentInput.reset();
    }
    // The mixer may still hold the old input; reconcile fades it out.
    pipeline_.releaseOnReaper(std::move(old));
    pipeline_.markRebuild();
}

// ---- loop-thread handlers of the navigation events ---------------------------------------

void TransportFront::handlePrepare() {
    auto q = pipeline_.queue();
    if (!q) return;
    const size_t i = state_.mixerTrackIndex();
    if (auto* analyzer = pipeline_.analyzer()) analyzer->scanQueue(q, i, 6);
    // Observers hear of the pause even when the track turns out not to be loaded.
    observers_.paused();
    if (!q->getItem(i)) {
        logWarn(kTag, "Prepare: track %d not loaded", static_cast<int>(i));
        return;
    }
    setBufferingActive(true, 0.0f);
    unsigned int target = 0;
    seeks_.pending(&target);
    notifyTrackChanged(i, target);
    // The open carries the generation just bumped; if another bump comes before the stream is
    // opened, the open is skipped and reported as failed.
    const uint32_t g = seeks_.bumpGeneration();
    auto stream = pipeline_.createDeferredStream(i);
    if (stream) {
        pipeline_.openStreamAsync(stream, g);
        logInfo(kTag, "Prepared track %d (async open, mixer paused)", static_cast<int>(i));
        return;
    }
    logError(kTag, "Prepare: failed to create stream for track %d", static_cast<int>(i));
    // No stream will arrive to finish the wait begun above, so it is ended here.
    endBuffering();
}

void TransportFront::handleNext() {
    pipeline_.cancelPendingReconfigure();
    seeks_.drop();
    state_.setPlaying(true);
    pipeline_.resetCrossoverState();
    auto q = pipeline_.queue();
    {
        std::shared_ptr<DataSourceDecoderStream> cur, opening;
        {
            // The streams are copied out so that the item is told of the skip without the slot
            // lock held.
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
            item->reportSkipped(cur->getPositionMs());
        }
    }
    const size_t i = state_.uiTrackIndex();
    const size_t n = q ? q->getTotalCount() : 0;
    size_t target = kNoIndex;
    // From index 9 of 10, repeat-all on a finite queue gives (9 + 1) % 10 = 0; without it the
    // target stays kNoIndex and the indices do not move.
    if (n > 0) {
        if (state_.repeatMode() == 2 && !q->isInfinite())
            target = (i + 1) % n;
        else if (i + 1 < n)
            target = i + 1;
    }
    // In a queue of one track repeat-all leads back to the same index, which leaves the indices
    // alone; reconcile still runs.
    if (target != kNoIndex && target != i) {
        setTrackIndex(target);
        q->setCurrentIndex(target);
    }
    pipeline_.reconcile(target != kNoIndex && target < i);
    autoResumeIfPaused();
}

void TransportFront::handlePrevious() {
    // Read before the pending seek is dropped, because that seek counts as the position: after a
    // seek to 60 s, previous restarts the track even if the mixer has not got there yet.
    const unsigned int p = getPositionMs();
    pipeline_.cancelPendingReconfigure();
    seeks_.drop();
    state_.setPlaying(true);
    pipeline_.resetCrossoverState();
    auto q = pipeline_.queue();
    const size_t i = state_.uiTrackIndex();
    const size_t n = q ? q->getTotalCount() : 0;
    size_t candidate = kNoIndex;
    if (n > 0) {
        // Adding n before subtracting keeps the unsigned index from wrapping below zero: index 0
        // of 10 gives (0 + 10 - 1) % 10 = 9.
        if (state_.repeatMode() == 2 && !q->isInfinite())
            candidate = (i + n - 1) % n;
        else if (i > 0)
            candidate = i - 1;
    }
    // The first track without wrapping, a queue of one track and a position of 15 s or more all
    // fail this test and restart the displayed track below.
    if (n > 0 && !previousRestartsTrack(p) && candidate != kNoIndex && candidate != i) {
        if (candidate == state_.mixerTrackIndex()) {
            logInfo(kTag, "Previous onto the track the mixer is playing \xE2\x80\x94 restarting %d",
                    static_cast<int>(candidate));
            requestRebuild();
        }
        setTrackIndex(candidate);
        q->setCurrentIndex(candidate);
        pipeline_.reconcile(true);
        autoResumeIfPaused();
        return;
    }
    logInfo(kTag, "Previous: restarting track %d (pos=%d ms)", static_cast<int>(i),
            static_cast<int>(p));
    // The restart is a seek to 0. It is handled directly, as this already runs on the loop, but
    // the pending target is set first, just as seek() does.
    seek_.setPendingSeek(0, itemIdAt(i));
    Event e;
    e.type = EventType::Seek;
    e.positionMs = 0;
    e.generation = seeks_.generation();
    seek_.handleSeek(e);
    autoResumeIfPaused();
}

// ---- shared helpers ------------------------------------------------------------------------

size_t TransportFront::computeAdvanceIndex(size_t index, bool forward, bool manualSkip) const {
    auto q = pipeline_.queue();
    if (!q) return kNoIndex;
    return reconcile_rules::advanceIndex(index, q->getTotalCount(), state_.repeatMode(),
                                         q->isInfinite(), forward, manualSkip);
}

// Moves the mixer's and the displayed index together, with the item id; without a queue the id is
// empty.
void TransportFront::setTrackIndex(size_t i) {
    const std::string id = itemIdAt(i);
    pipeline_.setItemIds(id);
    state_.setMixerTrackIndex(i);
    state_.setUiTrackIndex(i);
}

void TransportFront::autoResumeIfPaused() {
    // Resumes only a pause marked to end on navigation, and the exchange keeps a transport that is
    // not paused from announcing a resume.
    if (!state_.resumeOnNavigate()) return;
    if (!state_.exchangePaused(false)) return;
    state_.setResumeOnNavigate(false);
    if (auto m = pipeline_.mixer()) {
        // What was buffered before the pause belongs to the old position, so it goes before the
        // output starts again.
        pipeline_.discardMixerAudio(*m);
        if (auto* backend = m->outputBackend.load()) backend->flush();
        m->resume(100);
    }
    observers_.resumed();
}

void TransportFront::setBufferingActive(bool active, float progress) {
    int64_t waited = 0;
    // Repeated underruns report the same state and end at None, so the observers hear of a change
    // once and not on each call.
    switch (buffering_.set(active, progress, nowMs(), &waited)) {
        case TransportBuffering::Change::None:
            return;
        case TransportBuffering::Change::Started: {
            std::string title;
            if (auto q = pipeline_.queue())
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

void TransportFront::endBuffering() {
    int64_t waited = 0;
    // Without a wait under way nothing is logged or announced, so a stop may call this whatever
    // the state.
    if (!buffering_.end(nowMs(), &waited)) return;
    logInfo(kTag, "Buffering: ready (%d ms)", static_cast<int>(waited));
    observers_.bufferingChanged(false);
}

void TransportFront::startProgressReporting() {
    // The new timer is stored before the old one is cleared, so a second start leaves a single
    // timer and begins a full interval anew.
    const uint64_t id =
        loop_.setInterval(pipeline_.guarded([this] { progressTick(); }), kProgressIntervalMs);
    if (uint64_t old = progressTimer_.exchange(id)) loop_.clearTimer(old);
}

void TransportFront::stopProgressReporting() {
    if (uint64_t t = progressTimer_.exchange(0)) loop_.clearTimer(t);
}

void TransportFront::progressTick() {
    if (!state_.playing() || state_.paused()) return;
    auto q = pipeline_.queue();
    if (!q) return;
    auto item = q->getItem(state_.uiTrackIndex());
    if (!item) return;
    const unsigned int p = getPositionMs();
    const unsigned int d = getDurationMs();
    // Up to 5 s past the end is tolerated: a 200,000 ms track logs from 205,001 ms on. The
    // position is reported to the item either way, and an unknown duration (0) skips the check.
    if (d > 0 && p > d + 5000)
        logError(kTag, "Position overflow: pos=%d > dur=%d (delta=%dms)", static_cast<int>(p),
                 static_cast<int>(d), static_cast<int>(p - d));
    item->reportProgress(p);
}

// ---- queries -------------------------------------------------------------------------------

unsigned int TransportFront::getPositionMs() const {
    if (!state_.playing()) return 0;
    unsigned int pending = 0;
    // A pending seek answers with its target, before the mixer or the slots are looked at.
    if (seeks_.pending(&pending)) return pending;
    auto m = pipeline_.mixer();
    if (!m) return 0;
    std::shared_ptr<Stream> s;
    {
        auto rec = streams_.tryLock();
        // The loop holds the streams for a moment: the last position reported stands in
        // (0 once the track changed), not 0, which would read as a jump to the start.
        if (!rec.ownsLock()) return pipeline_.lastPositionMs(nullptr);
        s = StreamSlots::positionStream(*rec);
    }
    if (!s) return 0;
    auto submitted = m->getSubmittedMediaPosition(s);
    Mixer::QueueDepth depth;
    auto heard = m->getHeardMediaPosition(s, &depth);
    const bool depthValid = depth.source != Mixer::QueueDepth::kNone;
    // The position heard is preferred, since submitted audio may still wait in the output queue;
    // without a valid queue depth the submitted one has to do.
    const auto& chosen = depthValid ? heard : submitted;
    const uint32_t rate = m->getFormat().sampleRate;
    if (rate != 0 && chosen.status == MediaPositionLookup::kFound) {
        const uint64_t f = chosen.mediaFrame;
        // Whole seconds and the rest are converted apart, so that f * 1000 cannot overflow:
        // 100,000 frames at 48,000 Hz give 2 * 1000 + 4,000 * 1000 / 48,000 = 2083 ms.
        uint64_t ms = (f / rate) * 1000 + (f % rate) * 1000 / rate;
        const uint32_t dur = s->getDurationMs();
        // An unknown duration (0) sets no limit; the next line then keeps the value within the 32
        // bits it is returned in.
        if (dur != 0 && ms > dur) ms = dur;
        if (ms > 0xFFFFFFFFull) ms = 0xFFFFFFFFull;
        pipeline_.rememberPosition(static_cast<uint32_t>(ms), s->id);
        return static_cast<unsigned int>(ms);
    }
    uint32_t lastStreamId = 0;
    const uint32_t lastMs = pipeline_.lastPositionMs(&lastStreamId);
    // The remembered position counts only for the stream it was taken from, so a new track does
    // not show the old one's time.
    if (lastStreamId == s->id) return lastMs;
    // Every start and seek passes here until the output has played the stream's first audio.
    if (lastUnresolvedStreamId_.exchange(s->id) != s->id)
        logInfo(kTag,
                "Position unresolved for stream %d: submitted=%d heard=%d queue=%s routeMuted=%d; "
                "reporting 0 while playing",
                static_cast<int>(s->id), static_cast<int>(submitted.status),
                static_cast<int>(heard.status), depthValid ? "valid" : "invalid",
                m->localOutputMuted() ? 1 : 0);
    return 0;
}

unsigned int TransportFront::getDurationMs() const {
    // Waits for the slot lock, unlike getPositionMs, so it must not be called by a thread that
    // holds a view of the slots.
    auto rec = streams_.lock();
    if (rec->crossoverStream) return rec->crossoverStream->getDurationMs();
    if (rec->currentStream) return rec->currentStream->getDurationMs();
    return 0;
}

std::shared_ptr<PlayQueueItem> TransportFront::getCurrentItem() const {
    auto q = pipeline_.queue();
    return q ? q->getItem(state_.uiTrackIndex()) : nullptr;
}

TransportFront::CacheStats TransportFront::getCacheStats() const {
    CacheStats out;
    std::shared_ptr<Stream> stream;
    {
        auto rec = streams_.lock();
        // The reference is copied so that the source is asked for its figures after the lock is
        // released.
        stream = rec->crossoverStream ? rec->crossoverStream : rec->currentStream;
    }
    auto* decoded = dynamic_cast<DataSourceDecoderStream*>(stream.get());
    StreamingCacheSource::Stats s;
    // With no stream, one that is not a decoder, or one without streaming figures, the defaults go
    // back, where fileSize is all ones.
    if (!decoded || !decoded->streamingStats(s)) return out;
    // A negative count becomes 0 first, as the cast alone would turn it into a huge number.
    out.diskCachedBytes = static_cast<uint64_t>(std::max<int64_t>(s.diskCachedBytes, 0));
    out.fileSize = static_cast<uint64_t>(s.totalSize);  // -1 stays "unknown"
    const auto position = static_cast<uint64_t>(std::max<int64_t>(s.readPosition, 0));
    out.memWindowStart = position;
    out.memWindowEnd = position + s.memBufferedBytes;
    out.readPosition = position;
    out.throughputKbps = s.networkKbps;
    out.fullyCached = s.fullyCached;
    for (const auto& [start, end] : s.secondaryRanges) {
        if (out.rangeCount == 4) break;
        out.ranges[out.rangeCount][0] = static_cast<uint64_t>(start);
        out.ranges[out.rangeCount][1] = static_cast<uint64_t>(end);
        ++out.rangeCount;
    }
    return out;
}

void TransportFront::appendCurrentStreamStages(std::vector<AudioStage>& stages) const {
    auto rec = streams_.lock();
    if (rec->crossoverStream) {
        if (auto* d = dynamic_cast<DataSourceDecoderStream*>(rec->crossoverStream.get()))
            d->appendAudioStages(stages);
        // The stages of the current decoder are not used in place of a crossover stream that is no
        // decoder, as they would describe another stream.
        return;
    }
    if (rec->currentStream) rec->currentStream->appendAudioStages(stages);
}

// ---- notifications -------------------------------------------------------------------------

void TransportFront::notifyTrackChanged(size_t index, unsigned int anchorMs) {
    auto q = pipeline_.queue();
    if (q)
        if (auto* analyzer = pipeline_.analyzer()) analyzer->scanQueue(q, index, 6);
    auto item = q ? q->getItem(index) : nullptr;
    if (item) {
        // Compared by item id and not by index, so a track already displayed is not announced or
        // reported as started twice, even when the queue around it has shifted.
        if (item->id == pipeline_.displayedItemId()) {
            logInfo(kTag, "Position: skipping duplicate notifyTrackChanged for track %d",
                    static_cast<int>(index));
            return;
        }
        pipeline_.setDisplayedItemId(item->id);
    }
    logInfo(kTag, "Display identity changed to track %d", static_cast<int>(index));
    if (auto m = pipeline_.mixer()) {
        auto rec = streams_.lock();
        std::shared_ptr<Stream> s = rec->crossoverStream
                                        ? rec->crossoverStream
                                        : std::shared_ptr<Stream>(rec->currentStream);
        if (s) {
            const float g = s->getVolumeDb();
            // The stream's value acts as an attenuation in dB: 6 gives a factor of about 0.5, -6
            // about 2, and 60 or more counts as silence. The slot lock ends with this block,
            // before the observers are called.
            m->taps().setVisualizerGain(g >= 60.0f ? 0.0f : std::pow(10.0f, -g / 20.0f));
            m->taps().noteLevelingGain(-g);
        }
    }
    observers_.trackChanged(item.get());
    // A track shown while paused is not reported as started here.
    if (item && !state_.paused()) item->reportStarted(anchorMs);
}

}  // namespace player
