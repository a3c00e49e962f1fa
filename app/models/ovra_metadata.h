#pragma once

#include <cstdint>
#include <string>

namespace vorlind {

// What the live stream's sender says it plays.
struct OvraMetadata {
    std::string source;
    std::string trackId;
    std::string title;
    std::string artist;
    std::string album;
    std::string thumb;
    std::string queueSource;
    std::string queueId;
    uint32_t positionMs = 0;
    uint32_t durationMs = 0;
    uint8_t playbackState = 0;  // 1 stopped, 2 playing, 3 paused, 4 buffering, 0 none of these

    bool operator==(const OvraMetadata&) const = default;
};

}  // namespace vorlind
