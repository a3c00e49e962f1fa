#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace player {

class PlayQueue;
class PlayQueueItem;

// Loudness analysis of upcoming tracks, as the playback controller uses it. The analyzer
// itself belongs to track services (player::TrackAnalyzer); the controller only holds a
// pointer the session sets (possibly null) and calls it on the engine loop.
class QueueAnalyzer {
public:
    virtual ~QueueAnalyzer() = default;

    // Schedules analysis of the items from fromIndex up to fromIndex + count (bounded by
    // the queue's total count); a null queue does nothing.
    virtual void scanQueue(const std::shared_ptr<PlayQueue>& queue, size_t fromIndex,
                           size_t count) = 0;

    // Writes a cached analysis for the key into the item; false when there is none.
    virtual bool applyCachedAnalysis(PlayQueueItem& item, const std::string& cacheKey) = 0;
};

}  // namespace player
