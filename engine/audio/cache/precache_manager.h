#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace player {

class StreamingCacheSource;
class ThreadReaper;

// Downloads the next tracks of the play queue into the disk cache before they are due,
// one at a time and only while the playing stream has nothing left to download. Each
// pre-cached track is an opened streaming source that the controller adopts when the
// track starts.
//
// Threads: start, chain and the completion of a download run on the controller's loop
// thread (which also drives the downloads); the gate, stopAll, adoptSource and the
// queries may come from the controller on any thread. One mutex guards the list and the
// remembered queue; the gate flag is atomic. A completion that fires after the manager
// began to be destroyed does nothing.
class PrecacheManager {
public:
    // The resolved stream of a queue item: where to stream it from and its variant text
    // ("" for direct play, ":opus:<kbps>" for a server conversion).
    struct Resolved {
        std::string url;
        std::string variant;
    };
    // What the manager reads of a play-queue entry.
    class QueueItem {
    public:
        virtual ~QueueItem() = default;
        virtual std::string id() const = 0;
        virtual std::string title() const = 0;
        virtual Resolved resolveForOpen() = 0;
    };
    // What the manager reads of the play queue (each call under the queue's own lock).
    class Queue {
    public:
        virtual ~Queue() = default;
        virtual uint64_t getTotalCount() const = 0;
        virtual std::shared_ptr<QueueItem> getItem(uint64_t index) const = 0;
        virtual std::string getItemIdAt(uint64_t index) const = 0;
        virtual int64_t indexOfItem(const std::string& itemId) const = 0;
    };

    struct Config {
        std::string cacheDirectory;
        uint64_t precacheCount = 0;
        std::function<bool()> activePipelineCached;
        std::function<int64_t()> speedLimit;
    };
    struct PrecachedSource {
        std::string itemId;
        std::shared_ptr<StreamingCacheSource> source;
        std::string variant;
    };
    struct CacheInfo {
        uint64_t queueIndex = 0;
        int64_t cachedBytes = 0;
        int64_t totalBytes = 0;
        bool fullyCached = false;
    };
    struct ActiveSource {
        std::string url;
        std::string cacheKey;
    };

    using MakeSource = std::function<std::shared_ptr<StreamingCacheSource>(
        const QueueItem&, const Resolved&, uint64_t)>;
    using TrackCached = std::function<void(const std::string&)>;

    PrecacheManager(const Config& config, ThreadReaper& reaper, MakeSource makeSource,
                    TrackCached onTrackCached);
    ~PrecacheManager();
    PrecacheManager(const PrecacheManager&) = delete;
    PrecacheManager& operator=(const PrecacheManager&) = delete;

    void start(uint64_t startIndex, const std::shared_ptr<Queue>& queue);
    void chain(uint64_t currentIndex, const std::shared_ptr<Queue>& queue);
    void setActiveFillInProgress(bool active);
    void stopAll();
    std::shared_ptr<StreamingCacheSource> adoptSource(const std::string& itemId,
                                                      const std::string& variant);
    std::vector<CacheInfo> getUpcomingCacheInfo() const;
    std::vector<ActiveSource> getActiveSources() const;
    size_t sourceCount() const;

private:
    // Shared with completion functions: they run only while `alive` holds, under `gate`,
    // so the destructor waits for a running one and later ones do nothing.
    struct Liveness {
        std::mutex gate;
        bool alive = true;
    };

    void onDownloadComplete(const std::string& itemId, uint64_t startIndex);
    void retire(std::vector<PrecachedSource> stopped);

    Config config_;
    ThreadReaper& reaper_;
    MakeSource makeSource_;
    TrackCached onTrackCached_;
    mutable std::mutex mutex_;
    std::vector<PrecachedSource> sources_;
    std::weak_ptr<Queue> queue_;
    std::atomic<bool> activeFillInProgress_{false};
    std::shared_ptr<Liveness> liveness_;
};

}  // namespace player
