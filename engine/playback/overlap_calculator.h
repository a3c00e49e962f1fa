#pragma once

#include "engine/playback/play_queue_item.h"

namespace player {

// The crossfade rule and the leveling gain. Pure; any thread. The overlap computation is
// added with next-track scheduling; the leveling gain is what stream creation needs now.
class OverlapCalculator {
public:
    struct Config {
        float targetLufs = -14.0f;
        bool sweetFades = true;
        bool loudnessLeveling = true;
        float sweetFadeMaxSec = 15.0f;
    };

    struct Result {
        float overlapMs = 0.0f;
        float crossoverAtMs = 0.0f;
    };

    // The item's gain towards the target loudness, capped so that its peak stays at or
    // below -1 dBTP; 0 with leveling off or without loudness data.
    static float levelingGainDb(const PlayQueueItem& item, const Config& config) {
        if (!config.loudnessLeveling) return 0.0f;
        float g;
        if (item.hasServiceGain)
            g = item.serviceGain;
        else if (item.loudnessLufs != 0.0f)
            g = config.targetLufs - item.loudnessLufs;
        else
            return 0.0f;
        if (item.truePeak != 0.0f && -1.0f - item.truePeak < g) g = -1.0f - item.truePeak;
        return g;
    }
};

}  // namespace player
