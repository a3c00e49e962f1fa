#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/models/cache_stats.h"
#include "app/models/ovra_stats.h"
#include "app/models/upcoming_track.h"
#include "app/seam/published.h"

namespace vorlind {

// The engine model's fast-changing values, filled by its 100 ms poll and by the mesh
// arbiter; every view that shows position, buffering or the seekprint follows these.
//
// Threads: main thread only (the poll hands its snapshot over to the main thread).
class PlaybackState : public ObservableObject {
public:
    PlaybackState() = default;
    PlaybackState(const PlaybackState&) = delete;
    PlaybackState& operator=(const PlaybackState&) = delete;

    Published<uint32_t> positionMs{*this, 0};  // the local player's position
    Published<int64_t> mixerFillPct{*this, 0};
    Published<bool> isBuffering{*this, false};
    Published<float> bufferingProgress{*this, 0.0f};  // 0 to 1
    Published<CacheStatsData> cacheStats{*this, CacheStatsData::empty};
    Published<std::vector<UpcomingTrack>> upcomingTracks{*this, {}};  // at most 2
    Published<std::vector<float>> seekprintData{*this, {}};           // up to 256 values
    Published<bool> ovraRunning{*this, false};
    Published<std::string> ovraState{*this, "Idle"};
    Published<OvraStatsData> ovraStats{*this, OvraStatsData{}};
    // The now-playing display shows the live-stream sender's track instead of the local one.
    Published<bool> meshOwnsDisplay{*this, false};
    Published<uint32_t> meshPositionMs{*this, 0};
    Published<uint32_t> meshDurationMs{*this, 0};
    Published<std::vector<float>> meshSeekprintData{*this, {}};
};

}  // namespace vorlind
