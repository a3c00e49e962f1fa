#include <cmath>

#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/audio/mixer/mixer_control.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/playback/transitions/crossfade_next_index.h"
#include "engine/playback/transitions/crossfade_schedule.h"
#include "engine/playback/transitions/crossfade_trigger.h"
#include "engine/playback/transitions/leveling_gain_apply.h"
#include "engine/playback/transitions/transition_plan.h"

// Next-track scheduling: the track after the current one is placed on the mixer ahead of
// time, at the current track's end (gapless) or earlier by the loudness overlap
// (crossfade); a production trigger on the outgoing track later moves the reported track
// to the incoming one. Loop thread.

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";

// A local file needs no network; a streaming source counts only once its decoder has
// opened (before that its disk part may still be in the making on another thread).
bool streamsFullyCached(const DataSourceDecoderStream& s) {
    auto* source = dynamic_cast<StreamingCacheSource*>(s.source().get());
    if (!source) return true;
    return s.isOpened() && source->diskSource() && source->diskSource()->isFullyCached();
}
}  // namespace

int64_t PlaybackController::computeScheduleOffset(uint64_t durationFrames, uint32_t rate,
                                                  float overlapMs) {
    return player::computeScheduleOffset(durationFrames, rate, overlapMs);
}

void PlaybackController::scheduleNextTrackIfAvailable(size_t index,
                                                      const std::shared_ptr<Stream>& current) {
    auto q = getQueue();
    if (!q || !current) return;
    const size_t next =
        CrossfadeNextIndex::choose(index, q->getTotalCount(), state_.repeatMode(), q->isInfinite());
    if (next == CrossfadeNextIndex::kNone) return;
    if (reconciler_->itemOpenFailed(next)) {
        logInfo(kTag, "Not pre-buffering track %d \xE2\x80\x94 marked CACHE_ERROR",
                static_cast<int>(next));
        return;
    }
    const int64_t offset = calculateStreamOffset(index, next, current);
    if (offset == 0) return;
    scheduleNextTrack(next, current, offset);
}

int64_t PlaybackController::calculateStreamOffset(size_t currentIndex, size_t nextIndex,
                                                  const std::shared_ptr<Stream>& current) {
    auto q = getQueue();
    auto cur = q ? q->getItem(currentIndex) : nullptr;
    auto nxt = q ? q->getItem(nextIndex) : nullptr;
    auto m = mixerSnapshot();
    if (!cur || !nxt || !current || !m) return 0;
    const TransitionPlan plan = TransitionPlan::make(*cur, *nxt, current->getDurationSamples(),
                                                     current->getFormat().sampleRate,
                                                     m->getFormat().sampleRate, config.overlap);
    if (plan.offsetFrames == 0) return 0;
    if (plan.crossoverAtMs > 0.0f) {
        const unsigned int position = getPositionMs();
        if (position != 0 && static_cast<float>(position) >= plan.crossoverAtMs) {
            logInfo(kTag,
                    "Crossover at %.0f ms already passed (position %u ms) \xE2\x80\x94 not "
                    "scheduling a handover; the track will just end",
                    plan.crossoverAtMs, position);
            return 0;
        }
    }
    if (plan.crossfade()) {
        pendingCrossoverMs.exchange(plan.crossoverMs);
        state_.setNextTrackStartMs(plan.crossoverMs);
        pendingCrossoverItemId = nxt->id;
        logInfo(kTag, "Overlap: %.0f ms, crossover at %.0f ms, offset: %lld samples",
                plan.overlapMs, plan.crossoverAtMs, static_cast<long long>(plan.offsetFrames));
        return plan.offsetFrames;
    }
    resetCrossoverState();
    return plan.offsetFrames;
}

bool PlaybackController::scheduleNextTrack(size_t nextIndex, const std::shared_ptr<Stream>& current,
                                           int64_t offsetFrames) {
    if (offsetFrames == kJoinAtEnd)
        logInfo(kTag, "Scheduling track %d (at the current track's end, deferred open)",
                static_cast<int>(nextIndex));
    else
        logInfo(kTag, "Scheduling track %d (offset %lld samples, deferred open)",
                static_cast<int>(nextIndex), static_cast<long long>(offsetFrames));
    auto m = mixerSnapshot();
    if (!m) return false;
    auto stream = createStream(nextIndex, StreamMode::Deferred);
    if (!stream) return false;
    if (!m->addInputRelativeTo(stream, current, offsetFrames)) {
        logError(kTag, "Failed to add deferred stream to mixer");
        deferStreamDestruction({std::move(stream)});
        return false;
    }
    if (pendingCrossoverMs.load() != 0) armCrossoverProductionTrigger(current, stream);
    bool openNow = false;
    std::shared_ptr<DataSourceDecoderStream> cur;
    {
        auto rec = streams_.lock();
        cur = rec->currentStream;
        openNow = !config.waitForCacheBeforeNext && cur && streamsFullyCached(*cur);
        if (!openNow) rec->deferredNextStream = stream;
    }
    if (openNow) {
        logInfo(kTag, "Current track already cached, opening next track %d immediately",
                static_cast<int>(nextIndex));
        openStreamAsync(stream, seeks_.generation());
    } else if (cur) {
        wireCacheCompleteCallback(cur, state_.mixerTrackIndex());
    }
    return true;
}

bool PlaybackController::armCrossoverProductionTrigger(const std::shared_ptr<Stream>& outgoing,
                                                       const std::shared_ptr<Stream>& incoming) {
    auto m = mixerSnapshot();
    const uint32_t ms = pendingCrossoverMs.load();
    if (!m || !outgoing || !incoming || ms == 0 || pendingCrossoverItemId.empty()) return false;
    if (outgoing->getFormat().sampleRate == 0) {
        logWarn(kTag, "Cannot arm crossover production trigger: stream rate is zero");
        return false;
    }
    crossoverOutgoing = outgoing;
    crossoverIncoming = incoming;
    // The trigger frame is clamped onto the outgoing track's last frame, so that a
    // crossover computed past its end still fires.
    const std::string target = pendingCrossoverItemId;
    return armCrossoverTrigger(*m, outgoing, ms, guarded([this, target] {
        Event e;
        e.type = EventType::CrossoverReached;
        e.itemId = target;
        sendEvent(std::move(e));
    }));
}

bool PlaybackController::applyStreamGain(const std::shared_ptr<Stream>& stream,
                                         const PlayQueueItem& item, bool ramp) {
    auto m = mixerSnapshot();
    if (!m || !stream) return false;
    return applyLevelingGain(*m, stream, item, config.overlap, ramp);
}

void PlaybackController::applyLoopingState() { streams_.applyLooping(state_.repeatMode() == 1); }

void PlaybackController::setCompensatingTapGain(float gainDb) {
    auto m = mixerSnapshot();
    if (!m) return;
    m->taps().setVisualizerGain(visualizerTapGainForStreamGain(gainDb));
    m->taps().noteLevelingGain(-gainDb);
}

void PlaybackController::handleCrossoverReached(const std::string& itemId, uint32_t retriesLeft) {
    if (retriesLeft == kCrossoverRetries)
        logDebug(kTag, "Crossover production target reached (item=%s)", itemId.c_str());
    if (itemId.empty() || itemId != pendingCrossoverItemId || pendingCrossoverMs.load() == 0)
        return;
    auto q = getQueue();
    const size_t expected = reconciler_->expectedNextIndex(state_.mixerTrackIndex());
    std::string expectedId;
    if (q && expected != kNoIndex && expected != state_.mixerTrackIndex())
        expectedId = q->getItemIdAt(expected);
    if (expectedId != itemId) {
        logInfo(kTag, "Ignoring stale crossover target %s after playback policy changed",
                itemId.c_str());
        resetCrossoverState();
        reconcile();
        return;
    }
    if (state_.paused()) {
        logInfo(kTag, "Crossover reached while paused - deferring to resume");
        return;
    }
    auto resolved = reconciler_->resolveItemIndex(pendingCrossoverItemId, "Crossover");
    auto m = mixerSnapshot();
    if (!resolved.second || !crossoverOutgoing || !crossoverIncoming || !m) {
        reconcile();
        return;
    }
    const uint32_t rate = crossoverOutgoing->getFormat().sampleRate;
    const uint64_t frame = rate == 0
                               ? 0
                               : crossoverTriggerFrame(rate, pendingCrossoverMs.load(),
                                                       crossoverOutgoing->getDurationSamples());
    const auto out = m->getSubmittedMediaPosition(crossoverOutgoing);
    const auto in = m->getSubmittedMediaPosition(crossoverIncoming);
    if (out.status != MediaPositionLookup::kFound || in.status != MediaPositionLookup::kFound ||
        out.mediaFrame < frame) {
        if (retriesLeft >= 1) {
            const std::string id = itemId;
            loop().setTimeout(guarded([this, id, retriesLeft] {
                                  if (shuttingDown.load() || pendingCrossoverItemId != id) return;
                                  handleCrossoverReached(id, retriesLeft - 1);
                              }),
                              kCrossoverRetryMs);
        } else {
            logWarn(kTag,
                    "Crossover production target never reached submitted mapping; deferring UI "
                    "advance to natural handover");
        }
        return;
    }
    seeks_.drop();
    displayItemId = itemId;
    logInfo(kTag, "Crossover submitted - switching UI to track %d at incoming media frame %llu",
            static_cast<int>(resolved.first), static_cast<unsigned long long>(in.mediaFrame));
    {
        auto rec = streams_.lock();
        rec->crossoverStream = crossoverIncoming;
    }
    reconciler_->setUiTrackIndex(resolved.first);
    q->setCurrentIndex(resolved.first);
    setCompensatingTapGain(crossoverIncoming->getVolumeDb());
    observers_.trackChanged(resolved.second.get());
    resolved.second->reportStarted(0);
    state_.setNextTrackStartMs(0);
    reconcile();
}

void PlaybackController::handleRecomputeOverlap() {
    auto q = getQueue();
    auto m = mixerSnapshot();
    if (!state_.playing() || !m || !q) return;
    MixerStreams s = reconciler_->findCurrentAndNextStreams();
    if (!s.currentDecoder) {
        logInfo(kTag, "RECOMPUTE_OVERLAP: no current stream, skipping");
        return;
    }
    const size_t curIndex = state_.mixerTrackIndex();
    auto curItem = q->getItem(curIndex);
    if (!s.next) {
        if (curItem && applyStreamGain(s.currentDecoder, *curItem, true))
            observers_.signalPathChanged();
        return;
    }
    std::string mixerId;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        mixerId = mixerItemId;
    }
    if (s.current->itemId != mixerId) {
        logInfo(kTag,
                "RECOMPUTE_OVERLAP: mixer front stream item=%s != currentItem=%s (crossover "
                "overlap in progress), skipping",
                s.current->itemId.c_str(), mixerId.c_str());
        return;
    }
    const size_t nextIndex = reconciler_->expectedNextIndex(curIndex);
    auto nextItem = nextIndex == kNoIndex ? nullptr : q->getItem(nextIndex);
    if (!curItem || !nextItem) return;
    const TransitionPlan plan = TransitionPlan::make(
        *curItem, *nextItem, s.currentDecoder->getDurationSamples(),
        s.currentDecoder->getFormat().sampleRate, m->getFormat().sampleRate, config.overlap);
    if (plan.offsetFrames == 0) return;
    const unsigned int position = getPositionMs();
    if (plan.crossfade() && position >= plan.crossoverMs) {
        logInfo(kTag, "RECOMPUTE_OVERLAP: already past crossover (%d >= %d ms), skipping",
                static_cast<int>(position), static_cast<int>(plan.crossoverMs));
        return;
    }
    if (!m->updateInputOffset(s.next, StreamOpener::offsetForLeadIn(s.next, plan.offsetFrames)))
        return;
    const uint32_t was = state_.nextTrackStartMs();
    if (plan.crossfade()) {
        pendingCrossoverMs.exchange(plan.crossoverMs);
        state_.setNextTrackStartMs(plan.crossoverMs);
        pendingCrossoverItemId = nextItem->id;
        armCrossoverProductionTrigger(s.current, s.next);
        logInfo(
            kTag,
            "RECOMPUTE_OVERLAP: overlap %.0f ms, crossover %d ms (was %d ms), offset %lld samples",
            plan.overlapMs, static_cast<int>(plan.crossoverMs), static_cast<int>(was),
            static_cast<long long>(plan.offsetFrames));
    } else {
        resetCrossoverState();
        logInfo(kTag, "RECOMPUTE_OVERLAP: no overlap (was %d ms)", static_cast<int>(was));
    }
    const bool a = applyStreamGain(s.current, *curItem, true);
    const bool b = applyStreamGain(s.next, *nextItem, false);
    if (a || b) observers_.signalPathChanged();
}

}  // namespace player
