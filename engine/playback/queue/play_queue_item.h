#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/playback/queue/ramp_point.h"

namespace player {

// What pre-caching and next-track scheduling know of an item's bytes.
enum class CacheState : uint32_t {
    NOT_CACHED = 0,
    CACHING = 1,
    CACHED = 2,
    CACHE_ERROR = 3,  // its stream could not be created: skipped by pre-caching and scheduling
};

// What an item gives the controller to open it.
struct ResolvedStream {
    std::string url;             // empty when the item cannot be resolved
    bool transcoded = false;     // the server produces the file while it is read
    std::string cacheKeySuffix;  // ":opus:<kbps>" for a conversion, empty for direct play
    int32_t bitrateKbps = 0;     // 0 when unknown
};

// One entry of a play queue. The fields are public: the controller, the session, the
// pre-cache manager and track analysis read them directly. cacheState is written only
// through PlayQueue::setItemCacheState (under the queue lock); the loudness fields are
// written by track analysis before the item is opened.
class PlayQueueItem {
public:
    virtual ~PlayQueueItem() = default;

    virtual ResolvedStream resolveForOpen() const {
        ResolvedStream r;
        r.url = url;
        r.bitrateKbps = bitrateKbps;
        return r;
    }
    virtual void noteOpened(const ResolvedStream& resolved) { (void)resolved; }
    virtual void reportProgress(uint32_t positionMs) { (void)positionMs; }
    virtual void reportStarted(uint32_t positionMs) { (void)positionMs; }
    virtual void reportCompleted() {}
    virtual void reportSkipped(uint32_t positionMs) { (void)positionMs; }
    virtual void reportPaused(uint32_t positionMs) { (void)positionMs; }

    std::string id;
    std::string url;
    std::string title;
    std::string artist;
    std::string originalTitle;
    std::string album;
    std::string albumKey;
    int32_t discNumber = 0;
    int32_t trackNumber = 0;
    std::string thumbPath;
    int32_t durationMs = 0;
    int32_t bitrateKbps = 0;
    float loudnessLufs = 0.0f;
    float truePeak = 0.0f;
    // truePeak is the true peak a local analysis measured, not one taken from the server's
    // sample peaks (which only estimate it).
    bool truePeakMeasured = false;
    float serviceGain = 0.0f;
    bool hasServiceGain = false;
    std::vector<RampPoint> startRamp;
    std::vector<RampPoint> endRamp;
    CacheState cacheState = CacheState::NOT_CACHED;
    std::string machineId;
    std::string ratingKey;
    float userRating = 0.0f;
    // Set only by whoever queued a file the user picked: the controller opens a URL that is
    // not http(s) as a local path only for such items, never for what a server sent.
    bool localFile = false;
};

}  // namespace player
