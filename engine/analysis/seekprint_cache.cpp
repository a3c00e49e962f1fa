/*
 * Looks up a track's seekprint through ever costlier sources and puts what it finds into an
 * in-memory map. fetch answers a memory hit on the calling thread and otherwise hands a job to the
 * loop's worker pool, where lookup tries disk, stored analysis and network in turn and stops at
 * the first non-empty result. The map is touched only under memoryMutex_, which is not held while
 * a source is asked or a completion runs. Each pool job uses the cache object itself, so it
 * carries a ticket that the destructor waits for.
 */
#include "engine/analysis/seekprint_cache.h"

#include <nlohmann/json.hpp>

#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/state/app_state_cache.h"

namespace player {

namespace {

constexpr const char* kTag = "Seekprint";

// The entry's "seekprint" when it is a non-empty array of numbers; empty otherwise.
SeekprintCache::Seekprint seekprintOf(const nlohmann::json& entry) {
    // find is meant for objects, so another JSON type, such as an array, ends here as "no
    // seekprint".
    if (!entry.is_object()) return {};
    auto it = entry.find("seekprint");
    if (it == entry.end() || !it->is_array() || it->empty()) return {};
    SeekprintCache::Seekprint out;
    out.reserve(it->size());
    for (const auto& v : *it) {
        // One element that is not a number rejects the whole array: [0.1, null, 0.3] gives an
        // empty result rather than two points, since dropping a point would shift the later ones
        // along the track.
        if (!v.is_number()) return {};
        out.push_back(v.get<float>());
    }
    return out;
}

}  // namespace

// A null state turns the disk step off. A null loop leaves memory hits as the only ones fetch can
// answer.
SeekprintCache::SeekprintCache(AppStateCache* state, EventLoop* loop,
                               std::function<bool(const std::string&)> isServiceSource)
    : state_(state), loop_(loop), isServiceSource_(std::move(isServiceSource)) {}

// Pool jobs call lookup through a raw this pointer, so the members must outlive the last ticket.
SeekprintCache::~SeekprintCache() { inFlight_.wait(); }

// Keys of memory_ have the form source:rating, for example "a:7". The sets given to evict must
// hold keys of this form, not those of the disk cache.
std::string SeekprintCache::memKey(const std::string& sourceId, const std::string& ratingKey) {
    return sourceId + ":" + ratingKey;
}

void SeekprintCache::fetch(const std::string& sourceId, const std::string& ratingKey,
                           const std::string& streamId, Completion completion) {
    {
        std::unique_lock<std::mutex> lock(memoryMutex_);
        auto it = memory_.find(memKey(sourceId, ratingKey));
        if (it != memory_.end()) {
            // The copy is needed because another thread may replace or evict the entry as soon as
            // the lock is released.
            Seekprint copy = it->second;
            lock.unlock();
            if (completion) completion(copy);
            return;
        }
    }
    // Without a pool there is nowhere to run the slower steps, so the caller gets an empty
    // seekprint at once.
    if (!loop_) {
        if (completion) completion({});
        return;
    }
    // The ticket goes last, after everything the lookup functions hold.
    struct Lookup {
        // Members are destroyed in reverse order, so the ticket declared first goes last. Moving
        // it down would let the destructor return while the completion or the fetcher copies are
        // still being destroyed.
        std::shared_ptr<InFlight::Ticket> ticket;
        std::string sourceId, ratingKey, streamId;
        Completion completion;
        decltype(levelsFetcher) fetcher;
        decltype(analysisLookup) analysis;
    };
    auto job =
        std::make_shared<Lookup>(Lookup{inFlight_.enter(), sourceId, ratingKey, streamId,
                                        std::move(completion), levelsFetcher, analysisLookup});
    loop_->queueWork(
        [this, job]() mutable {
            lookup(job->sourceId, job->ratingKey, job->streamId, job->completion, job->fetcher,
                   job->analysis);
            // Gives up the lambda's share of the job here, so that the ticket does not wait for
            // the pool to destroy the lambda itself.
            job.reset();
        },
        nullptr, "seekprint");
}

// Runs on a pool thread. Each path ends in exactly one call of finish, with an empty seekprint
// when no source had one. Empty results are not stored, so a later fetch of the same track goes
// through the sources again.
void SeekprintCache::lookup(const std::string& sourceId, const std::string& ratingKey,
                            const std::string& streamId, const Completion& completion,
                            const decltype(levelsFetcher)& fetcher,
                            const decltype(analysisLookup)& analysis) {
    // Two keys for one track: this one names the disk entry and the stored analysis, the other the
    // entry in memory_.
    const std::string key = AppStateCache::makeCacheKey(sourceId, ratingKey);
    const std::string mem = memKey(sourceId, ratingKey);
    auto finish = [&](const Seekprint& s) {
        if (completion) completion(s);
    };
    HashDirCache* disk = state_ ? state_->loudnessCache() : nullptr;
    if (disk) {
        nlohmann::json entry;
        if (disk->loadJson(key, entry)) {
            Seekprint s = seekprintOf(entry);
            if (!s.empty()) {
                logInfo(kTag, "disk hit for key=%s (%d samples)", ratingKey.c_str(),
                        static_cast<int>(s.size()));
                // Stored before the completion runs, so that whoever the completion notifies can
                // already find the seekprint with getIfCached.
                store(mem, s);
                finish(s);
                return;
            }
        }
    }
    if (analysis) {
        Seekprint s = analysis(key);
        if (!s.empty()) {
            logInfo(kTag, "analysis hit for key=%s (%d samples)", ratingKey.c_str(),
                    static_cast<int>(s.size()));
            store(mem, s);
            finish(s);
            return;
        }
    }
    // The network step needs both a fetcher and a stream id. The sources above need neither, which
    // is why this test comes only now.
    if (!fetcher || streamId.empty()) {
        logWarn(kTag, "skip network: fetcher=%d streamId=%s", fetcher ? 1 : 0, streamId.c_str());
        finish({});
        return;
    }
    if (isServiceSource_ && isServiceSource_(sourceId)) {
        logInfo(kTag, "skip network: source %s is a service (stream %s)", sourceId.c_str(),
                streamId.c_str());
        finish({});
        return;
    }
    logInfo(kTag, "network fetch: source=%s streamId=%s", sourceId.c_str(), streamId.c_str());
    Seekprint s = fetcher(sourceId, streamId);
    if (s.empty()) {
        logWarn(kTag, "getLevels returned empty for streamId=%s", streamId.c_str());
        finish({});
        return;
    }
    logInfo(kTag, "network success: %d samples, saving to disk", static_cast<int>(s.size()));
    if (disk) {
        nlohmann::json levels = nlohmann::json::array();
        for (float v : s) levels.push_back(static_cast<double>(v));
        // Writes the shape seekprintOf reads back, an object with a "seekprint" array, so the next
        // lookup of this key can end at the disk step.
        disk->saveJson(key, nlohmann::json{{"seekprint", std::move(levels)}});
    }
    store(mem, s);
    finish(s);
}

void SeekprintCache::store(const std::string& key, const Seekprint& seekprint) {
    std::lock_guard<std::mutex> lock(memoryMutex_);
    memory_[key] = seekprint;
}

void SeekprintCache::prefetch(const std::vector<TrackRef>& tracks) {
    for (const auto& [source, rating, stream] : tracks) fetch(source, rating, stream, nullptr);
}

SeekprintCache::Seekprint SeekprintCache::getIfCached(const std::string& sourceId,
                                                      const std::string& ratingKey) const {
    std::lock_guard<std::mutex> lock(memoryMutex_);
    auto it = memory_.find(memKey(sourceId, ratingKey));
    return it == memory_.end() ? Seekprint{} : it->second;
}

bool SeekprintCache::isCached(const std::string& sourceId, const std::string& ratingKey) const {
    std::lock_guard<std::mutex> lock(memoryMutex_);
    return memory_.count(memKey(sourceId, ratingKey)) > 0;
}

// An empty seekprint is ignored rather than stored, so it neither erases a good entry nor makes
// isCached true for a track without levels.
void SeekprintCache::put(const std::string& sourceId, const std::string& ratingKey,
                         Seekprint seekprint) {
    if (seekprint.empty()) return;
    std::lock_guard<std::mutex> lock(memoryMutex_);
    memory_[memKey(sourceId, ratingKey)] = std::move(seekprint);
}

// Drops the entries whose memKey is not in keep; an empty set clears the memory. The disk entries
// stay, so an evicted track can be found there again.
void SeekprintCache::evict(const std::unordered_set<std::string>& keep) {
    std::lock_guard<std::mutex> lock(memoryMutex_);
    // erase returns the iterator after the removed entry, so the loop header must not advance it
    // as well.
    for (auto it = memory_.begin(); it != memory_.end();)
        it = keep.count(it->first) ? std::next(it) : memory_.erase(it);
}

}  // namespace player
