#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/analysis/in_flight.h"

namespace player {

class AppStateCache;
class EventLoop;

// Finds a track's seekprint (the levels the seek bar draws) as cheaply as it can and keeps
// it in memory: memory first, then the loudness cache on disk, then the track analyzer's
// stored analysis, last the server's levels of the track's audio stream, which are then
// saved to disk. Every lookup but the memory check runs as "seekprint" work on the event
// loop's worker pool. Seekprints are kept in their producer's scale; empty means none.
//
// Threads: fetch, prefetch, getIfCached, isCached, put and evict may be called from any
// thread (the engine loop, the app's poll through the session). A completion runs on a
// pool thread, or on the calling thread for a memory hit, and must not call this cache.
// The memory has its own lock; the lookups in flight are counted under another, and
// destruction waits until none is left, so the owner destroys the cache while the loop's
// pool still runs and before what the lookup functions use. levelsFetcher and
// analysisLookup are set by the owner right after construction; each lookup copies them.
class SeekprintCache {
public:
    using Seekprint = std::vector<float>;
    using Completion = std::function<void(const Seekprint&)>;
    // (source id, rating key, stream id)
    using TrackRef = std::tuple<std::string, std::string, std::string>;

    SeekprintCache(AppStateCache* state, EventLoop* loop,
                   std::function<bool(const std::string&)> isServiceSource);
    ~SeekprintCache();
    SeekprintCache(const SeekprintCache&) = delete;
    SeekprintCache& operator=(const SeekprintCache&) = delete;

    static std::string memKey(const std::string& sourceId, const std::string& ratingKey);

    void fetch(const std::string& sourceId, const std::string& ratingKey,
               const std::string& streamId, Completion completion);
    void prefetch(const std::vector<TrackRef>& tracks);
    Seekprint getIfCached(const std::string& sourceId, const std::string& ratingKey) const;
    bool isCached(const std::string& sourceId, const std::string& ratingKey) const;
    void put(const std::string& sourceId, const std::string& ratingKey, Seekprint seekprint);
    void evict(const std::unordered_set<std::string>& keep);

    // (source id, stream id) -> the server's levels, empty when none.
    std::function<Seekprint(const std::string&, const std::string&)> levelsFetcher;
    // analysis key -> the seekprint of the stored analysis, empty when none.
    std::function<Seekprint(const std::string&)> analysisLookup;

private:
    void lookup(const std::string& sourceId, const std::string& ratingKey,
                const std::string& streamId, const Completion& completion,
                const decltype(levelsFetcher)& fetcher, const decltype(analysisLookup)& analysis);
    void store(const std::string& key, const Seekprint& seekprint);

    std::unordered_map<std::string, Seekprint> memory_;
    AppStateCache* state_;
    EventLoop* loop_;
    std::function<bool(const std::string&)> isServiceSource_;
    mutable std::mutex memoryMutex_;
    InFlight inFlight_;
};

}  // namespace player
