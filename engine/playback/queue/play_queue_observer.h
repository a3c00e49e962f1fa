#pragma once

#include <cstddef>
#include <string>

#include "engine/playback/queue/play_queue_item.h"

namespace player {

// Callbacks of a play queue. They run on the thread that changed the queue, never under
// the queue lock, so an observer may call back into the queue.
class PlayQueueObserver {
public:
    virtual ~PlayQueueObserver() = default;

    virtual void onQueueLoaded(const std::string& queueId) { (void)queueId; }
    // item is null when the index is not loaded.
    virtual void onCurrentItemChanged(size_t index, const PlayQueueItem* item) {
        (void)index;
        (void)item;
    }
    virtual void onWindowRefreshed(size_t windowStart, size_t entryCount) {
        (void)windowStart;
        (void)entryCount;
    }
    virtual void onItemCacheStateChanged(const std::string& itemId, CacheState state) {
        (void)itemId;
        (void)state;
    }
    virtual void onQueueModified() {}
    virtual void onWrapSliceReady() {}
    virtual void onQueueError(const std::string& message) { (void)message; }
};

}  // namespace player
