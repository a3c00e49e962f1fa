#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/http_event_loop.h"

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace platform {

// A self-contained HTTP loop: one curl multi handle pumped by whichever thread calls run
// or runPersistent, with its own request queue and timer list; no libuv, no engine loop.
// Threads: post, postTask, setTimeout, setInterval, clearTimeout, clearInterval, stop and
// stopping from any thread (callbacks included); callbacks, tasks and timers run on the
// thread inside run/runPersistent; setMaxBodyBytes from any thread (read when a transfer
// starts); setExtraCaCertificates before the loop runs. The owner stops the loop and
// joins its thread before destroying it.
class CurlHttpEventLoop : public HttpEventLoop {
public:
    CurlHttpEventLoop();
    ~CurlHttpEventLoop() override;
    CurlHttpEventLoop(const CurlHttpEventLoop&) = delete;
    CurlHttpEventLoop& operator=(const CurlHttpEventLoop&) = delete;

    void post(const HttpRequest& request, ResponseCallback onResponse, ErrorCallback onError,
              uint32_t delayMs = 0) override;
    void run() override;
    void runPersistent() override;
    void stop() override;
    bool stopping() const override { return stop_.load(); }
    void postTask(std::function<void()> task) override;
    uint64_t setTimeout(std::function<void()> task, uint32_t delayMs) override;
    uint64_t setInterval(std::function<void()> task, uint32_t intervalMs) override;
    void clearTimeout(uint64_t id) override;

    // Trusts these PEM certificates besides the public roots.
    void setExtraCaCertificates(const std::string& pem);
    // Replies beyond this size fail with kBodyTooLargeError.
    void setMaxBodyBytes(uint64_t limit) { maxBodyBytes_ = limit; }

private:
    using Clock = std::chrono::steady_clock;

    struct PendingRequest {
        HttpRequest request;
        ResponseCallback onResponse;
        ErrorCallback onError;
        Clock::time_point start{};  // default: at once
    };
    struct TimerEntry {
        uint64_t id = 0;
        std::function<void()> callback;
        Clock::time_point due;
        uint32_t intervalMs = 0;
        bool cancelled = false;  // guarded by mutex_
    };
    struct RequestContext;

    void loop(bool persistent);
    void startRequest(std::unique_ptr<PendingRequest> pending);
    void runDueTimers();
    void reportCompleted();
    bool idle();
    long computeWaitMs();
    void endStep();
    uint64_t addTimer(std::function<void()> task, uint32_t ms, bool repeat);
    static size_t onBody(char* data, size_t size, size_t count, void* ctx);
    static size_t onHeader(char* data, size_t size, size_t count, void* ctx);

    CURLM* multi_ = nullptr;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<PendingRequest>> queuedRequests_;   // mutex_
    std::vector<std::unique_ptr<TimerEntry>> queuedTimers_;         // mutex_
    uint64_t nextTimerId_ = 1;                                      // mutex_
    std::vector<std::unique_ptr<PendingRequest>> delayedRequests_;  // loop thread
    std::vector<std::unique_ptr<RequestContext>> activeRequests_;   // loop thread
    // Changed by the loop thread under mutex_; cancelled flags read and set under mutex_.
    std::vector<std::unique_ptr<TimerEntry>> timers_;
    std::shared_ptr<const std::string> caBundle_;
    std::atomic<uint64_t> maxBodyBytes_{kMaxInMemoryBodyBytes};
};

}  // namespace platform
