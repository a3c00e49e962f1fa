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

    // durationFrames: the current stream's exact length in frames at the mixer's rate, 0 when
    // it knows none. A gapless join goes on that frame, or at the stream's real end
    // (kJoinAtEnd) when its length is unknown. A crossfade without an exact length measures
    // the track by its item's duration at streamRate; nothing can be scheduled (offset 0)
    // without either. mixerRate turns the overlap into frames.
    static TransitionPlan make(const PlayQueueItem& current, const PlayQueueItem& next,
                               uint64_t durationFrames, uint32_t streamRate, uint32_t mixerRate,
                               const OverlapCalculator::Config& config);
};

}  // namespace player
