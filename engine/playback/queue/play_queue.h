#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/playback/queue/play_queue_item.h"
#include "engine/playback/queue/play_queue_observer.h"

namespace player {

// An ordered list of queue items with a current index, of which only a contiguous run may
// be loaded. Indexes are absolute: 0 is the first item of the whole queue.
//
// Threads: every operation may be called from any thread (engine loop, flat-interface
// callers, the HTTP loop of a server-backed queue); implementations lock internally and
// call observers on the changing thread after the lock is released.
class PlayQueue : public std::enable_shared_from_this<PlayQueue> {
public:
    static constexpr size_t kNotFound = static_cast<size_t>(-1);

    virtual ~PlayQueue() = default;

    virtual bool load(const std::string& uri) = 0;
    virtual void close() = 0;
    virtual bool isLoaded() const = 0;
    virtual std::string getQueueId() const = 0;
    virtual const char* getLastError() const = 0;
    virtual size_t getTotalCount() const = 0;
    virtual size_t getCurrentIndex() const = 0;
    virtual bool isInfinite() const = 0;
    virtual void setLooping(bool on) = 0;
    virtual std::string getFirstItemId() const = 0;
    virtual std::string getLastItemId() const = 0;
    virtual size_t getWindowSize() const = 0;
    virtual size_t getWindowStartIndex() const = 0;
    virtual std::vector<std::shared_ptr<PlayQueueItem>> getWindow() const = 0;
    virtual std::shared_ptr<PlayQueueItem> getItem(size_t index) = 0;
    virtual std::string getItemIdAt(size_t index) = 0;
    virtual size_t indexOfItem(const std::string& id) const = 0;
    virtual size_t clampToLoadedWindow(size_t index) const = 0;
    virtual std::shared_ptr<PlayQueueItem> getCurrentItem() = 0;
    virtual std::shared_ptr<PlayQueueItem> getNextItem() = 0;
    virtual std::shared_ptr<PlayQueueItem> getPreviousItem() = 0;
    virtual bool setCurrentIndex(size_t index) = 0;
    virtual bool next() = 0;
    virtual bool previous() = 0;
    virtual bool jumpToItem(const std::string& id) = 0;
    virtual bool moveItem(size_t from, size_t to) = 0;
    virtual bool insertItem(size_t position, std::shared_ptr<PlayQueueItem> item) = 0;
    virtual bool insertNextByKey(const std::string& key) = 0;
    virtual bool insertLastByKey(const std::string& key) = 0;
    virtual bool removeItem(size_t position) = 0;
    virtual bool shuffle() = 0;
    virtual bool unshuffle() = 0;
    virtual bool isShuffled() const = 0;
    virtual void setItemCacheState(const std::string& id, CacheState state) = 0;
    virtual std::vector<std::shared_ptr<PlayQueueItem>> getItemsForPrecache(size_t maxCount) = 0;
    virtual void addObserver(PlayQueueObserver* observer) = 0;
    virtual void removeObserver(PlayQueueObserver* observer) = 0;
};

}  // namespace player
