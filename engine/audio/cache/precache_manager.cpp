/*
 * Keeps a list of opened sources for coming queue items and fills their disk cache until a caller
 * adopts them. start compares the list with a window of the queue, drops what no longer belongs,
 * then opens unlisted items until one needs a download. That download's completion calls start
 * again with the same index, which carries the work along the window. Dropped sources have their
 * disk fill cut under mutex_ and are then handed to the reaper, while stopAll stops them on the
 * calling thread.
 */
#include "engine/audio/cache/precache_manager.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_set>

#include "engine/audio/cache/disk_cache_source.h"
#include "engine/audio/cache/memory_read_ahead_source.h"
#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/thread_reaper.h"

namespace player {

namespace {

constexpr const char* kTag = "PrecacheManager";

// Where a download's completion callback stands while start() sets it.
constexpr int kRegistering = 0;
constexpr int kRegistered = 1;
constexpr int kCompletedAtOnce = 2;

// rfind at position 0 can match only at the start, so this tests the prefix without searching the
// rest. It is case-sensitive.
bool isHttpUrl(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

void stopSource(const PrecacheManager::PrecachedSource& entry) {
    if (!entry.source) return;
    if (const auto& disk = entry.source->diskSource()) disk->stopFill();
    if (const auto& mem = entry.source->memorySource())
        mem->stopFillTask(ActiveMemoryCacheSource::kStopTimeoutMs);
}

}  // namespace

PrecacheManager::PrecacheManager(const Config& config, ThreadReaper& reaper, MakeSource makeSource,
                                 TrackCached onTrackCached)
    : config_(config),
      reaper_(reaper),
      makeSource_(std::move(makeSource)),
      onTrackCached_(std::move(onTrackCached)),
      liveness_(std::make_shared<Liveness>()) {}

// A completion run from a download's callback holds the gate while it calls onTrackCached_, so
// that function must not destroy the manager: the lock here would wait for its own thread.
PrecacheManager::~PrecacheManager() {
    std::lock_guard<std::mutex> lock(liveness_->gate);
    liveness_->alive = false;
}

// The closure holds the sources and touches nothing of the manager, so it may run after the
// manager is gone. Callers release mutex_ first.
void PrecacheManager::retire(std::vector<PrecachedSource> stopped) {
    if (stopped.empty()) return;
    auto list = std::make_shared<std::vector<PrecachedSource>>(std::move(stopped));
    reaper_.submit([list] {
        for (const auto& entry : *list) stopSource(entry);
    });
}

// mutex_ is held across the calls to the queue, makeSource_ and speedLimit, so none of them may
// call back into a method that takes it.
void PrecacheManager::start(uint64_t startIndex, const std::shared_ptr<Queue>& queue) {
    if (config_.cacheDirectory.empty() || !queue || config_.precacheCount == 0) return;
    // Either sign that the playing stream is still loading defers the work. With no
    // activePipelineCached function, the flag alone decides.
    bool defer = activeFillInProgress_.load();
    if (!defer) defer = config_.activePipelineCached ? !config_.activePipelineCached() : false;

    std::vector<PrecachedSource> stopped;
    std::string completedAtOnce;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        queue_ = queue;
        std::unordered_set<std::string> wanted;
        // The window ends early at the end of the queue: with startIndex 4, precacheCount 3 and 6
        // items, only items 4 and 5 are wanted.
        for (uint64_t i = 0; i < config_.precacheCount && startIndex + i < queue->getTotalCount();
             ++i) {
            std::string id = queue->getItemIdAt(startIndex + i);
            if (!id.empty()) wanted.insert(std::move(id));
        }
        std::vector<PrecachedSource> kept;
        for (auto& entry : sources_) {
            // When deferring, nothing is kept, not even items still in the window.
            if (!defer && wanted.count(entry.itemId)) {
                kept.push_back(std::move(entry));
            } else {
                stopped.push_back(std::move(entry));
            }
        }
        sources_ = std::move(kept);
        // Cut the dropped downloads now, before the loop below begins another; the rest of their
        // shutdown is left to retire.
        for (const auto& entry : stopped) {
            if (entry.source && entry.source->diskSource()) entry.source->diskSource()->stopFill();
        }
        if (defer) {
            lock.unlock();
            logInfo(kTag,
                    "Deferred: active pipeline not yet fully cached (stopped %zu precache fills)",
                    stopped.size());
        } else {
            for (uint64_t i = 0;
                 i < config_.precacheCount && startIndex + i < queue->getTotalCount(); ++i) {
                const uint64_t m = startIndex + i;
                auto item = queue->getItem(m);
                if (!item) continue;
                const std::string id = item->id();
                if (id.empty()) continue;
                const Resolved resolved = item->resolveForOpen();
                if (!isHttpUrl(resolved.url)) continue;
                const bool known =
                    std::any_of(sources_.begin(), sources_.end(),
                                [&](const PrecachedSource& e) { return e.itemId == id; });
                // A listed item is passed over, so a repeated start moves on: with items 4 and 5
                // in the window and 4 listed, 5 is opened.
                if (known) continue;
                auto source = makeSource_(*item, resolved, m);
                if (!source) continue;
                const char* suffix = "";
                if (config_.speedLimit) {
                    const int64_t cap = config_.speedLimit();
                    // A cap of zero or less leaves the source without a limit. It is set before
                    // open, which passes it on to the disk half.
                    if (cap >= 1) {
                        source->setMaxRecvSpeed(cap);
                        suffix = " (throttled)";
                    }
                }
                // An item that fails to open is not listed, so this pass tries the next one and a
                // later start may try it again.
                if (!source->open()) continue;
                // Listed before the check for a full cache, so a track already on disk can still
                // be adopted while the loop looks for one that needs downloading.
                sources_.push_back({id, source, resolved.variant});
                if (source->diskSource() && source->diskSource()->isFullyCached()) continue;
                source->startPrecaching();
                logInfo(kTag, "Pre-caching track %llu: %s%s", static_cast<unsigned long long>(m),
                        item->title().c_str(), suffix);
                // A download that completes before its callback is set runs the callback
                // at once, on this thread, under this lock (and, when this start was itself
                // called from a completion, under the liveness gate): it only marks the
                // registration, and the completion is taken up once the lock is let go.
                auto registration = std::make_shared<std::atomic<int>>(kRegistering);
                std::weak_ptr<Liveness> weak = liveness_;
                source->onReady([this, weak, id, startIndex, registration] {
                    int expected = kRegistering;
                    // Whichever exchange comes first wins. If the callback does, it leaves
                    // kCompletedAtOnce and start's own exchange fails, which sets completedAtOnce;
                    // if start does, the callback finds kRegistered and goes on to the gate.
                    if (registration->compare_exchange_strong(expected, kCompletedAtOnce)) return;
                    auto live = weak.lock();
                    if (!live) return;
                    std::lock_guard<std::mutex> gate(live->gate);
                    if (!live->alive) return;
                    onDownloadComplete(id, startIndex);
                });
                int expected = kRegistering;
                if (!registration->compare_exchange_strong(expected, kRegistered))
                    completedAtOnce = id;
                // One call begins at most one download.
                break;
            }
        }
    }
    retire(std::move(stopped));
    // Called without mutex_, because onDownloadComplete and the start inside it both lock it.
    if (!completedAtOnce.empty()) onDownloadComplete(completedAtOnce, startIndex);
}

void PrecacheManager::onDownloadComplete(const std::string& itemId, uint64_t startIndex) {
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue = queue_.lock();
    }
    // The next download is begun before onTrackCached_ is told of this one. After stopAll the
    // queue is gone, so nothing new starts, but the callback still runs.
    if (queue) start(startIndex, queue);
    if (onTrackCached_) onTrackCached_(itemId);
}

// Starts two places past the current item: index 3 of 6 items starts at 5, while index 3 of 5
// items does nothing.
void PrecacheManager::chain(uint64_t currentIndex, const std::shared_ptr<Queue>& queue) {
    if (queue && currentIndex + 2 < queue->getTotalCount()) start(currentIndex + 2, queue);
}

void PrecacheManager::setActiveFillInProgress(bool active) {
    // Only the change from false to true stops anything. Clearing the flag restarts nothing; that
    // takes another call to start.
    const bool previous = activeFillInProgress_.exchange(active);
    if (!active || previous) return;
    std::vector<PrecachedSource> stopped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped = std::move(sources_);
        sources_.clear();
        for (const auto& entry : stopped) {
            if (entry.source && entry.source->diskSource()) entry.source->diskSource()->stopFill();
        }
    }
    if (stopped.empty()) return;
    logInfo(kTag, "Active fill started — stopped %zu precache fill(s)", stopped.size());
    retire(std::move(stopped));
}

// The list is emptied under the lock but the sources are stopped outside it, so other callers are
// not held up meanwhile.
void PrecacheManager::stopAll() {
    std::vector<PrecachedSource> stopped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped = std::move(sources_);
        sources_.clear();
        queue_.reset();
    }
    for (const auto& entry : stopped) stopSource(entry);
}

std::shared_ptr<StreamingCacheSource> PrecacheManager::adoptSource(const std::string& itemId,
                                                                   const std::string& variant) {
    if (itemId.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        // The variant must match too, since the same track may have been opened as another stream.
        // A mismatch leaves the entry listed.
        if (it->itemId == itemId && it->variant == variant) {
            auto source = std::move(it->source);
            sources_.erase(it);
            return source;
        }
    }
    return nullptr;
}

std::vector<PrecacheManager::CacheInfo> PrecacheManager::getUpcomingCacheInfo() const {
    std::vector<CacheInfo> out;
    // The queue's own lock is taken while mutex_ is held, so code holding the queue's lock must
    // not call in here.
    std::lock_guard<std::mutex> lock(mutex_);
    auto queue = queue_.lock();
    if (!queue) return out;
    for (const auto& entry : sources_) {
        if (entry.itemId.empty()) continue;
        const int64_t index = queue->indexOfItem(entry.itemId);
        // A track no longer in the queue is left out, though its source stays listed until the
        // next start or stop.
        if (index < 0) continue;
        CacheInfo info;
        info.queueIndex = static_cast<uint64_t>(index);
        const auto& disk = entry.source ? entry.source->diskSource() : nullptr;
        info.cachedBytes = disk ? disk->cachedBytes() : 0;
        info.totalBytes = entry.source ? entry.source->size() : -1;
        info.fullyCached = disk ? disk->isFullyCached() : false;
        out.push_back(info);
    }
    return out;
}

std::vector<PrecacheManager::ActiveSource> PrecacheManager::getActiveSources() const {
    std::vector<ActiveSource> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : sources_) {
        if (entry.source) out.push_back({entry.source->url(), entry.source->cacheKey()});
    }
    return out;
}

size_t PrecacheManager::sourceCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_.size();
}

}  // namespace player
