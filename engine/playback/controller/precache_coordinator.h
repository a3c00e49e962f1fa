#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/precache_manager.h"
#include "engine/playback/queue/play_queue.h"

namespace player {

class StreamingCacheSource;
class ThreadReaper;

// The transport's disk cache and the pre-caching of the tracks after the ones that play:
// later items download only once the active pipeline (reported by the owner's gate) is
// complete on disk; the two tracks around the shown one are spared by the cache's
// clean-ups.
//
// Threads:
// - engine loop (the controller's loop thread): setGate, chain, stopAll, forgetQueue,
//   protectQueue, adoptSource; the manager's downloads complete there too;
// - any thread: the disk cache's limit, protection, clearing and statistics, and the
//   pre-cache queries (the disk cache and the manager hold their own locks).
// No lock of its own: the loop-only state is the loop's, the limit an atomic.
class PrecacheCoordinator {
public:
    struct Config {
        // One disk cache serves every source; it is made from the folder and the limit
        // when none is given (and there is a folder).
        std::string cacheDirectory;
        uint64_t cacheMaxBytes = 0;
        std::shared_ptr<network::CacheManager> diskCache;
        uint64_t precacheCount = 2;
        std::function<int64_t()> speedLimit;
    };

    struct DiskCacheStats {
        uint64_t totalBytes = 0;
        uint64_t maxBytes = 0;
        uint32_t entries = 0;
    };

    // Builds the streaming source of a queue item, as the stream opening does.
    using MakeSource = std::function<std::shared_ptr<StreamingCacheSource>(
        PlayQueueItem&, const ResolvedStream&, size_t)>;

    PrecacheCoordinator(const Config& config, ThreadReaper& reaper,
                        std::function<bool()> activePipelineCached, MakeSource makeSource,
                        PrecacheManager::TrackCached onTrackCached);
    ~PrecacheCoordinator();
    PrecacheCoordinator(const PrecacheCoordinator&) = delete;
    PrecacheCoordinator& operator=(const PrecacheCoordinator&) = delete;

    // The disk cache (null without one) and its size limit (any thread).
    const std::shared_ptr<network::CacheManager>& diskCache() const { return diskCache_; }
    uint64_t cacheMaxBytes() const { return cacheMaxBytes_.load(); }
    // The disk cache's size limit, for the cache and for the sources made from now on.
    void setCacheMaxSizeBytes(unsigned long long bytes);
    // Entries of these hashes are spared by the disk cache's clean-ups.
    void setQueueProtectionHashes(std::unordered_set<std::string>&& hashes);
    // Empties the disk cache (entries in use stay); all zero without a disk cache.
    network::CacheManager::ClearStats clearAudioCache();
    DiskCacheStats getDiskCacheStats() const;

    // Loop thread.
    // Tells the manager whether the active pipeline still downloads (logged on a change).
    void setGate(bool activeComplete);
    void chain(size_t currentIndex, const std::shared_ptr<PlayQueue>& queue);
    void stopAll();
    // Drops the view of the queue (a stop); the next chain makes it again.
    void forgetQueue() { queueView_.reset(); }
    // Spares the shown track and the one after it from the disk cache's clean-ups.
    void protectQueue(const std::shared_ptr<PlayQueue>& queue, size_t uiIndex);
    // The pre-cached source of the item, handed over to its stream (null when none is).
    std::shared_ptr<StreamingCacheSource> adoptSource(const std::string& itemId,
                                                      const std::string& variant);

    // Any thread.
    std::vector<PrecacheManager::CacheInfo> upcomingCacheInfo() const;
    void appendActiveSourceHashes(std::vector<std::string>& out) const;

private:
    class QueueView;
    std::shared_ptr<PrecacheManager::Queue> queueViewFor(const std::shared_ptr<PlayQueue>& q);

    std::shared_ptr<network::CacheManager> diskCache_;
    std::atomic<uint64_t> cacheMaxBytes_{0};
    std::unique_ptr<PrecacheManager> manager_;
    std::shared_ptr<PrecacheManager::Queue> queueView_;  // loop thread
    std::weak_ptr<PlayQueue> queueViewSource_;           // loop thread
    uint8_t gateLogged_ = 0;                             // loop thread
};

}  // namespace player
