#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/http_client.h"
#include "engine/foundation/worker_queue.h"
#include "engine/state/hash_dir_cache.h"

namespace player {

// Fetches the album art and the loudness levels of a track that arrives over the live
// stream (from the server that holds it, the levels also from the sending node's
// companion), keeps both in the disk caches, and hands each result out once.
//
// Threads: setTrack, takeArt, reofferArt and takeSeekprint on the host's thread (the
// resolvers run there, inside setTrack); the jobs on the fetcher's own worker, one at a
// time, doing their network and disk work without the lock. `mutex_` guards every state
// field. Destruction cancels the transfer in progress and skips the queued jobs.
class LiveMediaFetcher {
public:
    struct Resolvers {
        // Each takes an identifier and answers a base address or token; empty = unknown.
        std::function<std::string(const std::string& source)> serverUrlFor;
        std::function<std::string(const std::string& source)> tokenFor;
        std::function<std::string(const std::string& companionId)> companionUrlFor;
    };
    // Monotonic milliseconds; the steady clock unless a test gives its own.
    using Clock = std::function<int64_t()>;

    static constexpr std::array<int64_t, 5> kRetryDelaysMs = {3000, 5000, 8000, 12000, 20000};
    static constexpr int kMaxAttempts = 5;

    // Either cache may be null. Without a client the fetcher makes its own curl client.
    LiveMediaFetcher(Resolvers resolvers, HashDirCache* artCache, HashDirCache* seekprintCache,
                     Clock clock = {}, std::unique_ptr<platform::HttpClient> client = {});
    ~LiveMediaFetcher();
    LiveMediaFetcher(const LiveMediaFetcher&) = delete;
    LiveMediaFetcher& operator=(const LiveMediaFetcher&) = delete;

    // The track being played (an empty rating key: none); starts the fetches that are due.
    void setTrack(const std::string& ratingKey, const std::string& thumb, const std::string& source,
                  const std::string& companionId);
    // RGBA rows, top row first. Each result is handed out once; reofferArt hands the art
    // out again.
    bool takeArt(std::vector<uint8_t>& rgba, int& width, int& height);
    void reofferArt();
    bool takeSeekprint(std::vector<float>& values);

    static int64_t steadyNowMs();
    static int64_t backoffMs(int attempts);

    // For checks and diagnostics.
    int artAttempts() const;
    int seekprintAttempts() const;
    bool busy() const;

private:
    void doFetchArt(const std::string& ratingKey, const std::string& artKey,
                    const std::string& artUrl);
    void doFetchSeekprint(const std::string& trackRatingKey, const std::string& seekprintKey,
                          const std::string& serverBase, const std::string& token,
                          const std::string& ratingKey, const std::string& companionLevelsUrl);
    std::vector<float> fetchServerLevels(const std::string& serverBase, const std::string& token,
                                         const std::string& ratingKey);
    std::vector<float> fetchCompanionLevels(const std::string& url);
    bool get(const std::string& url, std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers);
    void countFailureLocked(const std::string& ratingKey, int& attempts, int64_t& retryAtMs);

    Resolvers resolvers_;
    HashDirCache* artCache_;
    HashDirCache* seekprintCache_;
    Clock clock_;
    std::unique_ptr<platform::HttpClient> client_;  // the worker's only
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::string currentRatingKey_;
    std::vector<uint8_t> artRgba_;
    int artWidth_ = 0;
    int artHeight_ = 0;
    bool artReady_ = false;
    bool artTaken_ = false;
    bool artInFlight_ = false;
    std::vector<float> seekprint_;
    bool seekprintReady_ = false;
    bool seekprintTaken_ = false;
    bool seekprintInFlight_ = false;
    int artAttempts_ = 0;
    int seekprintAttempts_ = 0;
    int64_t artRetryAtMs_ = 0;
    int64_t seekprintRetryAtMs_ = 0;

    WorkerQueue worker_;  // last: it goes first
};

}  // namespace player
