#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace player {

// The saved session: where the player was when it last stopped, as "session.json" keeps it.
struct SessionState {
    struct Track {
        std::string key;
        std::string parentKey;
        std::string grandparentKey;
        std::string title;
        std::string artist;
        std::string album;
        std::string thumbPath;
        std::int32_t durationMs = 0;
        float userRating = 0.0f;
        std::string plexStreamId;
    };

    std::string queueUri;
    std::string playQueueId;
    std::string serverUrl;
    std::string machineId;
    std::uint64_t currentIndex = 0;
    std::string playQueueItemId;  // left out of the file when empty
    std::int32_t positionMs = 0;
    std::int64_t totalCount = 0;
    bool shuffled = false;
    std::int64_t savedAt = 0;  // seconds since the Unix epoch, set by the caller
    Track track;
};

inline constexpr int kSessionFileVersion = 1;

// The "session.json" text: two-space indentation, keys in byte-wise order, one final
// newline. Bytes that are not UTF-8 are replaced, so any record can be written.
std::string serializeSession(const SessionState& state);

// Fills `state` from a parsed "session.json" document. False (state untouched) unless it is
// an object of version 1; members that are absent or of another type read as empty, 0 or
// false; without a "track" object the track fields stay as they were.
bool sessionFromJson(const nlohmann::json& doc, SessionState& state);

}  // namespace player
