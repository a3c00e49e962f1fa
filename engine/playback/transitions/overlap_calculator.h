#pragma once

#include <cstdint>
#include <vector>

#include "engine/playback/queue/play_queue_item.h"
#include "engine/playback/queue/ramp_point.h"

namespace player {

// The crossfade rule ("Sweet Fades") and the leveling gain. Pure; any thread. The
// config is read at every call, so a change while playing counts from the next pair.
class OverlapCalculator {
public:
    struct Config {
        float targetLufs = -14.0f;
        bool sweetFades = true;
        bool loudnessLeveling = true;
        float sweetFadeMaxSec = 15.0f;
    };

    // Both 0 when the rule does not apply; an overlap of 0 always means gapless, even
    // with a non-zero crossover.
    struct Result {
        float overlapMs = 0.0f;  // how long the two tracks sound together
        float crossoverAtMs =
            0.0f;  // position in the outgoing track where the incoming one becomes current
    };

    // Shorter tracks never crossfade, neither outgoing nor incoming.
    static constexpr uint32_t kMinDurationMs = 20000;
    // The level, after leveling, at which a track counts as audible.
    static constexpr float kThresholdDb = -18.0f;

    // The item's gain towards the target loudness, capped so that its peak stays at or
    // below -1 dBTP; 0 with leveling off or without loudness data.
    static float levelingGainDb(const PlayQueueItem& item, const Config& config);

    // Seconds at which a ramp (points ordered by rising level) reaches `level`,
    // interpolated between the points around it; 0 for an empty ramp or one that never
    // reaches it.
    static float computeTimeForLoudness(const std::vector<RampPoint>& points, float level);

    // Tracks of one album played in order join gaplessly.
    static bool isSameAlbumSequence(const PlayQueueItem& outgoing, const PlayQueueItem& incoming);

    static Result calculateOverlap(const PlayQueueItem& outgoing, const PlayQueueItem& incoming,
                                   const Config& config);
};

}  // namespace player
