#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorlind {

// One of the next queue entries. (The poll's rule of when the list counts as changed
// compares only some of these fields; it lives with the poll.)
struct UpcomingTrack {
    static constexpr int kPublished = 2;  // how many the published list holds at most

    std::string title;
    std::string artist;
    std::string album;
    // The artwork as a 100 × 100 image-transcode request of the server carrying the access
    // token, or the thumbnail's own address when it is absolute; none without a thumbnail.
    std::optional<std::string> artURL;
    uint32_t durationMs = 0;
    int32_t queueIndex = 0;
    double cacheFraction = -1.0;  // cached bytes / file size; -1 without a size
    bool fullyCached = false;
    std::string machineId;  // the server the track belongs to

    bool operator==(const UpcomingTrack&) const = default;
};

// cacheFraction from the engine's two byte counts.
inline double cacheFractionOf(int64_t diskCachedBytes, int64_t fileSize) {
    if (fileSize < 1) return -1.0;
    return static_cast<double>(diskCachedBytes) / static_cast<double>(fileSize);
}

}  // namespace vorlind
