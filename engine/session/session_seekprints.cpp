/*
 * Keeps one replaceable cache of loudness levels and answers from it for the poll thread, the
 * companion and the track-change path. renew builds a cache and wire gives it its two sources, a
 * server's levels and the analyzer's results; updateWindow then steers what it holds as the queue
 * moves, and forPlaying turns cached levels into heights for the caller's buffer. Until renew or
 * updateWindow has made a cache, and again after stop, reads come back empty and writes are
 * dropped.
 */
#include "engine/session/session_seekprints.h"

#include <algorithm>
#include <unordered_set>

#include "engine/analysis/loudness_analyzer.h"
#include "engine/analysis/seekprint_cache.h"
#include "engine/analysis/track_analyzer.h"
#include "engine/foundation/logger.h"
#include "engine/playback/queue/play_queue.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue_item.h"
#include "engine/session/session_engine.h"
#include "engine/state/app_state_cache.h"

namespace player {

namespace {
constexpr const char* kSeekTag = "Seekprint";
constexpr size_t kSeekprintWindow = 6;  // the current track and the five after it
}  // namespace

SessionSeekprints::SessionSeekprints(SessionEngine* engine, EventLoop* loop, AnalyzerFn analyzer)
    : engine_(engine), loop_(loop), analyzer_(std::move(analyzer)) {}

// Defined here because destroying the unique_ptr needs the complete SeekprintCache, which the
// header only forward-declares.
SessionSeekprints::~SessionSeekprints() = default;

std::vector<float> SessionSeekprints::cached(const std::string& server, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return cache_ ? cache_->getIfCached(server, key) : std::vector<float>{};
}

void SessionSeekprints::put(const std::string& server, const std::string& key,
                            const std::vector<float>& levels) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cache_) cache_->put(server, key, levels);
}

void SessionSeekprints::fetch(const std::string& server, const std::string& key,
                              const std::string& streamId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cache_) cache_->fetch(server, key, streamId, nullptr);
}

void SessionSeekprints::renew() {
    AppStateCache* cache = engine_ ? engine_->appStateCache() : nullptr;
    if (!cache) return;
    PlexDeviceManager* devices = engine_->deviceManager();
    // The callback keeps the raw device manager pointer, so the manager has to outlive this cache.
    auto fresh = std::make_unique<SeekprintCache>(cache, loop_, [devices](const std::string& id) {
        return devices && devices->isService(id);
    });
    std::unique_ptr<SeekprintCache> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested under the lock stop takes, so a renew racing with stop cannot install a cache
        // after it; the unused one is destroyed on return, once the lock is released.
        if (stopped_) return;
        old = std::exchange(cache_, std::move(fresh));
    }
    old.reset();  // waits for its running fetches, outside the lock
    // wire locks mutex_ itself, so it has to come after the block above.
    wire();
}

void SessionSeekprints::stop() {
    std::unique_ptr<SeekprintCache> cache;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        cache = std::move(cache_);
    }
    // Waits for its running fetches here, outside the lock.
}

void SessionSeekprints::wire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cache_) return;
    SessionEngine* engine = engine_;
    // Captures the engine rather than this, so a running lookup never needs mutex_. A server
    // without a client yields empty levels.
    cache_->levelsFetcher = [engine](const std::string& machineId, const std::string& stream) {
        auto browser = engine ? engine->browserForServer(machineId) : nullptr;
        return browser ? browser->getLevels(stream) : std::vector<float>{};
    };
    // Asked once per cache and with mutex_ held: the getter must not call back into this class,
    // and a different analyzer is picked up only by the next renew.
    TrackAnalyzer* analyzer = analyzer_ ? analyzer_() : nullptr;
    cache_->analysisLookup = [analyzer](const std::string& key) {
        return analyzer ? analyzer->getSeekprint(key) : std::vector<float>{};
    };
}

void SessionSeekprints::updateWindow(const std::shared_ptr<PlayQueue>& queue, size_t queueIndex) {
    if (!queue) return;
    bool missing = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock is let go again because renew takes it too; cache_ is therefore tested afresh
        // under the second lock below.
        missing = !cache_;
    }
    if (missing) {
        auto item = queue->getItem(queueIndex);
        const auto* p = dynamic_cast<const PlexPlayQueueItem*>(item.get());
        if (p && !p->machineIdentifier.empty() && engine_ && engine_->appStateCache()) {
            renew();
            logInfo(kSeekTag, "Created seekprint cache for server %s (from track change)",
                    p->machineIdentifier.c_str());
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cache_) return;
    std::unordered_set<std::string> keep;
    std::vector<SeekprintCache::TrackRef> prefetch;
    // Cut off at the queue's end: with 10 tracks and index 7 the window is 7 to 9.
    const size_t end = std::min(queue->getTotalCount(), queueIndex + kSeekprintWindow);
    for (size_t i = queueIndex; i < end; ++i) {
        auto item = queue->getItem(i);
        const auto* p = dynamic_cast<const PlexPlayQueueItem*>(item.get());
        if (!p) continue;
        // A track without a stream id cannot be prefetched, but it still goes into the set handed
        // to evict.
        keep.insert(SeekprintCache::memKey(p->machineIdentifier, p->ratingKey));
        if (!p->streamId.empty() && !cache_->isCached(p->machineIdentifier, p->ratingKey))
            prefetch.emplace_back(p->machineIdentifier, p->ratingKey, p->streamId);
    }
    cache_->evict(keep);
    if (!prefetch.empty()) {
        logInfo(kSeekTag, "prefetch %d seekprints (index %d)", static_cast<int>(prefetch.size()),
                static_cast<int>(queueIndex));
        cache_->prefetch(prefetch);
    }
}

void SessionSeekprints::logMiss(const char* reason) {
    hitLogged_ = false;
    // Compares the text, so repeated polls with one reason log once. A hit leaves lastMiss_ alone:
    // the same miss after a hit stays silent, while the next hit is logged again.
    if (lastMiss_ != reason) {
        lastMiss_ = reason;
        // Asked by every poll; no seekprint before the track's levels arrive is routine.
        logDebug(kSeekTag, "getSeekprint: %s", reason);
    }
}

int SessionSeekprints::forPlaying(const std::shared_ptr<PlayQueue>& queue, float* out,
                                  int capacity) {
    if (!out || capacity <= 0) return 0;
    if (!queue) {
        logMiss("no queue");
        return 0;
    }
    std::vector<float> levels;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!cache_) {
            logMiss("no cache");
            return 0;
        }
        auto item = queue->getCurrentItem();
        if (!item) {
            logMiss("no current item");
            return 0;
        }
        const auto* p = dynamic_cast<const PlexPlayQueueItem*>(item.get());
        if (!p) {
            logMiss("not plex item");
            return 0;
        }
        key = p->ratingKey;
        // Copied under the lock, so the processing below can run without it even if the cache is
        // replaced meanwhile.
        levels = cache_->getIfCached(p->machineIdentifier, p->ratingKey);
    }
    if (levels.empty()) {
        logMiss("not cached yet");
        return 0;
    }
    const auto heights = LoudnessAnalyzer::processSeekprintData(levels);
    // A small buffer gets the beginning of the outline, not a rescaled one: 256 heights with room
    // for 100 give the first 100.
    const int n = std::min(capacity, static_cast<int>(heights.size()));
    std::copy(heights.begin(), heights.begin() + n, out);
    if (!hitLogged_) {
        hitLogged_ = true;
        logInfo(kSeekTag, "getSeekprint: returning %d samples for key=%s", n, key.c_str());
    }
    return n;
}

}  // namespace player
