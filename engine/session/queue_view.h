#pragma once

#include <cstdint>
#include <string>

namespace player {

// One of the tracks after the current one, with what the streaming cache holds of it.
struct UpcomingTrackInfo {
    std::string title;
    std::string artist;
    std::string album;
    std::string thumbPath;
    std::string machineId;  // left empty
    uint32_t durationMs = 0;
    int32_t queueIndex = 0;
    int64_t diskCachedBytes = -1;  // -1: no cache entry
    int64_t fileSize = -1;
    bool fullyCached = false;
};

// Whether the current track waits for data, and how far its wait has come (0 to 1).
struct BufferingInfo {
    bool buffering = false;
    float progress = 0.0f;
};

// The queue view's entries are QueueWindowItem (engine/plex/browse_records.h).

}  // namespace player
