/*
 * Places the next track on the mixer while the current one still plays, and moves the reported
 * track across once the overlap is truly under way. scheduleAfter picks the follower, streamOffset
 * works out the join and records a pending crossover, and schedule adds a not yet opened stream
 * and arms the trigger. The trigger leads to switchAtCrossover, which checks that the target is
 * still wanted and polls the mixer before it changes what is shown. recomputeOverlap repeats the
 * calculation for a join already on the mixer. The pending length, item id and two streams tie
 * these steps together, so they have to be set before the trigger is armed.
 */
#include "engine/playback/controller/join_scheduler.h"

#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/audio/mixer/mixer_control.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/seek_state.h"
#include "engine/playback/controller/stream_opener.h"
#include "engine/playback/controller/stream_slots.h"
#include "engine/playback/controller/transport_observers.h"
#include "engine/playback/controller/transport_state.h"
#include "engine/playback/transitions/crossfade_next_index.h"
#include "engine/playback/transitions/crossfade_schedule.h"
#include "engine/playback/transitions/crossfade_trigger.h"
#include "engine/playback/transitions/leveling_gain_apply.h"
#include "engine/playback/transitions/transition_plan.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
// The largest size_t, used as "no such track"; it has to be ruled out before an index goes to the
// queue.
constexpr size_t kNoIndex = static_cast<size_t>(-1);

// A local file needs no network; a streaming source counts only once its decoder has
// opened (before that its disk part may still be in the making on another thread).
bool streamsFullyCached(const DataSourceDecoderStream& s) {
    auto* source = dynamic_cast<StreamingCacheSource*>(s.source().get());
    if (!source) return true;
    // A source without a disk part counts as not cached, which makes the next track wait instead
    // of competing for the network.
    return s.isOpened() && source->diskSource() && source->diskSource()->isFullyCached();
}
}  // namespace

// The four references are kept, so those objects must outlive the scheduler. The callbacks in
// config are called without a check for empty ones, and calling an empty std::function throws.
JoinScheduler::JoinScheduler(Config config, StreamSlots& streams, TransportState& state,
                             TransportObservers& observers, SeekState& seeks)
    : config_(std::move(config)),
      streams_(streams),
      state_(state),
      observers_(observers),
      seeks_(seeks) {}

// Clearing the length and the id also disarms late callbacks: a trigger or retry timer still on
// its way no longer finds its item pending and returns. The result has two entries in the order
// outgoing, incoming, and either may be null.
std::vector<std::shared_ptr<Stream>> JoinScheduler::takeCrossover() {
    pendingCrossoverMs_.store(0);
    pendingCrossoverItemId_.clear();
    std::vector<std::shared_ptr<Stream>> held{std::move(crossoverOutgoing_),
                                              std::move(crossoverIncoming_)};
    crossoverOutgoing_.reset();
    crossoverIncoming_.reset();
    return held;
}

void JoinScheduler::scheduleAfter(size_t index, const std::shared_ptr<Stream>& current) {
    auto q = config_.queue();
    if (!q || !current) return;
    const size_t next =
        CrossfadeNextIndex::choose(index, q->getTotalCount(), state_.repeatMode(), q->isInfinite());
    // Nothing follows, for instance at the end of a queue that does not repeat, so the current
    // track simply plays out.
    if (next == CrossfadeNextIndex::kNone) return;
    if (config_.openFailed(next)) {
        logInfo(kTag, "Not pre-buffering track %d \xE2\x80\x94 marked CACHE_ERROR",
                static_cast<int>(next));
        return;
    }
    const int64_t offset = streamOffset(index, next, current);
    // Zero is the "do not schedule" answer of streamOffset. A join at the very end has its own
    // value, kJoinAtEnd, and does not get caught here.
    if (offset == 0) return;
    schedule(next, current, offset);
}

// Turns the transition plan into the offset for the mixer and, for a crossfade, records the
// pending crossover that schedule needs for its trigger. Returns 0 when something is missing or
// the join comes too late.
int64_t JoinScheduler::streamOffset(size_t currentIndex, size_t nextIndex,
                                    const std::shared_ptr<Stream>& current) {
    auto q = config_.queue();
    auto cur = q ? q->getItem(currentIndex) : nullptr;
    auto nxt = q ? q->getItem(nextIndex) : nullptr;
    auto m = config_.mixer();
    if (!cur || !nxt || !current || !m) return 0;
    const TransitionPlan plan = TransitionPlan::make(*cur, *nxt, current->getDurationSamples(),
                                                     current->getFormat().sampleRate,
                                                     m->getFormat().sampleRate, config_.overlap());
    if (plan.offsetFrames == 0) return 0;
    if (plan.crossoverAtMs > 0.0f) {
        // Position 0 is not taken as proof of being late. With a crossover at 180000 ms, a
        // position of 181000 ms gives up the join, while 179000 ms goes on. The test comes before
        // the pending fields are written, so giving up here leaves them as they were.
        const unsigned int position = config_.positionMs();
        if (position != 0 && static_cast<float>(position) >= plan.crossoverAtMs) {
            logInfo(kTag,
                    "Crossover at %.0f ms already passed (position %u ms) \xE2\x80\x94 not "
                    "scheduling a handover; the track will just end",
                    plan.crossoverAtMs, position);
            return 0;
        }
    }
    if (plan.crossfade()) {
        pendingCrossoverMs_.exchange(plan.crossoverMs);
        state_.setNextTrackStartMs(plan.crossoverMs);
        pendingCrossoverItemId_ = nxt->id;
        logInfo(kTag, "Overlap: %.0f ms, crossover at %.0f ms, offset: %lld samples",
                plan.overlapMs, plan.crossoverAtMs, static_cast<long long>(plan.offsetFrames));
        return plan.offsetFrames;
    }
    // A join without overlap must not inherit the crossover of an earlier plan, or schedule would
    // arm a trigger for it.
    config_.resetCrossover();
    return plan.offsetFrames;
}

// Returns true once the stream is on the mixer, even though its decoder may open much later. The
// stream is either opened at once or left in deferredNextStream to be opened afterwards.
bool JoinScheduler::schedule(size_t nextIndex, const std::shared_ptr<Stream>& current,
                             int64_t offsetFrames) {
    if (offsetFrames == kJoinAtEnd)
        logInfo(kTag, "Scheduling track %d (at the current track's end, deferred open)",
                static_cast<int>(nextIndex));
    else
        logInfo(kTag, "Scheduling track %d (offset %lld samples, deferred open)",
                static_cast<int>(nextIndex), static_cast<long long>(offsetFrames));
    auto m = config_.mixer();
    if (!m) return false;
    auto stream = config_.createDeferred(nextIndex);
    if (!stream) return false;
    if (!m->addInputRelativeTo(stream, current, offsetFrames)) {
        logError(kTag, "Failed to add deferred stream to mixer");
        config_.retire({std::move(stream)});
        return false;
    }
    // A nonzero length means that streamOffset planned a crossfade. The trigger needs both ends,
    // so it waits until the incoming stream has been accepted by the mixer.
    if (pendingCrossoverMs_.load() != 0) armTrigger(current, stream);
    bool openNow = false;
    std::shared_ptr<DataSourceDecoderStream> cur;
    {
        auto rec = streams_.lock();
        cur = rec->currentStream;
        // The cache test and the storing of the deferred stream share one lock, so both refer to
        // the same current stream. Opening and watching happen after the lock is released.
        openNow = !config_.waitForCacheBeforeNext() && cur && streamsFullyCached(*cur);
        if (!openNow) rec->deferredNextStream = stream;
    }
    if (openNow) {
        logInfo(kTag, "Current track already cached, opening next track %d immediately",
                static_cast<int>(nextIndex));
        config_.open(stream, seeks_.generation());
    } else if (cur) {
        config_.watchCacheComplete(cur, state_.mixerTrackIndex());
    }
    return true;
}

// Keeps both streams as the ends of the crossover and sets the mixer's trigger on the outgoing
// one. Returns false without touching the kept ends when the length, the item or a stream is
// missing, or when the rate is 0 and milliseconds cannot be turned into frames.
bool JoinScheduler::armTrigger(const std::shared_ptr<Stream>& outgoing,
                               const std::shared_ptr<Stream>& incoming) {
    auto m = config_.mixer();
    const uint32_t ms = pendingCrossoverMs_.load();
    if (!m || !outgoing || !incoming || ms == 0 || pendingCrossoverItemId_.empty()) return false;
    if (outgoing->getFormat().sampleRate == 0) {
        logWarn(kTag, "Cannot arm crossover production trigger: stream rate is zero");
        return false;
    }
    crossoverOutgoing_ = outgoing;
    crossoverIncoming_ = incoming;
    // The trigger frame is clamped onto the outgoing track's last frame, so that a
    // crossover computed past its end still fires.
    const std::string target = pendingCrossoverItemId_;
    return armCrossoverTrigger(
        *m, outgoing, ms, config_.guarded([this, target] { config_.crossoverReached(target); }));
}

bool JoinScheduler::applyGain(const std::shared_ptr<Stream>& stream, const PlayQueueItem& item,
                              bool ramp) {
    auto m = config_.mixer();
    if (!m || !stream) return false;
    return applyLevelingGain(*m, stream, item, config_.overlap(), ramp);
}

// Feeds the taps from the gain of the stream now shown. The noted value has the opposite sign: a
// stream at -6 dB is noted as 6 dB.
void JoinScheduler::setCompensatingTapGain(float gainDb) {
    auto m = config_.mixer();
    if (!m) return;
    m->taps().setVisualizerGain(visualizerTapGainForStreamGain(gainDb));
    m->taps().noteLevelingGain(-gainDb);
}

// Runs once for the trigger and again for each retry, so every condition is tested afresh, as the
// queue, the pause state or the pending item may have changed in between. Only the call with the
// full retry count logs the arrival.
void JoinScheduler::switchAtCrossover(const std::string& itemId, uint32_t retriesLeft) {
    if (retriesLeft == kCrossoverRetries)
        logDebug(kTag, "Crossover production target reached (item=%s)", itemId.c_str());
    if (itemId.empty() || itemId != pendingCrossoverItemId_ || pendingCrossoverMs_.load() == 0)
        return;
    auto q = config_.queue();
    const size_t expected = config_.expectedNext(state_.mixerTrackIndex());
    // Stays empty when there is no queue, no follower, or the follower is the current track
    // itself. An empty id never equals itemId here, so those cases count as stale too, and past
    // this check q is known to be set.
    std::string expectedId;
    if (q && expected != kNoIndex && expected != state_.mixerTrackIndex())
        expectedId = q->getItemIdAt(expected);
    if (expectedId != itemId) {
        logInfo(kTag, "Ignoring stale crossover target %s after playback policy changed",
                itemId.c_str());
        config_.resetCrossover();
        config_.reconcile();
        return;
    }
    // The pending item and both ends stay in place, so a later call for the same item can still
    // make the switch.
    if (state_.paused()) {
        logInfo(kTag, "Crossover reached while paused - deferring to resume");
        return;
    }
    auto resolved = config_.resolve(pendingCrossoverItemId_, "Crossover");
    auto m = config_.mixer();
    if (!resolved.second || !crossoverOutgoing_ || !crossoverIncoming_ || !m) {
        config_.reconcile();
        return;
    }
    const uint32_t rate = crossoverOutgoing_->getFormat().sampleRate;
    // The same frame calculation as for the trigger, clamped by the outgoing duration. At 48000 Hz
    // a crossover at 10000 ms lies at frame 480000 if the track is longer than that. With rate 0
    // the frame is 0 and only the two lookups decide.
    const uint64_t frame = rate == 0
                               ? 0
                               : crossoverTriggerFrame(rate, pendingCrossoverMs_.load(),
                                                       crossoverOutgoing_->getDurationSamples());
    const auto out = m->getSubmittedMediaPosition(crossoverOutgoing_);
    const auto in = m->getSubmittedMediaPosition(crossoverIncoming_);
    // The trigger tells of production, which can run ahead of submission. Both streams must have a
    // submitted position, and the outgoing one must have reached the frame, before the display may
    // move.
    if (out.status != MediaPositionLookup::kFound || in.status != MediaPositionLookup::kFound ||
        out.mediaFrame < frame) {
        // With 400 retries 5 ms apart the wait lasts about two seconds. The timer checks the
        // pending id again, so a crossover dropped or replaced meanwhile ends the chain.
        if (retriesLeft >= 1) {
            const std::string id = itemId;
            config_.loop->setTimeout(config_.guarded([this, id, retriesLeft] {
                if (config_.shuttingDown() || pendingCrossoverItemId_ != id) return;
                switchAtCrossover(id, retriesLeft - 1);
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
    logInfo(kTag, "Crossover submitted - switching UI to track %d at incoming media frame %llu",
            static_cast<int>(resolved.first), static_cast<unsigned long long>(in.mediaFrame));
    {
        // The lock covers only this assignment and is released before the callbacks and observers
        // below run.
        auto rec = streams_.lock();
        rec->crossoverStream = crossoverIncoming_;
    }
    config_.showTrack(resolved.first, itemId);
    q->setCurrentIndex(resolved.first);
    setCompensatingTapGain(crossoverIncoming_->getVolumeDb());
    observers_.trackChanged(resolved.second.get());
    resolved.second->reportStarted(0);
    // The announced start of the next track has now been used up; reconcile comes last, so that it
    // sees the switched state.
    state_.setNextTrackStartMs(0);
    config_.reconcile();
}

// Applies changed settings to a join that already exists, or only to the current track's gain when
// nothing is scheduled. It leaves the join alone once the overlap is running or its crossover
// point has passed.
void JoinScheduler::recomputeOverlap() {
    auto q = config_.queue();
    auto m = config_.mixer();
    if (!state_.playing() || !m || !q) return;
    const MixerPair s = config_.mixerPair();
    if (!s.currentDecoder) {
        logInfo(kTag, "RECOMPUTE_OVERLAP: no current stream, skipping");
        return;
    }
    const size_t curIndex = state_.mixerTrackIndex();
    auto curItem = q->getItem(curIndex);
    if (!s.next) {
        if (curItem && applyGain(s.currentDecoder, *curItem, true)) observers_.signalPathChanged();
        return;
    }
    const std::string mixerId = config_.mixerItemId();
    // While two tracks overlap, the mixer's front stream can still be the outgoing one although
    // the current item has moved on. A plan made from that mixed pair would join the wrong tracks.
    if (s.current->itemId != mixerId) {
        logInfo(kTag,
                "RECOMPUTE_OVERLAP: mixer front stream item=%s != currentItem=%s (crossover "
                "overlap in progress), skipping",
                s.current->itemId.c_str(), mixerId.c_str());
        return;
    }
    const size_t nextIndex = config_.expectedNext(curIndex);
    auto nextItem = nextIndex == kNoIndex ? nullptr : q->getItem(nextIndex);
    if (!curItem || !nextItem) return;
    const TransitionPlan plan = TransitionPlan::make(
        *curItem, *nextItem, s.currentDecoder->getDurationSamples(),
        s.currentDecoder->getFormat().sampleRate, m->getFormat().sampleRate, config_.overlap());
    if (plan.offsetFrames == 0) return;
    const unsigned int position = config_.positionMs();
    if (plan.crossfade() && position >= plan.crossoverMs) {
        logInfo(kTag, "RECOMPUTE_OVERLAP: already past crossover (%d >= %d ms), skipping",
                static_cast<int>(position), static_cast<int>(plan.crossoverMs));
        return;
    }
    // The offset is moved before the crossover is recorded, so a refusal by the mixer leaves the
    // old length, item and trigger matching the old offset.
    if (!m->updateInputOffset(s.next, StreamOpener::offsetForLeadIn(s.next, plan.offsetFrames)))
        return;
    const uint32_t was = state_.nextTrackStartMs();
    if (plan.crossfade()) {
        pendingCrossoverMs_.exchange(plan.crossoverMs);
        state_.setNextTrackStartMs(plan.crossoverMs);
        pendingCrossoverItemId_ = nextItem->id;
        armTrigger(s.current, s.next);
        logInfo(
            kTag,
            "RECOMPUTE_OVERLAP: overlap %.0f ms, crossover %d ms (was %d ms), offset %lld samples",
            plan.overlapMs, static_cast<int>(plan.crossoverMs), static_cast<int>(was),
            static_cast<long long>(plan.offsetFrames));
    } else {
        config_.resetCrossover();
        logInfo(kTag, "RECOMPUTE_OVERLAP: no overlap (was %d ms)", static_cast<int>(was));
    }
    // The current track is audible and gets a ramp, while the next one takes its gain directly.
    // Both calls are made before the test, since a short-circuit would skip the second stream.
    const bool a = applyGain(s.current, *curItem, true);
    const bool b = applyGain(s.next, *nextItem, false);
    if (a || b) observers_.signalPathChanged();
}

}  // namespace player
