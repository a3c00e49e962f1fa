/*
 * Keeps level data ready for the current queue item and the next few, and copies out the current
 * one as heights. updateSeekprintWindow creates the cache when there is none, evicts what left the
 * window and prefetches what is still lacking. getSeekprint starts no fetch: it reads what is
 * cached and answers 0 until something is there. seekprintMutex_ guards the cache pointer and the
 * stopped flag. A cache is let go outside that lock, because its destruction waits for fetches and
 * would hold up every reader meanwhile.
 */
#include <unordered_set>

#include "engine/analysis/loudness_analyzer.h"
#include "engine/analysis/seekprint_cache.h"
#include "engine/analysis/track_analyzer.h"
#include "engine/foundation/logger.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue_item.h"
#include "engine/session/brisken_session.h"
#include "engine/state/app_state_cache.h"

namespace player {

namespace {
constexpr const char* kSeekTag = "Seekprint";
constexpr size_t kSeekprintWindow = 6;  // the current track and the five after it
}  // namespace

void BriskenSession::makeSeekprintCache() {
    AppStateCache* cache = engine_ ? engine_->appStateCache() : nullptr;
    if (!cache) return;
    PlexDeviceManager* devices = engine_->deviceManager();
    auto fresh = std::make_unique<SeekprintCache>(
        cache, config_.loop,
        [devices](const std::string& id) { return devices && devices->isService(id); });
    std::unique_ptr<SeekprintCache> old;
    {
        std::lock_guard<std::mutex> lock(seekprintMutex_);
        // Checked under the same lock as the swap, so a cache built while stopSeekprints ran is
        // not installed after it. The lock is declared after `fresh` and so is released before the
        // unused cache is destroyed.
        if (seekprintsStopped_) return;
        old = std::exchange(seekprintCache_, std::move(fresh));
    }
    old.reset();  // waits for its running fetches, outside the lock
    // Takes seekprintMutex_ itself, so it can only be called once the block above has released it.
    wireSeekprintCache();
}

void BriskenSession::stopSeekprints() {
    std::unique_ptr<SeekprintCache> cache;
    {
        std::lock_guard<std::mutex> lock(seekprintMutex_);
        // The flag and the move share one lock: a concurrent makeSeekprintCache has either
        // installed its cache, which is taken here, or sees the flag and drops it.
        seekprintsStopped_ = true;
        cache = std::move(seekprintCache_);
    }
    // Waits for its running fetches here, outside the lock.
}

void BriskenSession::wireSeekprintCache() {
    std::lock_guard<std::mutex> lock(seekprintMutex_);
    if (!seekprintCache_) return;
    // The callbacks capture plain pointers as they are now, not the session. A trackAnalyzer_
    // replaced later is not picked up until this runs again. A missing engine, browser or analyzer
    // yields an empty list.
    SessionEngine* engine = engine_;
    seekprintCache_->levelsFetcher = [engine](const std::string& machineId,
                                              const std::string& stream) {
        auto browser = engine ? engine->browserForServer(machineId) : nullptr;
        return browser ? browser->getLevels(stream) : std::vector<float>{};
    };
    TrackAnalyzer* analyzer = trackAnalyzer_.get();
    seekprintCache_->analysisLookup = [analyzer](const std::string& key) {
        return analyzer ? analyzer->getSeekprint(key) : std::vector<float>{};
    };
}

void BriskenSession::updateSeekprintWindow(size_t queueIndex) {
    auto queue = currentQueue();
    if (!queue) return;
    bool missing = false;
    {
        std::lock_guard<std::mutex> lock(seekprintMutex_);
        // Only looked up here and the lock released again, since makeSeekprintCache below needs
        // it.
        missing = !seekprintCache_;
    }
    if (missing) {
        auto item = queue->getItem(queueIndex);
        const auto* p = dynamic_cast<const PlexPlayQueueItem*>(item.get());
        if (p && !p->machineIdentifier.empty() && engine_ && engine_->appStateCache()) {
            makeSeekprintCache();
            logInfo(kSeekTag, "Created seekprint cache for server %s (from track change)",
                    p->machineIdentifier.c_str());
        }
    }
    std::lock_guard<std::mutex> lock(seekprintMutex_);
    // Looked at afresh: the item may not have qualified for a cache, or creation may have been
    // refused after a stop.
    if (!seekprintCache_) return;
    std::unordered_set<std::string> keep;
    std::vector<SeekprintCache::TrackRef> prefetch;
    // The end is exclusive and capped by the queue: index 4 of 20 covers items 4 to 9, index 8 of
    // 10 covers only 8 and 9.
    const size_t end = std::min(queue->getTotalCount(), queueIndex + kSeekprintWindow);
    for (size_t i = queueIndex; i < end; ++i) {
        auto item = queue->getItem(i);
        const auto* p = dynamic_cast<const PlexPlayQueueItem*>(item.get());
        if (!p) continue;
        keep.insert(SeekprintCache::memKey(p->machineIdentifier, p->ratingKey));
        // Every Plex item in the window is kept, but only one with a stream id that is not cached
        // yet is fetched.
        if (!p->streamId.empty() && !seekprintCache_->isCached(p->machineIdentifier, p->ratingKey))
            prefetch.emplace_back(p->machineIdentifier, p->ratingKey, p->streamId);
    }
    seekprintCache_->evict(keep);
    if (!prefetch.empty()) {
        logInfo(kSeekTag, "prefetch %d seekprints (index %d)", static_cast<int>(prefetch.size()),
                static_cast<int>(queueIndex));
        seekprintCache_->prefetch(prefetch);
    }
}

// getSeekprint may be polled, so a repeated reason is logged once. Each miss also re-arms the hit
// line, which then appears again when data returns. It takes no lock, as some callers already hold
// seekprintMutex_.
void BriskenSession::logSeekprintMiss(const char* reason) {
    seekprintHitLogged_ = false;
    if (lastSeekprintMiss_ != reason) {
        lastSeekprintMiss_ = reason;
        logWarn(kSeekTag, "getSeekprint: %s", reason);
    }
}

int BriskenSession::getSeekprint(float* out, int capacity) {
    if (!out || capacity <= 0) return 0;
    auto queue = currentQueue();
    if (!queue) {
        logSeekprintMiss("no queue");
        return 0;
    }
    std::vector<float> levels;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(seekprintMutex_);
        if (!seekprintCache_) {
            logSeekprintMiss("no cache");
            return 0;
        }
        auto item = queue->getCurrentItem();
        if (!item) {
            logSeekprintMiss("no current item");
            return 0;
        }
        const auto* p = dynamic_cast<const PlexPlayQueueItem*>(item.get());
        if (!p) {
            logSeekprintMiss("not plex item");
            return 0;
        }
        key = p->ratingKey;
        // The levels are taken out under the lock, so the processing below runs without it and
        // does not depend on the cache staying alive.
        levels = seekprintCache_->getIfCached(p->machineIdentifier, p->ratingKey);
    }
    if (levels.empty()) {
        logSeekprintMiss("not cached yet");
        return 0;
    }
    const auto heights = LoudnessAnalyzer::processSeekprintData(levels);
    // A short buffer gets the first values, not a rescaled curve: 256 heights with a capacity of
    // 100 copy the first 100 and return 100.
    const int n = std::min(capacity, static_cast<int>(heights.size()));
    std::copy(heights.begin(), heights.begin() + n, out);
    if (!seekprintHitLogged_) {
        seekprintHitLogged_ = true;
        logInfo(kSeekTag, "getSeekprint: returning %d samples for key=%s", n, key.c_str());
    }
    return n;
}

}  // namespace player
