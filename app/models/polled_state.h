#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/cache_stats.h"
#include "app/models/mesh_arbiter.h"
#include "app/models/ovra_stats.h"
#include "app/models/upcoming_track.h"

namespace vorlind {

// One pass of the engine model's 100 ms poll (AudioEngine::PolledState): read on the poll
// thread, handed to the main thread as a copy, published there value by value.
struct PolledState {
    std::optional<std::string> resolvedURL;    // only while the model has no server URL
    std::optional<std::string> resolvedToken;  // only while the model has no token
    uint32_t positionMs = 0;
    int64_t mixerFillPct = 0;
    bool isBuffering = false;
    float bufferingProgress = 0.0f;
    CacheStatsData cacheStats = CacheStatsData::empty;
    std::vector<UpcomingTrack> upcomingTracks;  // at most 2
    // The seekprint when it changed from the published one; none: unchanged.
    std::optional<std::vector<float>> seekprintData;
    bool ovraRunning = false;
    std::string ovraState = "Idle";
    OvraStatsData ovraStats;
    MeshNowPlayingArbiter::Output mesh;
    // The engine's own play state, and the model's as the pass began (its inputs).
    bool isPlaying = false;
    bool isPaused = false;
    bool modelWasPlaying = false;
    bool modelWasPaused = false;

    bool operator==(const PolledState&) const = default;
};

}  // namespace vorlind
