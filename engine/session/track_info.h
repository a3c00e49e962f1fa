#pragma once

#include <cstdint>
#include <string>

namespace player {

class PlayQueueItem;

// The now-playing record handed to the host and to the session's observers; all empty
// means that nothing is playing.
struct TrackInfo {
    std::string title;
    std::string artist;
    std::string albumArtist;
    std::string album;
    std::string thumbPath;
    std::string ratingKey;
    std::string parentRatingKey;
    std::string grandparentRatingKey;
    std::string machineId;
    std::string playQueueItemId;
    std::string playQueueId;
    std::string serverMachineId;
    float userRating = 0.0f;
    uint32_t durationMs = 0;
    int32_t queueIndex = 0;
    int32_t queueSize = 0;
};

// The record of a queue item at `queueIndex` of `queueSize`; the machine id is the item's
// server's, else `fallbackMachineId`. All empty for no item.
TrackInfo makeTrackInfo(const PlayQueueItem* item, int queueIndex, int queueSize,
                        const std::string& fallbackMachineId);

}  // namespace player
