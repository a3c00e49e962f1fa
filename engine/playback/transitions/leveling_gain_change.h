#pragma once

#include <cmath>
#include <cstdint>

namespace player {

// How a recomputed leveling gain reaches a stream. Pure; any thread.
struct LevelingGainChange {
    // Smaller differences are inaudible and are left alone (no change, no log).
    static constexpr float kToleranceDb = 0.1f;
    // A playing stream glides to its new gain over this long; one not yet heard jumps.
    static constexpr uint32_t kRampMs = 1000;

    static bool needed(float currentDb, float targetDb) {
        return std::fabs(targetDb - currentDb) > kToleranceDb;
    }
};

}  // namespace player
