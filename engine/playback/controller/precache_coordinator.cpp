/*
 * Joins the disk cache to the pre-cache manager and translates between the play queue and the
 * manager's own queue interface. On a chain call the queue is wrapped in a view, the manager pulls
 * items through it, and the source callback unwraps them again for the stream factory. The disk
 * cache may be absent, so each use of it is checked first, while the manager is there from
 * construction to destruction. Keys for protecting tracks are built from the item's ids plus the
 * suffix of its resolved variant.
 */
#include "engine/playback/controller/precache_coordinator.h"

#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";

std::string cacheKeyOf(const PlayQueueItem& item, const ResolvedStream& resolved) {
    // Without both ids there is no stable key, and the empty string says so; the suffix alone
    // would be shared by unrelated tracks.
    if (item.machineId.empty() || item.ratingKey.empty()) return std::string();
    return network::CacheManager::computeCacheKey(item.machineId, item.ratingKey) +
           resolved.cacheKeySuffix;
}
}  // namespace

// The pre-cache manager's view of the play queue: its items resolve through the queue
// items themselves, and the factory builds sources exactly as the stream opening does.
class PrecacheCoordinator::QueueView : public PrecacheManager::Queue {
public:
    class Item : public PrecacheManager::QueueItem {
    public:
        explicit Item(std::shared_ptr<PlayQueueItem> item) : item_(std::move(item)) {}
        std::string id() const override { return item_->id; }
        std::string title() const override { return item_->title; }
        PrecacheManager::Resolved resolveForOpen() override {
            // The full result is kept, since the manager gets just the url and the suffix while
            // the source callback later needs all of it. Until this has run, resolved() returns an
            // empty default.
            resolved_ = item_->resolveForOpen();
            return {resolved_.url, resolved_.cacheKeySuffix};
        }
        PlayQueueItem& item() const { return *item_; }
        const ResolvedStream& resolved() const { return resolved_; }

    private:
        std::shared_ptr<PlayQueueItem> item_;
        ResolvedStream resolved_;
    };

    explicit QueueView(std::shared_ptr<PlayQueue> queue) : queue_(std::move(queue)) {}
    uint64_t getTotalCount() const override { return queue_->getTotalCount(); }
    std::shared_ptr<PrecacheManager::QueueItem> getItem(uint64_t index) const override {
        auto item = queue_->getItem(static_cast<size_t>(index));
        // A missing item stays null instead of becoming a wrapper around nothing, whose id() would
        // dereference null.
        return item ? std::make_shared<Item>(std::move(item)) : nullptr;
    }
    std::string getItemIdAt(uint64_t index) const override {
        return queue_->getItemIdAt(static_cast<size_t>(index));
    }
    int64_t indexOfItem(const std::string& itemId) const override {
        const size_t i = queue_->indexOfItem(itemId);
        // The queue marks a missing item with an unsigned sentinel; the manager's interface is
        // signed and gets -1 instead.
        return i == PlayQueue::kNotFound ? -1 : static_cast<int64_t>(i);
    }

private:
    std::shared_ptr<PlayQueue> queue_;
};

PrecacheCoordinator::PrecacheCoordinator(const Config& config, ThreadReaper& reaper,
                                         std::function<bool()> activePipelineCached,
                                         MakeSource makeSource,
                                         PrecacheManager::TrackCached onTrackCached)
    : diskCache_(config.diskCache), cacheMaxBytes_(config.cacheMaxBytes) {
    // A cache handed in wins over the folder. With neither, the pointer stays null: the limit is
    // still stored, clearing and statistics return zeros, and protection does nothing.
    if (!diskCache_ && !config.cacheDirectory.empty()) {
        network::CacheConfig cc;
        cc.directory = config.cacheDirectory;
        cc.maxCacheSize = config.cacheMaxBytes;
        diskCache_ = std::make_shared<network::CacheManager>(cc);
    }
    PrecacheManager::Config pc;
    pc.cacheDirectory = config.cacheDirectory;
    pc.precacheCount = config.precacheCount;
    pc.activePipelineCached = std::move(activePipelineCached);
    pc.speedLimit = config.speedLimit;
    manager_ = std::make_unique<PrecacheManager>(
        pc, reaper,
        [make = std::move(makeSource)](const PrecacheManager::QueueItem& item,
                                       const PrecacheManager::Resolved&, uint64_t index) {
            // The unchecked cast holds because chain() is the one place that gives the manager a
            // queue, and it passes a QueueView, whose items are of this type. Another kind of
            // queue given to the manager would break it.
            const auto& adapted = static_cast<const QueueView::Item&>(item);
            return make(adapted.item(), adapted.resolved(), static_cast<size_t>(index));
        },
        std::move(onTrackCached));
}

PrecacheCoordinator::~PrecacheCoordinator() {
    // The manager is stopped and destroyed by hand while the other members still exist; left to
    // the member order, the queue view would go first.
    manager_->stopAll();
    manager_.reset();
}

void PrecacheCoordinator::setCacheMaxSizeBytes(unsigned long long bytes) {
    cacheMaxBytes_.store(bytes);
    if (diskCache_) diskCache_->setMaxCacheSize(bytes);
}

void PrecacheCoordinator::setQueueProtectionHashes(std::unordered_set<std::string>&& hashes) {
    if (diskCache_) diskCache_->setQueueHashes(std::move(hashes));
}

network::CacheManager::ClearStats PrecacheCoordinator::clearAudioCache() {
    return diskCache_ ? diskCache_->clearAll() : network::CacheManager::ClearStats{};
}

PrecacheCoordinator::DiskCacheStats PrecacheCoordinator::getDiskCacheStats() const {
    DiskCacheStats out;
    if (!diskCache_) return out;
    const auto s = diskCache_->getStats();
    out.totalBytes = s.totalBytes;
    out.maxBytes = s.maxBytes;
    out.entries = static_cast<uint32_t>(s.entryCount);
    return out;
}

void PrecacheCoordinator::setGate(bool activeComplete) {
    const uint8_t activeFill = activeComplete ? 0 : 1;
    // Just the log line depends on a change; the manager is told at each call. The logged value
    // starts at 0, so a first call with a complete pipeline logs nothing.
    if (activeFill != gateLogged_) {
        gateLogged_ = activeFill;
        logInfo(kTag, "precache gate: activeFill=%d", activeFill);
    }
    manager_->setActiveFillInProgress(activeFill != 0);
}

void PrecacheCoordinator::chain(size_t currentIndex, const std::shared_ptr<PlayQueue>& queue) {
    manager_->chain(currentIndex, queueViewFor(queue));
}

void PrecacheCoordinator::stopAll() { manager_->stopAll(); }

std::shared_ptr<PrecacheManager::Queue> PrecacheCoordinator::queueViewFor(
    const std::shared_ptr<PlayQueue>& q) {
    if (!q) return nullptr;
    // The same view is reused as long as the queue is the same object, so repeated chain calls do
    // not look like a new queue. A different queue, or a view dropped by forgetQueue, makes a
    // fresh one.
    if (!queueView_ || queueViewSource_.lock() != q) {
        queueView_ = std::make_shared<QueueView>(q);
        queueViewSource_ = q;
    }
    return queueView_;
}

void PrecacheCoordinator::protectQueue(const std::shared_ptr<PlayQueue>& q, size_t ui) {
    if (!diskCache_ || !q) return;
    std::unordered_set<std::string> hashes;
    const size_t n = q->getTotalCount();
    // With 5 tracks and ui 4, index 4 is taken and 5 is skipped: the range does not wrap to the
    // first track, even under repeat.
    for (size_t i : {ui, ui + 1}) {
        if (i >= n) continue;
        auto item = q->getItem(i);
        if (!item || item->machineId.empty() || item->ratingKey.empty()) continue;
        // The item is resolved here because the suffix is part of the key: hashed without it, the
        // entry of another variant would be protected.
        const std::string key = cacheKeyOf(*item, item->resolveForOpen());
        hashes.insert(network::CacheManager::urlToHash(key));
    }
    // Handed over even when no track qualified, so the cache then gets an empty set.
    diskCache_->setQueueHashes(std::move(hashes));
}

std::shared_ptr<StreamingCacheSource> PrecacheCoordinator::adoptSource(const std::string& itemId,
                                                                       const std::string& variant) {
    return manager_->adoptSource(itemId, variant);
}

std::vector<PrecacheManager::CacheInfo> PrecacheCoordinator::upcomingCacheInfo() const {
    return manager_->getUpcomingCacheInfo();
}

void PrecacheCoordinator::appendActiveSourceHashes(std::vector<std::string>& out) const {
    for (const auto& a : manager_->getActiveSources()) {
        // The cache key names the entry when there is one, otherwise the url does; a source with
        // neither cannot be matched to an entry. Hashes are added to what the caller's list
        // already holds.
        if (a.cacheKey.empty() && a.url.empty()) continue;
        out.push_back(network::CacheManager::urlToHash(a.cacheKey.empty() ? a.url : a.cacheKey));
    }
}

}  // namespace player
