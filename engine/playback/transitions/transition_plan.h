#pragma once

#include <cstdint>

#include "engine/playback/queue/play_queue_item.h"
#include "engine/playback/transitions/overlap_calculator.h"

namespace player {

// How the next track joins the current one: where it is placed on the mixer and, for a
// crossfade, when the incoming track becomes the reported one. Pure; any thread. All
// frame arithmetic is 64-bit (a long track's crossover frame overflows 32 bits).
struct TransitionPlan {
    int64_t offsetFrames = 0;  // start of the next track, in frames of the current one
    float overlapMs = 0.0f;
    float crossoverAtMs = 0.0f;
    uint32_t crossoverMs = 0;   // crossoverAtMs truncated; 0 for a gapless transition
    uint64_t triggerFrame = 0;  // the current track's media frame at which the crossover fires

    bool crossfade() const { return overlapMs > 0.0f; }

    // durationFrames: the current stream's length (0 when it reports none: then the
    // item's duration at streamRate is used). mixerRate turns the overlap into frames.
    // Nothing can be scheduled (offset 0) without a usable duration.
    static TransitionPlan make(const PlayQueueItem& current, const PlayQueueItem& next,
                               uint64_t durationFrames, uint32_t streamRate, uint32_t mixerRate,
                               const OverlapCalculator::Config& config);
};

}  // namespace player
