#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"

// Reconcile: the controller keeps no plan of what the mixer ought to hold. After almost
// every event it compares the mixer's inputs (a playing front input and a scheduled
// second one) with the current item and the one after it, and repairs the difference;
// it also notices that the mixer moved on by itself (gapless or crossfaded handover) and
// the natural end of the queue. Loop thread only.

namespace player {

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
        std::lock_guard<std::mutex> lock(queueMutex);
        mixerId = mixerItemId;
        uiId = uiItemId;
    }
    if (!mixerId.empty()) {
        const size_t i = q->indexOfItem(mixerId);
        if (i != PlayQueue::kNotFound) mixerTrackIndex.store(i);
    }
    if (!uiId.empty()) {
        const size_t i = q->indexOfItem(uiId);
        if (i != PlayQueue::kNotFound) uiTrackIndex.store(i);
    }
}

void PlaybackController::setUiTrackIndex(size_t index) {
    const std::string id = itemIdAt(index);
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (id != uiItemId) {
            lastPositionMs.store(0);
            lastPositionStreamId.store(0);
        }
        uiItemId = id;
    }
    uiTrackIndex.store(index);
}

void PlaybackController::setMixerTrackIndex(size_t index) {
    const std::string id = itemIdAt(index);
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        mixerItemId = id;
    }
    mixerTrackIndex.store(index);
}

bool PlaybackController::itemOpenFailed(size_t index) {
    auto q = getQueue();
    auto item = q ? q->getItem(index) : nullptr;
    return item && item->cacheState == CacheState::CACHE_ERROR;
}

void PlaybackController::resetForReconcile() {
    std::shared_ptr<DataSourceDecoderStream> opening;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        opening = std::move(openingStream);
        openingStream.reset();
    }
    std::vector<std::shared_ptr<Stream>> retired;
    if (opening) {
        opening->abort();
        retired.push_back(std::move(opening));
    }
    bumpGenerationWithSeekCarry();
    streamStarted.store(false);
    if (auto m = mixerSnapshot())
        for (auto& s : m->clearInputs(false)) retired.push_back(std::move(s));
    deferStreamDestruction(std::move(retired));
}

void PlaybackController::advancePlayheadOnEmptyMixerAfterRemoval(
    const std::shared_ptr<Stream>& stream) {
    if (!playing.load() || paused.load()) return;
    auto m = mixerSnapshot();
    if (!m || m->inputCount() != 0) return;
    auto* decoder = dynamic_cast<DataSourceDecoderStream*>(stream.get());
    if (!decoder) return;
    std::string mixerId;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        mixerId = mixerItemId;
    }
    if (decoder->itemId != mixerId) return;
    {
        // The old stream of a restarted track fading out while its replacement opens: the
        // track did not end.
        std::lock_guard<std::mutex> lock(streamMutex);
        if (openingStream && openingStream->itemId == mixerId && !openingStream->aborted.load())
            return;
    }
    auto q = getQueue();
    const size_t i = mixerTrackIndex.load();
    if (!q || i + 1 >= q->getTotalCount()) return;
    logInfo(kTag,
            "STREAM_REMOVED: current track %d ended with empty mixer (no scheduled next promoted) "
            "\xE2\x80\x94 advancing to %d",
            static_cast<int>(i), static_cast<int>(i + 1));
    setTrackIndex(i + 1);
    q->setCurrentIndex(uiTrackIndex.load());
}

void PlaybackController::reconcileSuppressingWrapAdvance(bool suppress) {
    suppressWrapAdvance.store(suppress);
    reconcile();
    suppressWrapAdvance.store(false);
}

// The position the mixer moves on to after `index` by itself: none under repeat one,
// wrapping under repeat all on a finite queue.
size_t PlaybackController::expectedNextIndex(size_t index) {
    auto q = getQueue();
    const size_t n = q ? q->getTotalCount() : 0;
    if (n == 0 || repeatMode.load() == 1 || index == kNoIndex) return kNoIndex;
    if (repeatMode.load() == 2 && !q->isInfinite()) return (index + 1) % n;
    return index + 1 < n ? index + 1 : kNoIndex;
}

// Moves both positions and the queue to `index` and tells the observers, keeping the
// last announced item: a crossfade already announced the incoming track at its crossover.
void PlaybackController::notifyPlayheadMoved(size_t index) {
    setTrackIndex(index);
    if (auto q = getQueue()) q->setCurrentIndex(uiTrackIndex.load());
    const std::string announced = displayItemId;
    resetCrossoverState();
    displayItemId = announced;
    notifyTrackChanged(uiTrackIndex.load(), 0);
}

// Takes the deferred next stream out of its slot, to open it now (the mixer reached it,
// or the current track's download completed).
std::shared_ptr<DataSourceDecoderStream> PlaybackController::takeDeferredStream() {
    std::lock_guard<std::mutex> lock(streamMutex);
    auto deferred = std::move(deferredNextStream);
    deferredNextStream.reset();
    return deferred;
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

    // Natural end of the queue.
    const size_t count = q->getTotalCount();
    if (!slots[0] && !slots[1] && playing.load() && !reconfiguring.load() && count > 0 &&
        mixerTrackIndex.load() + 1 >= count) {
        bool eof = false;
        bool opening = !failedCreateItemId.empty();
        {
            std::lock_guard<std::mutex> lock(streamMutex);
            eof = currentStream && currentStream->isFinished();
            // A track whose open is still on its way has not ended, whatever the buffering
            // flag says (a stale open's result clears it).
            opening = opening || (openingStream && !openingStream->aborted.load());
        }
        const size_t advance = computeAdvanceIndex(mixerTrackIndex.load(), true, false);
        if (!opening && (!buffering.load() || eof) && advance == kNoIndex && playing.load() &&
            !reconfiguring.load() && mixerTrackIndex.load() + 1 >= q->getTotalCount() &&
            (eof || streamStarted.load())) {
            logInfo(kTag, "Playback finished naturally at track %d",
                    static_cast<int>(mixerTrackIndex.load()));
            doStop(false, true);
            return;
        }
    }

    // Advance detection: the mixer moved on to the next track by itself.
    const std::string frontId = getStreamItemId(slots, 0);
    const size_t frontPos = frontId.empty() ? kNoIndex : q->indexOfItem(frontId);
    {
        const size_t mixerIndex = mixerTrackIndex.load();
        const size_t expected = expectedNextIndex(mixerIndex);
        const bool found = frontPos != PlayQueue::kNotFound && frontPos != kNoIndex;
        if (!suppressWrapAdvance.load() && found &&
            (frontPos > mixerIndex || (frontPos == expected && frontPos != mixerIndex))) {
            logInfo(kTag, "Mixer advanced from %d to %d (item=%s)", static_cast<int>(mixerIndex),
                    static_cast<int>(frontPos), frontId.c_str());
            bool promote = false;
            {
                std::lock_guard<std::mutex> lock(streamMutex);
                promote = deferredNextStream && deferredNextStream == slots[0];
            }
            if (promote)
                if (auto deferred = takeDeferredStream()) {
                    logInfo(kTag, "Activating deferred stream item=%s promoted by mixer advance",
                            deferred->itemId.c_str());
                    openStreamAsync(deferred, openGeneration.load());
                }
            dropPendingSeek();
            notifyPlayheadMoved(frontPos);
            updateCachedStreams();
        }
    }

    // What should be there.
    const size_t curPos = mixerTrackIndex.load();
    size_t nextPos = kNoIndex;
    std::string wantCur, wantNext;
    size_t wantCurPos = kNoIndex;
    if (playing.load() && curPos < q->getTotalCount()) {
        wantCurPos = curPos;
        wantCur = q->getItemIdAt(curPos);
        nextPos = expectedNextIndex(curPos);
        if (nextPos == curPos) nextPos = kNoIndex;
        if (nextPos != kNoIndex) {
            if (itemOpenFailed(nextPos))
                nextPos = kNoIndex;
            else
                wantNext = q->getItemIdAt(nextPos);
        }
    }

    bool curMatch = getStreamItemId(slots, 0) == wantCur;
    bool nextMatch = getStreamItemId(slots, 1) == wantNext;
    if (curMatch && nextMatch && !rebuild) return;
    logInfo(kTag, "Reconciling: mixer [%s, %s] desired [%s(%d), %s(%d)]",
            getStreamItemId(slots, 0).c_str(), getStreamItemId(slots, 1).c_str(), wantCur.c_str(),
            asIndex(wantCurPos), wantNext.c_str(), asIndex(nextPos));

    bool promotionAllowed = false;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        promotionAllowed =
            !deferredNextStream &&
            (!openingStream || openingStream->itemId != wantCur || openingStream->aborted.load());
    }

    // A skip onto the track that is already scheduled: start it now, fade the old one.
    if (!wantCur.empty() && wantCur == getStreamItemId(slots, 1) && slots[0] && promotionAllowed &&
        m) {
        logInfo(kTag, "Next track ready, starting immediately with crossfade");
        m->startScheduledStreamNow(slots[1]);
        if (paused.load())
            m->removeInput(slots[0]);
        else
            slots[0]->stopWithFade(kSkipFadeMs);
        slots[0] = slots[1];
        slots[1].reset();
        notifyPlayheadMoved(wantCurPos);
        updateCachedStreams();
        curMatch = true;
        nextMatch = false;
    }

    if (curMatch && !nextMatch && !rebuild) {
        // Replace the next input: it has not started. A stream still waiting to be opened,
        // or being opened, goes with it.
        if (slots[1] && m) {
            m->removeInput(slots[1]);
            std::shared_ptr<DataSourceDecoderStream> opening;
            {
                std::lock_guard<std::mutex> lock(streamMutex);
                if (deferredNextStream == slots[1]) deferredNextStream.reset();
                if (openingStream == slots[1]) {
                    opening = std::move(openingStream);
                    openingStream.reset();
                }
            }
            if (opening) opening->abort();
        }
        if (slots[0]) scheduleNextTrackIfAvailable(curPos, slots[0]);
    } else {
        logInfo(kTag, "Going nuclear - clearing streams and adding current");
        {
            std::lock_guard<std::mutex> lock(streamMutex);
            deferredNextStream.reset();
        }
        if (m) {
            const bool fadeOut = playing.load() && !paused.load();
            if (fadeOut) m->stopWithFade(kSkipFadeMs);
            deferStreamDestruction(m->clearInputs(fadeOut));
        }
        if (!wantCur.empty() || !wantNext.empty()) {
            std::shared_ptr<DataSourceDecoderStream> reuse;
            {
                std::lock_guard<std::mutex> lock(streamMutex);
                if (currentStream && currentStream->itemId == wantCur &&
                    !currentStream->isFinished() && currentStream->isOpened())
                    reuse = currentStream;
            }
            if (reuse) {
                if (auto started = startTrack(wantCurPos))
                    scheduleNextTrackIfAvailable(wantCurPos, started);
            } else if (q->getItem(wantCurPos)) {
                setBufferingActive(true, 0.0f);
                notifyTrackChanged(wantCurPos, 0);
                bool waiting = false;
                std::shared_ptr<DataSourceDecoderStream> stale;
                {
                    std::lock_guard<std::mutex> lock(streamMutex);
                    if (openingStream) {
                        if (openingStream->itemId == wantCur && !openingStream->aborted.load())
                            waiting = true;
                        else
                            stale = std::move(openingStream);
                        if (!waiting) openingStream.reset();
                    }
                }
                if (stale) {
                    stale->abort();
                    deferStreamDestruction({std::move(stale)});
                }
                waiting = waiting || (!failedCreateItemId.empty() && failedCreateItemId == wantCur);
                if (waiting) {
                    logInfo(kTag, "Async open for track %d already in flight, waiting",
                            static_cast<int>(wantCurPos));
                } else {
                    const uint32_t g = bumpGenerationWithSeekCarry();
                    auto stream = createStream(wantCurPos, StreamMode::Deferred);
                    if (stream) {
                        openStreamAsync(stream, g);
                    } else {
                        failedCreateItemId = wantCur;
                        Event e;
                        e.type = EventType::StreamCreated;
                        e.generation = g;
                        e.itemId = wantCur;
                        sendEvent(std::move(e));
                    }
                }
            } else if (wantCurPos != kNoIndex && wantCurPos + 1 < q->getTotalCount() &&
                       q->getItem(wantCurPos + 1)) {
                logWarn(kTag, "Track %d not loaded (window miss), advancing to %d",
                        static_cast<int>(wantCurPos), static_cast<int>(wantCurPos + 1));
                setTrackIndex(wantCurPos + 1);
                q->setCurrentIndex(uiTrackIndex.load());
                reconcile();
                return;
            } else {
                logWarn(kTag, "Track %d not loaded (window miss), waiting for queue refresh",
                        asIndex(wantCurPos));
                notifyTrackChanged(wantCurPos, 0);
            }
        }
    }

    // Finish.
    updateCachedStreams();
    chainPrecaching();
    if (m) {
        const size_t n = m->inputCount();
        if (n == 0 && playing.load())
            logWarn(kTag, "Reconciled: mixer empty while playing");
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
}

}  // namespace player
