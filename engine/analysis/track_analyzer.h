#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/analysis/analysis_result.h"
#include "engine/analysis/in_flight.h"
#include "engine/analysis/loudness_analyzer.h"
#include "engine/foundation/thread.h"
#include "engine/playback/controller/queue_analyzer.h"

namespace player {

class AppStateCache;
class EventLoop;
class PlayQueue;
class PlayQueueItem;

// One queued analysis request.
struct AnalysisJob {
    std::string key;                      // the analysis key, also the loudness cache's file key
    std::string path;                     // the complete file in the on-disk audio cache
    std::shared_ptr<PlayQueueItem> item;  // may be empty
    std::function<void(const AnalysisResult&)> callback;  // may be empty
};

// Keeps loudness analyses for the tracks of the play queue: a scan applies the records the
// loudness cache holds and queues analyses of tracks whose audio lies complete in the audio
// cache; finished analyses are stored, copied into their queue entry and reported.
// Own-thread mode works through a FIFO on the low-priority thread "analyzer"; loop mode
// runs each job as "track-analyze" work on the event loop's worker pool.
//
// Threads: scanQueue, submitIfNeeded, reprioritize, applyCachedAnalysis, getSeekprint and
// cancelAll may be called from any thread (the controller calls scanQueue on the engine
// loop). Analyses run on the "analyzer" thread or on pool threads, several at once in loop
// mode, each with its own cancel flag. A finished analysis's entry update and callback run
// through `post` (in loop mode the loop's post by default, so on the engine loop thread,
// where the controller reads the entries; with `post` empty, on the analysis thread).
// Callbacks never run under the queue lock. `audioCacheDir`, `resultCallback` and `post` are
// set by the owner before the first scan and not changed afterwards. Destruction cancels
// every analysis and waits for the running ones; an update posted but not yet run is then
// skipped.
class TrackAnalyzer : public QueueAnalyzer {
public:
    using Callback = std::function<void(const AnalysisResult&)>;

    static constexpr size_t kScanCount = 6;

    // Own-thread mode; starts the "analyzer" thread.
    explicit TrackAnalyzer(AppStateCache* cache);
    // Loop mode on the loop's worker pool.
    TrackAnalyzer(AppStateCache* cache, EventLoop* loop);
    ~TrackAnalyzer() override;
    TrackAnalyzer(const TrackAnalyzer&) = delete;
    TrackAnalyzer& operator=(const TrackAnalyzer&) = delete;

    void scanQueue(const std::shared_ptr<PlayQueue>& queue, size_t start, size_t count) override;
    void submitIfNeeded(std::shared_ptr<PlayQueueItem> item, const std::string& key,
                        const std::string& path, Callback callback);
    // Replaces every queued job by these, in this order; the running analyses are
    // cancelled.
    void reprioritize(std::vector<AnalysisJob> jobs);
    bool applyCachedAnalysis(PlayQueueItem& item, const std::string& key) override;
    std::vector<float> getSeekprint(const std::string& key) const;
    // Drops every queued job and cancels the running ones.
    void cancelAll();

    // Jobs queued or running (own-thread queue entries and pool jobs not yet finished).
    size_t pendingCount() const;

    std::string audioCacheDir;
    std::function<void(size_t, const AnalysisResult&)> resultCallback;
    std::function<void(std::function<void()>)> post;

private:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;
    struct Job {
        AnalysisJob request;
        CancelFlag cancel;
    };
    // Posted updates run only while the analyzer lives; destruction waits for a running one.
    struct Life {
        std::mutex mutex;
        bool alive = true;
    };

    // Claims the key for a new job under the queue lock; null when it is already pending.
    CancelFlag claimLocked(const std::string& key);
    void releaseKey(const std::string& key, const CancelFlag& cancel);
    void cancelRunningLocked();
    void submitToLoop(Job job);
    void workerLoop();
    void processJob(const Job& job);
    void deliver(std::shared_ptr<PlayQueueItem> item, const AnalysisResult& result,
                 Callback callback, bool updateItem);

    AppStateCache* cache_;
    EventLoop* loop_ = nullptr;
    platform::Thread worker_;
    mutable std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    std::vector<Job> queue_;
    // Keys queued or being analysed, each with the cancel flag of the job that holds it.
    std::unordered_map<std::string, CancelFlag> pending_;
    // Cancel flags of the jobs taken out of the queue or handed to the pool, not finished.
    std::unordered_set<CancelFlag> running_;
    bool stop_ = false;
    LoudnessAnalyzer analyzer_;
    InFlight inFlight_;
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace player
