/*
 * Runs loudness analyses for queue entries, saves the results and merges them into the entries
 * beside what the server gave. scanQueue first tries the stored record and otherwise submits a
 * job, which waits in queue_ for the own thread or goes straight to the loop's pool. Both ways
 * meet in processJob, which analyses, saves and then hands the result to deliver. queueMutex_
 * guards queue_, pending_, running_ and stop_: pending_ keeps a track from being analysed twice at
 * once, and running_ holds the flags through which started jobs are cancelled. A job's cancel flag
 * also serves as its identity when it gives its key back.
 */
#include "engine/analysis/track_analyzer.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/analysis/analysis_record.h"
#include "engine/audio/cache/cache_manager.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/playback/queue/play_queue.h"
#include "engine/state/app_state_cache.h"

namespace player {

namespace {

constexpr const char* kTag = "TrackAnalyzer";

// The entry's loudness: a measured value only; the minus infinity of silence (or of audio
// too short to measure) leaves "none", which the gain rule reads as no levelling.
void setLoudness(PlayQueueItem& item, float lufs) {
    // Zero stands for "no loudness" in the tests below, so -9.3 is kept as it is while minus
    // infinity or NaN becomes 0.
    item.loudnessLufs = std::isfinite(lufs) ? lufs : 0.0f;
}

}  // namespace

// loop_ stays null here, and that is what selects the queue and the worker thread in the other
// methods. With post left empty, results are applied on that thread.
TrackAnalyzer::TrackAnalyzer(AppStateCache* cache) : cache_(cache) {
    platform::ThreadConfig config;
    config.name = "analyzer";
    config.priority = -1;  // utility: below the audio and the loop
    worker_.start([this] { workerLoop(); }, config);
}

// worker_ is not started in this mode. The default post captures the loop pointer, not this, and
// the owner may replace it.
TrackAnalyzer::TrackAnalyzer(AppStateCache* cache, EventLoop* loop) : cache_(cache), loop_(loop) {
    if (loop_) post = [loop](std::function<void()> task) { loop->post(std::move(task)); };
}

// The order matters. Flags and stop_ are set first, so that running analyses end early and no new
// job is accepted; then the thread and the pool jobs are waited for, as they use the members. Only
// then is alive cleared, under the lock that a posted update holds while it runs.
TrackAnalyzer::~TrackAnalyzer() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        cancelRunningLocked();
        for (auto& job : queue_) job.cancel->store(true);
        stop_ = true;
    }
    queueCondition_.notify_all();
    worker_.join();
    inFlight_.wait();
    std::lock_guard<std::mutex> lock(life_->mutex);
    life_->alive = false;
}

// The caller holds queueMutex_. A new flag is made for each claim, so two jobs for the same key
// can be told apart by pointer.
TrackAnalyzer::CancelFlag TrackAnalyzer::claimLocked(const std::string& key) {
    if (pending_.count(key)) return nullptr;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    pending_.emplace(key, cancel);
    return cancel;
}

// Example: job A holds key k, reprioritize clears pending_ and claims k for job B, then A ends.
// A's flag leaves running_, but k maps to B's flag, so the key stays claimed.
void TrackAnalyzer::releaseKey(const std::string& key, const CancelFlag& cancel) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    running_.erase(cancel);
    // A cancelled job's key may meanwhile belong to a newer job of the same track.
    auto it = pending_.find(key);
    if (it != pending_.end() && it->second == cancel) pending_.erase(it);
}

// Only raises the flags; the caller holds queueMutex_. The entries stay in running_ until each job
// has noticed its flag and called releaseKey.
void TrackAnalyzer::cancelRunningLocked() {
    for (const auto& flag : running_) flag->store(true);
}

size_t TrackAnalyzer::pendingCount() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Cancelled jobs that are still winding down count too. In loop mode queue_ stays empty and
    // running_ gives the whole number.
    return queue_.size() + running_.size();
}

// With a stored record the callback runs at once on the calling thread and the item is left
// untouched. A request whose key is already pending is dropped together with its callback.
void TrackAnalyzer::submitIfNeeded(std::shared_ptr<PlayQueueItem> item, const std::string& key,
                                   const std::string& path, Callback callback) {
    if (key.empty() || path.empty()) return;
    AnalysisResult record;
    if (loadAnalysisFromCache(cache_, key, record)) {
        logInfo(kTag, "Already cached: %s", key.c_str());
        if (callback) callback(record);
        return;
    }
    Job job{AnalysisJob{key, path, std::move(item), std::move(callback)}, nullptr};
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (stop_) return;
        job.cancel = claimLocked(key);
        if (!job.cancel) return;
        if (!loop_) {
            queue_.push_back(std::move(job));
        } else {
            // Registered under the same lock as the claim, before the pool sees the job, so a
            // cancelAll in between still reaches its flag.
            running_.insert(job.cancel);
        }
    }
    if (loop_) {
        // Must run without queueMutex_: if the job is dropped unrun, the destructor of Running
        // calls releaseKey, which takes that mutex.
        submitToLoop(std::move(job));
    } else {
        queueCondition_.notify_one();
    }
}

void TrackAnalyzer::submitToLoop(Job job) {
    // What one pool job holds. Given up after the job, or when the pool drops the job
    // unrun: the key goes back to the pending set, and the ticket, last, lets destruction on.
    struct Running {
        Running(std::shared_ptr<InFlight::Ticket> t, TrackAnalyzer* o, Job j)
            : ticket(std::move(t)), owner(o), job(std::move(j)) {}
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        // Declared first and therefore destroyed last, after the job and the item it holds.
        std::shared_ptr<InFlight::Ticket> ticket;
        TrackAnalyzer* owner;
        Job job;
        ~Running() {
            // Needs the key and the flag, so it has to come before the request is cleared.
            owner->releaseKey(job.request.key, job.cancel);
            // The callback may hold what its owner frees once the analyzer is gone.
            job.request = AnalysisJob{};
        }
    };
    // Held through a shared pointer because Running cannot be copied, while the lambda that
    // captures it may have to be.
    auto running = std::make_shared<Running>(inFlight_.enter(), this, std::move(job));
    loop_->queueWork(
        [running]() mutable {
            running->owner->processJob(running->job);
            // Ends this reference as soon as the job is done instead of when the pool destroys the
            // lambda.
            running.reset();
        },
        nullptr, "track-analyze");
}

// For jobs A, B, A without records the result is A then B: the second A finds its key claimed and
// is skipped. Jobs with a record are answered on the calling thread and do not enter the queue.
void TrackAnalyzer::reprioritize(std::vector<AnalysisJob> jobs) {
    // Records are read before the lock is taken; their callbacks run after it is released.
    std::vector<std::pair<Callback, AnalysisResult>> cached;
    std::vector<AnalysisJob> uncached;
    for (auto& job : jobs) {
        if (job.key.empty() || job.path.empty()) continue;
        AnalysisResult record;
        if (loadAnalysisFromCache(cache_, job.key, record)) {
            if (job.callback) cached.emplace_back(std::move(job.callback), std::move(record));
        } else {
            uncached.push_back(std::move(job));
        }
    }
    std::vector<Job> toLoop;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        cancelRunningLocked();
        for (auto& job : queue_) job.cancel->store(true);
        queue_.clear();
        // Without this, a key held by a job just cancelled would be refused below, and the track
        // would get no new analysis.
        pending_.clear();
        if (!stop_) {
            for (auto& request : uncached) {
                CancelFlag cancel = claimLocked(request.key);
                if (!cancel) continue;
                Job job{std::move(request), std::move(cancel)};
                if (loop_) {
                    // The pool has no queue to leave a job in: it runs now, in this order.
                    running_.insert(job.cancel);
                    toLoop.push_back(std::move(job));
                } else {
                    queue_.push_back(std::move(job));
                }
            }
        }
    }
    queueCondition_.notify_one();
    for (auto& job : toLoop) submitToLoop(std::move(job));
    // Run last and unlocked, so a callback may itself submit jobs.
    for (auto& [callback, record] : cached) callback(record);
}

// The keys are freed at once, so a track can be submitted again while its cancelled analysis is
// still winding down. Callbacks of the dropped queue entries are not called.
void TrackAnalyzer::cancelAll() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        cancelRunningLocked();
        for (auto& job : queue_) job.cancel->store(true);
        queue_.clear();
        pending_.clear();
    }
    queueCondition_.notify_one();
}

void TrackAnalyzer::workerLoop() {
    logInfo(kTag, "Worker thread started (low priority)");
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            // The predicate is tested again after each wake-up, so a spurious one, or one after
            // the queue was cleared, just goes back to waiting.
            queueCondition_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Tested before the queue, so jobs still queued at shutdown are left unrun.
            if (stop_) break;
            job = std::move(queue_.front());
            queue_.erase(queue_.begin());
            // Done under the lock that took the job out of the queue, so cancelAll and
            // pendingCount see it in one place or the other.
            running_.insert(job.cancel);
        }
        processJob(job);
        releaseKey(job.request.key, job.cancel);
    }
    logInfo(kTag, "Worker thread stopped");
}

void TrackAnalyzer::processJob(const Job& job) {
    const AnalysisJob& request = job.request;
    AnalysisResult record;
    // Looked up again because a record may have been written since the job was submitted. It then
    // goes to the callback alone.
    if (loadAnalysisFromCache(cache_, request.key, record)) {
        deliver(nullptr, record, request.callback, false);
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    logInfo(kTag, "Analyzing: %s", request.path.c_str());
    AnalysisResult result = analyzer_.analyzeFile(request.path, *job.cancel);
    const int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count());
    // Nothing is saved or reported for an invalid result. The key is released afterwards, so a
    // later scan can submit the track again.
    if (!result.valid) {
        logInfo(kTag, "Cancelled or failed after %d ms", elapsed);
        return;
    }
    logInfo(kTag, "Done in %d ms: LUFS=%.1f peak=%.1f seekprint=%d ramps=%d/%d", elapsed,
            result.lufs, result.peak, static_cast<int>(result.seekprint.size()),
            static_cast<int>(result.startRamp.size()), static_cast<int>(result.endRamp.size()));
    // Saved before delivery, so that a callback asking getSeekprint for this key can find the
    // record.
    if (cache_ && cache_->loudnessCache())
        cache_->loudnessCache()->saveJson(request.key, analysisRecordJson(result));
    deliver(request.item, result, request.callback, true);
}

// The closure owns copies of the result and the callback and shares the item, because it may run
// long after processJob has returned and its job is gone.
void TrackAnalyzer::deliver(std::shared_ptr<PlayQueueItem> item, const AnalysisResult& result,
                            Callback callback, bool updateItem) {
    auto apply = [item = std::move(item), result, callback = std::move(callback), updateItem] {
        if (updateItem && item) {
            // The server's loudness and ramps are kept where it gave them: the analysis of
            // such a track is for its true peak, which the server does not know.
            const bool serverCovered = !item->startRamp.empty() && !item->endRamp.empty() &&
                                       (item->hasServiceGain || item->loudnessLufs != 0.0f);
            // Example: an entry with loudness -9 and no ramps keeps -9 here and takes the measured
            // ramps below, since serverCovered is false. With loudness 0 and no service gain it
            // takes the measured loudness too.
            if (!item->hasServiceGain && item->loudnessLufs == 0.0f)
                setLoudness(*item, result.lufs);
            item->truePeak = result.peak;
            item->truePeakMeasured = true;
            if (!serverCovered) {
                item->startRamp = result.startRamp;
                item->endRamp = result.endRamp;
            }
        }
        // Comes after the update, so the callback sees the entry with its new values.
        if (callback) callback(result);
    };
    if (!post) {
        apply();
        return;
    }
    // Life is shared with the closure, so its mutex still exists if the task runs after the
    // analyzer is gone. The callback runs under this non-recursive mutex, so it must not destroy
    // the analyzer, whose destructor locks the same one.
    post([life = life_, apply = std::move(apply)] {
        std::lock_guard<std::mutex> lock(life->mutex);
        if (life->alive) apply();
    });
}

// Changes the item directly on the calling thread, without post. False means no record was found
// and the item is unchanged.
bool TrackAnalyzer::applyCachedAnalysis(PlayQueueItem& item, const std::string& key) {
    if (!cache_ || key.empty()) return false;
    AnalysisResult record;
    if (!loadAnalysisFromCache(cache_, key, record)) return false;
    const bool serverCovered = !item.startRamp.empty() && !item.endRamp.empty() &&
                               (item.hasServiceGain || item.loudnessLufs != 0.0f);
    // The entry's own loudness stays only beside a service gain or when both ramps came with it.
    // With both ramps, -9 stays -9 against a record of -11; without them it becomes -11.
    if (!item.hasServiceGain && !(serverCovered && item.loudnessLufs != 0.0f))
        setLoudness(item, record.lufs);
    item.truePeak = record.peak;
    item.truePeakMeasured = true;
    if (!serverCovered) {
        item.startRamp = record.startRamp;
        item.endRamp = record.endRamp;
    }
    logInfo(kTag, "Applied cached analysis: LUFS=%.1f peak=%.1f ramps=%d/%d serviceGain=%.1f%s",
            record.lufs, record.peak, static_cast<int>(record.startRamp.size()),
            static_cast<int>(record.endRamp.size()), item.serviceGain,
            item.serviceGain != 0.0f ? " (kept service gain)" : "");
    return true;
}

std::vector<float> TrackAnalyzer::getSeekprint(const std::string& key) const {
    if (!cache_ || key.empty()) return {};
    AnalysisResult record;
    if (!loadAnalysisFromCache(cache_, key, record, RecordUse::Display)) return {};
    return record.seekprint;
}

void TrackAnalyzer::scanQueue(const std::shared_ptr<PlayQueue>& queue, size_t start, size_t count) {
    if (!queue) {
        logInfo(kTag, "scanQueue: no queue");
        return;
    }
    const size_t total = queue->getTotalCount();
    // Clips the range to the queue: with 10 entries, start 8 and count 6 it ends at 10 and visits
    // 8 and 9. A start beyond the end visits nothing.
    const size_t end = std::min(total, start + count);
    int toAnalyze = 0, awaitingAudio = 0, unidentifiable = 0, serverCovered = 0, fromCache = 0;
    for (size_t i = start; i < end; ++i) {
        auto item = queue->getItem(i);
        if (!item || item->machineId.empty() || item->ratingKey.empty()) continue;
        // What the server gave is complete but for the true peak, which only a local
        // analysis measures; without it the gain is capped by the server's sample peak.
        const bool hasLoudness = item->hasServiceGain || item->loudnessLufs != 0.0f;
        if (!item->startRamp.empty() && !item->endRamp.empty() && hasLoudness) {
            ++serverCovered;
            // A covered entry whose true peak is not yet measured goes on to the record and,
            // failing that, to an analysis.
            if (item->truePeakMeasured) continue;
        }
        const std::string key = AppStateCache::makeCacheKey(item->machineId, item->ratingKey);
        // Tried before the audio checks because a stored record needs no audio file.
        if (applyCachedAnalysis(*item, key)) {
            ++fromCache;
            if (resultCallback) {
                AnalysisResult now;
                // Reports the entry's values after the merge, not the raw record, so what was kept
                // from the server is what the listener gets.
                now.lufs = item->loudnessLufs;
                now.peak = item->truePeak;
                now.startRamp = item->startRamp;
                now.endRamp = item->endRamp;
                now.seekprint = getSeekprint(key);
                now.valid = true;
                resultCallback(i, now);
            }
            continue;
        }
        if (audioCacheDir.empty()) {
            ++unidentifiable;
            continue;
        }
        const std::string audioKey =
            network::CacheManager::computeCacheKey(item->machineId, item->ratingKey);
        // A partly downloaded file is not analysed, as its loudness and end ramp would not be
        // those of the whole track. The entry is left for a later scan.
        if (!network::CacheManager::isComplete(audioCacheDir, audioKey)) {
            ++awaitingAudio;
            continue;
        }
        Callback callback;
        if (resultCallback) {
            // Copied so that the callback does not depend on this object. The index is the entry's
            // position at the time of this scan.
            auto report = resultCallback;
            callback = [report, i](const AnalysisResult& result) { report(i, result); };
        }
        submitIfNeeded(item, key, network::CacheManager::cachePath(audioCacheDir, audioKey),
                       std::move(callback));
        ++toAnalyze;
    }
    // Silent when each entry was settled by the server or a stored record, so repeated scans of a
    // finished range do not fill the log.
    if (toAnalyze > 0 || awaitingAudio > 0 || unidentifiable > 0)
        logInfo(kTag,
                "scanQueue %d-%d of %d: %d to analyze, %d awaiting audio, %d unidentifiable (%d "
                "server-covered, %d from cache)",
                static_cast<int>(start), static_cast<int>(end) - 1, static_cast<int>(total),
                toAnalyze, awaitingAudio, unidentifiable, serverCovered, fromCache);
}

}  // namespace player
