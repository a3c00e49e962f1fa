/*
 * Converts the overlap rule's milliseconds into a frame plan: OverlapCalculator decides whether
 * the pair overlaps, then the next track is either joined gaplessly or given a start offset and a
 * crossover trigger frame derived from the current track's length.
 */
#include "engine/playback/transitions/transition_plan.h"

#include "engine/playback/transitions/crossfade_schedule.h"

namespace player {

TransitionPlan TransitionPlan::make(const PlayQueueItem& current, const PlayQueueItem& next,
                                    uint64_t durationFrames, uint32_t streamRate,
                                    uint32_t mixerRate, const OverlapCalculator::Config& config) {
    TransitionPlan plan;
    const auto overlap = OverlapCalculator::calculateOverlap(current, next, config);
    // Written as a negation so that a NaN overlap also takes the gapless path.
    if (!(overlap.overlapMs > 0.0f)) {
        plan.crossoverAtMs = overlap.crossoverAtMs;
        plan.offsetFrames = durationFrames > 0 ? static_cast<int64_t>(durationFrames) : kJoinAtEnd;
        return plan;
    }
    uint64_t frames = durationFrames;
    if (frames == 0)
        frames = durationFramesFromMs(streamRate, static_cast<uint32_t>(current.durationMs));
    // plan.overlapMs is still 0 here, so crossfade() reports false for a track of unknown length.
    if (frames == 0) return plan;
    plan.overlapMs = overlap.overlapMs;
    plan.crossoverAtMs = overlap.crossoverAtMs;
    plan.offsetFrames = computeScheduleOffset(frames, mixerRate, overlap.overlapMs);
    if (plan.crossfade()) {
        plan.crossoverMs =
            overlap.crossoverAtMs > 0.0f ? static_cast<uint32_t>(overlap.crossoverAtMs) : 0;
        plan.triggerFrame = crossoverTriggerFrame(streamRate, plan.crossoverMs, frames);
    }
    return plan;
}

}  // namespace player
