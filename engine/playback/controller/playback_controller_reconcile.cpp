#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/playback/controller/reconcile_rules.h"

// Reconcile: the controller keeps no plan of what the mixer ought to hold. After almost
// every event it compares the mixer's inputs (a playing front input and a scheduled
// second one) with the current item and the one after it, and repairs the difference;
// it also notices that the mixer moved on by itself (gapless or crossfaded handover) and
// the natural end of the queue. The decisions are reconcile_rules'; reconcile() gathers
// their facts and carries them out, one step a function. Loop thread only.

namespace player {

namespace rules = reconcile_rules;

namespace {
constexpr const char* kTag = "PlaybackController";

int asIndex(size_t i) { return i == PlaybackController::kNoIndex ? -1 : static_cast<int>(i); }

const char* removalReason(const Stream& s) {
    if (s.isStopping()) return "stopping";
    if (s.isFinished()) return "finished";
    return "excess";
}
}  // namespace

std::vector<std::shared_ptr<Stream>> PlaybackController::getMixerStreams() {
    std::vector<std::shared_ptr<Stream>> kept;
    auto m = mixerSnapshot();
    if (m) {
        std::vector<std::shared_ptr<Stream>> removal;
        for (const auto& input : m->getInputs()) {
            const auto& s = input.stream;
            if (!s || s->itemId.empty()) continue;
            if (s->isStopping()) {
                // Still playing out its fade: it leaves by itself.
                auto* buffered = dynamic_cast<BufferedStream*>(s.get());
                if (buffered && buffered->bufferedBytes() > 0) continue;
                removal.push_back(s);
            } else if (s->isFinished()) {
                removal.push_back(s);
            } else if (kept.size() < 2) {
                kept.push_back(s);
            } else {
                removal.push_back(s);
            }
        }
        for (const auto& s : removal) {
            logWarn(kTag, "getMixerStreams: removing %s stream item=%s", removalReason(*s),
                    s->itemId.c_str());
            m->removeInput(s);
        }
        deferStreamDestruction(std::move(removal));
    }
    kept.resize(2);
    return kept;
}

PlaybackController::MixerStreams PlaybackController::findCurrentAndNextStreams() {
    auto s = getMixerStreams();
    MixerStreams out;
    out.current = s[0];
    out.next = s[1];
    out.currentDecoder = std::dynamic_pointer_cast<DataSourceDecoderStream>(s[0]);
    out.nextDecoder = std::dynamic_pointer_cast<DataSourceDecoderStream>(s[1]);
    return out;
}

const std::string& PlaybackController::getStreamItemId(
    const std::vector<std::shared_ptr<Stream>>& streams, size_t index) {
    static const std::string kEmpty;
    if (index >= streams.size() || !streams[index]) return kEmpty;
    return streams[index]->itemId;
}

std::pair<size_t, std::shared_ptr<PlayQueueItem>> PlaybackController::resolveItemIndex(
    const std::string& itemId, const char* context) {
    auto q = getQueue();
    if (q && !itemId.empty()) {
        const size_t i = q->indexOfItem(itemId);
        if (i != PlayQueue::kNotFound)
            if (auto item = q->getItem(i)) return {i, item};
    }
    if (context)
        logWarn(kTag, "%s: item %s not in loaded window; deferring", context, itemId.c_str());
    return {kNoIndex, nullptr};
}

void PlaybackController::syncIndexFromItemId() {
    auto q = getQueue();
    if (!q) return;
    std::string mixerId, uiId;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        mixerId = mixerItemId;
        uiId = uiItemId;
    }
    if (!mixerId.empty()) {
        const size_t i = q->indexOfItem(mixerId);
        if (i != PlayQueue::kNotFound) state_.setMixerTrackIndex(i);
    }
    if (!uiId.empty()) {
        const size_t i = q->indexOfItem(uiId);
        if (i != PlayQueue::kNotFound) state_.setUiTrackIndex(i);
    }
}

void PlaybackController::setUiTrackIndex(size_t index) {
    const std::string id = itemIdAt(index);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (id != uiItemId) {
            lastPositionMs.store(0);
            lastPositionStreamId.store(0);
        }
        uiItemId = id;
    }
    state_.setUiTrackIndex(index);
}

void PlaybackController::setMixerTrackIndex(size_t index) {
    const std::string id = itemIdAt(index);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        mixerItemId = id;
    }
    state_.setMixerTrackIndex(index);
}

bool PlaybackController::itemOpenFailed(size_t index) {
    auto q = getQueue();
    auto item = q ? q->getItem(index) : nullptr;
    return item && item->cacheState == CacheState::CACHE_ERROR;
}

void PlaybackController::resetForReconcile() {
    std::shared_ptr<DataSourceDecoderStream> opening;
    {
        auto rec = streams_.lock();
        opening = std::move(rec->openingStream);
        rec->openingStream.reset();
    }
    std::vector<std::shared_ptr<Stream>> retired;
    if (opening) {
        opening->abort();
        retired.push_back(std::move(opening));
    }
    seeks_.bumpGeneration();
    streamStarted.store(false);
    if (auto m = mixerSnapshot())
        for (auto& s : m->clearInputs(false)) retired.push_back(std::move(s));
    deferStreamDestruction(std::move(retired));
}

void PlaybackController::advancePlayheadOnEmptyMixerAfterRemoval(
    const std::shared_ptr<Stream>& stream) {
    if (!state_.playing() || state_.paused()) return;
    auto m = mixerSnapshot();
    if (!m || m->inputCount() != 0) return;
    auto* decoder = dynamic_cast<DataSourceDecoderStream*>(stream.get());
    if (!decoder) return;
    std::string mixerId;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        mixerId = mixerItemId;
    }
    if (decoder->itemId != mixerId) return;
    {
        // The old stream of a restarted track fading out while its replacement opens: the
        // track did not end.
        auto rec = streams_.lock();
        if (rec->openingStream && rec->openingStream->itemId == mixerId &&
            !rec->openingStream->aborted.load())
            return;
    }
    auto q = getQueue();
    const size_t i = state_.mixerTrackIndex();
    if (!q || i + 1 >= q->getTotalCount()) return;
    logInfo(kTag,
            "STREAM_REMOVED: current track %d ended with empty mixer (no scheduled next promoted) "
            "\xE2\x80\x94 advancing to %d",
            static_cast<int>(i), static_cast<int>(i + 1));
    setTrackIndex(i + 1);
    q->setCurrentIndex(state_.uiTrackIndex());
}

void PlaybackController::reconcileSuppressingWrapAdvance(bool suppress) {
    suppressWrapAdvance.store(suppress);
    reconcile();
    suppressWrapAdvance.store(false);
}

size_t PlaybackController::expectedNextIndex(size_t index) {
    auto q = getQueue();
    if (!q) return kNoIndex;
    return rules::expectedNextIndex(index, q->getTotalCount(), state_.repeatMode(),
                                    q->isInfinite());
}

// Moves both positions and the queue to `index` and tells the observers, keeping the
// last announced item: a crossfade already announced the incoming track at its crossover.
void PlaybackController::notifyPlayheadMoved(size_t index) {
    setTrackIndex(index);
    if (auto q = getQueue()) q->setCurrentIndex(state_.uiTrackIndex());
    const std::string announced = displayItemId;
    resetCrossoverState();
    displayItemId = announced;
    notifyTrackChanged(state_.uiTrackIndex(), 0);
}

void PlaybackController::reconcile() {
    // A stop is fading out: what the mixer holds is going, and an open that lands meanwhile
    // must not start the queue again under the stop (which would then report the wrong track).
    if (pendingStopTimer) return;
    const bool rebuild = rebuildRequested;
    rebuildRequested = false;
    auto q = getQueue();
    if (!q) return;
    std::vector<std::shared_ptr<Stream>> initial = getMixerStreams();
    std::vector<std::shared_ptr<Stream>> slots = initial;
    auto m = mixerSnapshot();

    if (stopAtNaturalEnd(*q, slots)) {
        // Still playing out the end: a rebuild asked for meanwhile waits for the next look.
        if (state_.playing()) rebuildRequested = rebuildRequested || rebuild;
        return;
    }
    followMixerAdvance(*q, slots);

    // What should be there.
    const size_t curPos = state_.mixerTrackIndex();
    const size_t count = q->getTotalCount();
    const bool isPlaying = state_.playing();
    const size_t expected = expectedNextIndex(curPos);
    const bool nextFailed = isPlaying && curPos < count && expected != kNoIndex &&
                            expected != curPos && itemOpenFailed(expected);
    const rules::Wanted wanted =
        rules::wantedPositions(isPlaying, curPos, count, expected, nextFailed);
    const std::string wantCur = wanted.current == kNoIndex ? "" : q->getItemIdAt(wanted.current);
    const std::string wantNext = wanted.next == kNoIndex ? "" : q->getItemIdAt(wanted.next);

    bool curMatch = getStreamItemId(slots, 0) == wantCur;
    bool nextMatch = getStreamItemId(slots, 1) == wantNext;
    if (rules::chooseRepair(curMatch, nextMatch, rebuild) == rules::Repair::None) return;
    logInfo(kTag, "Reconciling: mixer [%s, %s] desired [%s(%d), %s(%d)]",
            getStreamItemId(slots, 0).c_str(), getStreamItemId(slots, 1).c_str(), wantCur.c_str(),
            asIndex(wanted.current), wantNext.c_str(), asIndex(wanted.next));

    bool allowed = false;
    {
        auto rec = streams_.lock();
        allowed = rules::promotionAllowed(rec->deferredNextStream != nullptr,
                                          openingFacts(rec->openingStream.get(), wantCur));
    }
    if (m && rules::promoteNow(!wantCur.empty(), wantCur == getStreamItemId(slots, 1),
                               slots[0] != nullptr, allowed)) {
        promoteScheduledNow(*m, slots, wanted.current);
        curMatch = true;
        nextMatch = false;
    }

    if (rules::chooseRepair(curMatch, nextMatch, rebuild) == rules::Repair::ReplaceNext) {
        replaceScheduledNext(m.get(), slots, curPos);
    } else if (!rebuildMixerInputs(*q, m.get(), wanted, wantCur, !wantNext.empty())) {
        return;  // the window miss reconciled again, and finished there
    }
    finishReconcile(m.get(), slots, initial);
}

// ---- The steps of reconcile ----

rules::Opening PlaybackController::openingFacts(const DataSourceDecoderStream* opening,
                                                const std::string& wantedId) {
    rules::Opening o;
    o.inFlight = opening != nullptr;
    o.forWanted = opening && opening->itemId == wantedId;
    o.aborted = opening && opening->aborted.load();
    return o;
}

// The natural end of the queue: stops, and answers true.
bool PlaybackController::stopAtNaturalEnd(PlayQueue& q, const Slots& slots) {
    const auto facts = [&] {
        return rules::EndFacts{!slots[0] && !slots[1], state_.playing(), reconfigure_->rebuilding(),
                               q.getTotalCount(), state_.mixerTrackIndex()};
    };
    const auto notEnded = [this] {
        playOutLooks = 0;
        playOutStalledLooks = 0;
        return false;
    };
    if (!rules::mayHaveEnded(facts())) return notEnded();
    rules::EndCheck check;
    check.opening = !failedCreateItemId.empty();
    {
        auto rec = streams_.lock();
        check.endOfStream = rec->currentStream && rec->currentStream->isFinished();
        // A track whose open is still on its way has not ended, whatever the buffering
        // flag says (a stale open's result clears it).
        check.opening =
            check.opening || (rec->openingStream && !rec->openingStream->aborted.load());
    }
    check.advance = computeAdvanceIndex(state_.mixerTrackIndex(), true, false);
    check.buffering = buffering_.active();
    check.streamStarted = streamStarted.load();
    if (!rules::hasEnded(facts(), check)) return notEnded();
    // The end of the last track is still in the mixer's ring and the device's queue: the
    // queue has ended once the listener heard it, so that a host that quits at the report
    // loses nothing. A paused output is looked at again when it resumes.
    if (auto m = mixerSnapshot(); m && !m->heardThrough(m->audibleEndFrame())) {
        const uint64_t read = m->deviceReadFrames();
        if (read != playOutReadFrames) {
            playOutReadFrames = read;
            playOutStalledLooks = 0;
        }
        if (state_.paused()) return true;
        // Looks in a row at which the device took no frame, and looks in all.
        if (++playOutStalledLooks <= config.playOutStallMs / kPlayOutLookMs &&
            ++playOutLooks <= config.playOutLimitMs / kPlayOutLookMs) {
            if (!playOutTimer)
                playOutTimer = loop_->setTimeout(guarded([this] {
                                                     playOutTimer = 0;
                                                     reconcile();
                                                 }),
                                                 kPlayOutLookMs);
            return true;
        }
        logWarn(kTag, "The device did not play out the end of the queue; ending it anyway");
    }
    notEnded();
    logInfo(kTag, "Playback finished naturally at track %d",
            static_cast<int>(state_.mixerTrackIndex()));
    doStop(false, true);
    return true;
}

// The mixer moved on to the next track by itself: the playhead follows it.
void PlaybackController::followMixerAdvance(PlayQueue& q, const Slots& slots) {
    const std::string frontId = getStreamItemId(slots, 0);
    const size_t frontPos = frontId.empty() ? kNoIndex : q.indexOfItem(frontId);
    const size_t mixerIndex = state_.mixerTrackIndex();
    if (!rules::mixerAdvanced(suppressWrapAdvance.load(), frontPos, mixerIndex,
                              expectedNextIndex(mixerIndex)))
        return;
    logInfo(kTag, "Mixer advanced from %d to %d (item=%s)", static_cast<int>(mixerIndex),
            static_cast<int>(frontPos), frontId.c_str());
    bool promote = false;
    {
        auto rec = streams_.lock();
        promote = rec->deferredNextStream && rec->deferredNextStream == slots[0];
    }
    if (promote)
        if (auto deferred = streams_.takeDeferred()) {
            logInfo(kTag, "Activating deferred stream item=%s promoted by mixer advance",
                    deferred->itemId.c_str());
            factory_->open(deferred, seeks_.generation());
        }
    seeks_.drop();
    notifyPlayheadMoved(frontPos);
    updateCachedStreams();
}

// A skip onto the track that is already scheduled: it starts now, the old one fades.
void PlaybackController::promoteScheduledNow(Mixer& m, Slots& slots, size_t index) {
    logInfo(kTag, "Next track ready, starting immediately with crossfade");
    m.startScheduledStreamNow(slots[1]);
    if (state_.paused())
        m.removeInput(slots[0]);
    else
        slots[0]->stopWithFade(kSkipFadeMs);
    slots[0] = slots[1];
    slots[1].reset();
    notifyPlayheadMoved(index);
    updateCachedStreams();
}

// The front is right: the second input is replaced.
void PlaybackController::replaceScheduledNext(Mixer* m, const Slots& slots, size_t index) {
    // The second input has not started. A stream still waiting to be opened, or being
    // opened, goes with it.
    if (slots[1] && m) {
        m->removeInput(slots[1]);
        std::shared_ptr<DataSourceDecoderStream> opening;
        {
            auto rec = streams_.lock();
            if (rec->deferredNextStream == slots[1]) rec->deferredNextStream.reset();
            if (rec->openingStream == slots[1]) {
                opening = std::move(rec->openingStream);
                rec->openingStream.reset();
            }
        }
        if (opening) opening->abort();
    }
    if (slots[0]) joins_->scheduleAfter(index, slots[0]);
}

// Everything is cleared and the current track started again; false when a window miss
// moved on and reconciled again (which finished there).
bool PlaybackController::rebuildMixerInputs(PlayQueue& q, Mixer* m, const rules::Wanted& wanted,
                                            const std::string& wantCur, bool nextWanted) {
    logInfo(kTag, "Going nuclear - clearing streams and adding current");
    {
        auto rec = streams_.lock();
        rec->deferredNextStream.reset();
    }
    if (m) {
        const bool fadeOut = state_.playing() && !state_.paused();
        if (fadeOut) m->stopWithFade(kSkipFadeMs);
        deferStreamDestruction(m->clearInputs(fadeOut));
    }
    // The facts are read in the order the start is chosen, each only when it counts.
    const size_t pos = wanted.current;
    rules::StartFacts facts;
    facts.anythingWanted = !wantCur.empty() || nextWanted;
    facts.current = pos;
    facts.count = q.getTotalCount();
    std::shared_ptr<DataSourceDecoderStream> reuse;
    if (facts.anythingWanted) {
        auto rec = streams_.lock();
        if (rec->currentStream && rec->currentStream->itemId == wantCur &&
            !rec->currentStream->isFinished() && rec->currentStream->isOpened())
            reuse = rec->currentStream;
    }
    facts.reusable = reuse != nullptr;
    facts.currentLoaded = facts.anythingWanted && !facts.reusable && q.getItem(pos) != nullptr;
    facts.followingLoaded = facts.anythingWanted && !facts.reusable && !facts.currentLoaded &&
                            pos != kNoIndex && pos + 1 < facts.count && q.getItem(pos + 1);
    switch (rules::chooseStart(facts)) {
        case rules::Start::Nothing:
            break;
        case rules::Start::Reuse:
            if (auto started = startTrack(pos)) joins_->scheduleAfter(pos, started);
            break;
        case rules::Start::Open:
            openWantedTrack(pos, wantCur);
            break;
        case rules::Start::SkipUnloaded:
            logWarn(kTag, "Track %d not loaded (window miss), advancing to %d",
                    static_cast<int>(pos), static_cast<int>(pos + 1));
            setTrackIndex(pos + 1);
            q.setCurrentIndex(state_.uiTrackIndex());
            reconcile();
            return false;
        case rules::Start::WaitForWindow:
            logWarn(kTag, "Track %d not loaded (window miss), waiting for queue refresh",
                    asIndex(pos));
            notifyTrackChanged(pos, 0);
            break;
    }
    return true;
}

// Opens the current track, unless its open is already on its way.
void PlaybackController::openWantedTrack(size_t index, const std::string& itemId) {
    setBufferingActive(true, 0.0f);
    notifyTrackChanged(index, 0);
    rules::Opening opening;
    std::shared_ptr<DataSourceDecoderStream> stale;
    {
        auto rec = streams_.lock();
        opening = openingFacts(rec->openingStream.get(), itemId);
        // Only a live open of this very track is kept.
        if (!rules::waitForOpen(opening, false)) stale = std::move(rec->openingStream);
    }
    if (stale) {
        stale->abort();
        deferStreamDestruction({std::move(stale)});
    }
    if (rules::waitForOpen(opening, !failedCreateItemId.empty() && failedCreateItemId == itemId)) {
        logInfo(kTag, "Async open for track %d already in flight, waiting",
                static_cast<int>(index));
        return;
    }
    const uint32_t g = seeks_.bumpGeneration();
    auto stream = factory_->create(index, StreamMode::Deferred);
    if (stream) {
        factory_->open(stream, g);
        return;
    }
    failedCreateItemId = itemId;
    Event e;
    e.type = EventType::StreamCreated;
    e.generation = g;
    e.itemId = itemId;
    sendEvent(std::move(e));
}

// Refreshes the cached streams and pre-caching, and hands whatever left the mixer to
// deferred destruction.
void PlaybackController::finishReconcile(Mixer* m, Slots& slots, Slots& initial) {
    updateCachedStreams();
    chainPrecaching();
    if (!m) return;
    const size_t n = m->inputCount();
    // Between one queue and the next the mixer is empty for a moment.
    if (n == 0 && state_.playing())
        logInfo(kTag, "Reconciled: mixer empty while playing");
    else
        logInfo(kTag, "Reconciled: mixer now has %d inputs", static_cast<int>(n));
    // Whatever left the mixer here has its last reference dropped on the reaper.
    slots.clear();
    std::vector<std::shared_ptr<Stream>> gone;
    {
        const auto inputs = m->getInputs();
        for (auto& s : initial) {
            if (!s) continue;
            bool still = false;
            for (const auto& in : inputs) still = still || in.stream == s;
            if (!still) gone.push_back(std::move(s));
        }
    }
    deferStreamDestruction(std::move(gone));
}

}  // namespace player
