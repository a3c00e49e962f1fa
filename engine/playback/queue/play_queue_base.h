#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/playback/queue/play_queue.h"

namespace player {

// The windowed play queue that concrete queues build on: the loaded run `items_` starting
// at queue index `itemsOffset_`, an optional second run (the wrap slice) that reaches the
// queue's head or tail, and a window of `windowSize_` entries around the current index.
//
// Threads: every public operation but getWindowSize, addObserver and removeObserver takes
// mutex_ for its whole body; protected operations expect it held. Observers are called by
// DeferredNotify after mutex_ is released, on the thread that made the change; the observer
// list has its own lock, taken only alone. removeObserver called off a dispatch waits for
// dispatches in progress, so the observer can be destroyed once it returns.
class PlayQueueBase : public PlayQueue {
public:
    // Notifications an operation owes, collected under the lock and delivered by the
    // destructor once the lock is released. Declare it before the lock guard.
    struct DeferredNotify {
        explicit DeferredNotify(PlayQueueBase& q) : queue(&q) {}
        ~DeferredNotify();
        DeferredNotify(const DeferredNotify&) = delete;
        DeferredNotify& operator=(const DeferredNotify&) = delete;

        PlayQueueBase* queue;
        std::optional<std::string> loadedQueueId;
        std::optional<std::pair<uint64_t, uint64_t>> windowChange;
        std::optional<std::pair<uint64_t, std::shared_ptr<PlayQueueItem>>> currentChange;
        std::vector<std::pair<std::string, CacheState>> cacheStates;
        bool modified = false;
        bool wrapSliceReady = false;
        std::optional<std::string> error;
    };

    explicit PlayQueueBase(size_t windowSize);
    ~PlayQueueBase() override = default;

    bool load(const std::string& uri) override = 0;
    void close() override;
    bool isLoaded() const override;
    std::string getQueueId() const override;
    const char* getLastError() const override;
    size_t getTotalCount() const override;
    size_t getCurrentIndex() const override;
    bool isInfinite() const override { return false; }
    void setLooping(bool on) override;
    std::string getFirstItemId() const override;
    std::string getLastItemId() const override;
    size_t getWindowSize() const override { return windowSize_; }
    size_t getWindowStartIndex() const override;
    std::vector<std::shared_ptr<PlayQueueItem>> getWindow() const override;
    std::shared_ptr<PlayQueueItem> getItem(size_t index) override;
    std::string getItemIdAt(size_t index) override;
    size_t indexOfItem(const std::string& id) const override;
    size_t clampToLoadedWindow(size_t index) const override;
    std::shared_ptr<PlayQueueItem> getCurrentItem() override;
    std::shared_ptr<PlayQueueItem> getNextItem() override;
    std::shared_ptr<PlayQueueItem> getPreviousItem() override;
    bool setCurrentIndex(size_t index) override;
    bool next() override;
    bool previous() override;
    bool jumpToItem(const std::string& id) override;
    bool moveItem(size_t from, size_t to) override;
    bool insertItem(size_t position, std::shared_ptr<PlayQueueItem> item) override;
    bool insertNextByKey(const std::string& key) override;
    bool insertLastByKey(const std::string& key) override;
    bool removeItem(size_t position) override;
    bool shuffle() override;
    bool unshuffle() override;
    bool isShuffled() const override;
    void setItemCacheState(const std::string& id, CacheState state) override;
    std::vector<std::shared_ptr<PlayQueueItem>> getItemsForPrecache(size_t maxCount) override;
    void addObserver(PlayQueueObserver* observer) override;
    void removeObserver(PlayQueueObserver* observer) override;

    virtual bool saveState() { return true; }
    virtual bool restoreState() { return true; }

    // Reseeds the shuffle generator (tests and reproducible sessions); any thread.
    void setShuffleSeed(uint32_t seed);

protected:
    virtual void prepareForIndexChange(size_t newIndex) { (void)newIndex; }
    std::shared_ptr<PlayQueueItem> getItemLocked(size_t index) const;
    virtual void refreshWindowLocked();
    virtual bool shuffleLocked(DeferredNotify& notify);
    virtual bool unshuffleLocked(DeferredNotify& notify);

    // The index change shared by setCurrentIndex, next and previous.
    bool setCurrentIndexLocked(size_t index, DeferredNotify& notify);
    void notifyWindowLocked(DeferredNotify& notify) const;
    void setLastErrorLocked(const char* text);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<PlayQueueItem>> items_;
    std::vector<std::shared_ptr<PlayQueueItem>> window_;
    const uint64_t windowSize_;
    uint64_t windowStart_ = 0;
    uint64_t itemsOffset_ = 0;
    uint64_t currentIndex_ = 0;
    std::string currentItemId_;
    uint64_t totalCount_ = 0;
    bool loaded_ = false;
    std::string queueId_;
    char lastError_[256] = {};
    bool shuffled_ = false;
    std::vector<std::string> savedOrder_;
    bool looping_ = false;
    std::vector<std::shared_ptr<PlayQueueItem>> wrapSlice_;
    uint64_t wrapOffset_ = 0;
    // Under mutex_: shuffles draw from a per-queue generator, never from the process-wide rand().
    std::mt19937 shuffleRng_;

    std::mutex observerMutex_;
    std::vector<PlayQueueObserver*> observers_;
    int32_t dispatchCount_ = 0;
    std::condition_variable dispatchDone_;

    static thread_local int32_t dispatching_;
};

}  // namespace player
