#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace player {

class EventLoop;
class PlayQueue;
class SeekprintCache;
class SessionEngine;
class TrackAnalyzer;

// The seekprints (loudness outlines) of the queue's tracks: a cache made anew when a queue
// of another server loads or is restored, prefetched for the current track and the five
// after it on every track change, answered for the playing track to the host and for any
// track to the companion, and filled from the track analyzer's results.
//
// Threads: renew, updateWindow and put run on the engine loop, renew also on a restoring
// host thread; the host's poll thread asks forPlaying (the miss log is that thread's);
// the companion asks cached on the loop. `mutex_` guards the cache pointer and the stopped
// flag; an old cache is destroyed outside it (it waits for its running fetches).
class SessionSeekprints {
public:
    using AnalyzerFn = std::function<TrackAnalyzer*()>;

    SessionSeekprints(SessionEngine* engine, EventLoop* loop, AnalyzerFn analyzer);
    ~SessionSeekprints();
    SessionSeekprints(const SessionSeekprints&) = delete;
    SessionSeekprints& operator=(const SessionSeekprints&) = delete;

    void renew();
    // Ends the lookups for good, waiting for a running one (any thread but a lookup's own).
    void stop();
    void updateWindow(const std::shared_ptr<PlayQueue>& queue, size_t queueIndex);
    int forPlaying(const std::shared_ptr<PlayQueue>& queue, float* out, int capacity);
    std::vector<float> cached(const std::string& server, const std::string& key);
    void put(const std::string& server, const std::string& key, const std::vector<float>& levels);
    void fetch(const std::string& server, const std::string& key, const std::string& streamId);

private:
    void wire();
    void logMiss(const char* reason);

    SessionEngine* const engine_;
    EventLoop* const loop_;
    const AnalyzerFn analyzer_;
    std::mutex mutex_;
    std::unique_ptr<SeekprintCache> cache_;  // mutex_
    bool stopped_ = false;                   // mutex_
    std::string lastMiss_;                   // poll thread
    bool hitLogged_ = false;                 // poll thread
};

}  // namespace player
