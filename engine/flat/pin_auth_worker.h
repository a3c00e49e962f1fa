#pragma once

// The serial queue behind one PIN sign-in session: a worker thread of its own that runs the
// account-service steps in the order they were asked for and hands each result to the host's
// main thread.
//
// Threads: request, poll, cancel and release may be called from any thread (one mutex guards
// the queue; the cancel flag is atomic and never cleared, so a cancel made before a poll
// starts is still seen by it). The worker is detached and ends by itself once released and
// drained; it never joins itself and nobody waits for it.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/plex/plex_auth.h"

namespace player::flat {

class PinAuthWorker : public std::enable_shared_from_this<PinAuthWorker> {
public:
    static constexpr unsigned kPollIntervalMs = 3000;
    static constexpr unsigned kPollTimeoutMs = 300000;

    using PinResult = std::function<void(const std::string& code, const std::string& pinId)>;
    using TokenResult = std::function<void(const std::string& token, const std::string& userName)>;
    using ErrorResult = std::function<void(const std::string& message)>;

    // Starts the worker; null when the system refuses a thread.
    static std::shared_ptr<PinAuthWorker> start(const PlexAuth::Config& config);
    ~PinAuthWorker();

    // The results reach the main thread (dispatchToMain); null functions are skipped.
    void request(bool strong, PinResult onPin, ErrorResult onError);
    void poll(const std::string& pinId, TokenResult onToken, ErrorResult onError);
    void cancel();
    // Cancels; the worker finishes the steps already queued and then ends.
    void release();

    std::string authAppUrl(const std::string& code) const { return auth_.buildAuthAppUrl(code); }
    bool cancelled() const { return cancelled_.load(); }

    // Workers whose thread has not yet ended, in this process (tests wait for 0).
    static int liveWorkers();

private:
    explicit PinAuthWorker(const PlexAuth::Config& config) : auth_(config) {}
    void run();
    void enqueue(std::function<void()> step);
    void runPoll(const std::string& pinId, const TokenResult& onToken, const ErrorResult& onError);
    // Waits up to `ms`; true when a cancel came first.
    bool waitCancelled(unsigned ms);

    PlexAuth auth_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> steps_;
    bool released_ = false;
};

}  // namespace player::flat
