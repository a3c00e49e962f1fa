#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace player {

// Keeps a restored position until playback reports a non-zero position for the same item,
// so that a save in between does not write 0 and an idle controller's 0 is not shown.
struct SessionPositionTracker {
    uint32_t positionMs = 0;
    std::string itemId;
    bool valid = false;

    uint32_t resolve(uint32_t reportedMs, const std::string& id) {
        if (valid && !id.empty() && id == itemId) {
            if (reportedMs == 0) return positionMs;
            positionMs = reportedMs;
            return reportedMs;
        }
        valid = true;
        itemId = id;
        positionMs = reportedMs;
        return reportedMs;
    }
    // The remembered position of this item, 0 when the tracker holds another one.
    uint32_t rememberedFor(const std::string& id) const {
        return valid && !id.empty() && id == itemId ? positionMs : 0;
    }
    void reset() { *this = SessionPositionTracker{}; }
};

// The tracker and the time of the last position save; every access holds `mutex`, and
// nothing holds it across file I/O.
struct SessionSnapshotter {
    std::mutex mutex;
    SessionPositionTracker tracker;
    int64_t lastPositionSaveMs = -1;  // monotonic clock
};

}  // namespace player
