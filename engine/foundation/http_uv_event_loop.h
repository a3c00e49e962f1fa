#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/foundation/http_event_loop.h"

namespace player {

class EventLoop;
class CurlUvMulti;

// The asynchronous HTTP interface on the engine's event loop: requests run as transfers of
// a CurlUvMulti, and every callback, timer and task runs on the loop thread. No thread of
// its own. Closures it hands out hold a liveness token, so nothing reaches the caller once
// destruction has begun.
//
// Threads: post, stop, stopping, isLoopThread, postTask, setTimeout, setInterval,
// clearTimeout, clearInterval and setMaxBodyBytes from any thread; the in-flight list and
// the timer map on the loop thread only. Destroy it on the loop thread, or while the loop
// runs none of its callbacks; the CurlUvMulti outlives it.
class UvHttpEventLoop : public platform::HttpEventLoop {
public:
    UvHttpEventLoop(EventLoop* loop, CurlUvMulti* multi);
    ~UvHttpEventLoop() override;
    UvHttpEventLoop(const UvHttpEventLoop&) = delete;
    UvHttpEventLoop& operator=(const UvHttpEventLoop&) = delete;

    void post(const platform::HttpRequest& request, ResponseCallback onResponse,
              ErrorCallback onError, uint32_t delayMs = 0) override;
    void run() override {}
    void runPersistent() override {}
    void stop() override { stop_.store(true); }
    bool stopping() const override { return stop_.load(); }
    bool isLoopThread() const override;
    void postTask(std::function<void()> task) override;
    uint64_t setTimeout(std::function<void()> task, uint32_t delayMs) override;
    uint64_t setInterval(std::function<void()> task, uint32_t intervalMs) override;
    void clearTimeout(uint64_t id) override;

    // Replies beyond this size fail with kBodyTooLargeError (status 0).
    void setMaxBodyBytes(uint64_t limit) { maxBodyBytes_ = limit; }
    size_t inFlight() const { return inFlight_.size(); }  // loop thread

private:
    struct RequestContext;
    struct Posted;
    using TimerMap = std::unordered_map<uint64_t, uint64_t>;

    uint64_t armTimer(std::function<void()> task, uint32_t ms, bool repeat);
    void startRequest(const std::shared_ptr<Posted>& posted);
    void finish(RequestContext* ctx);

    EventLoop* loop_;
    CurlUvMulti* multi_;
    std::atomic<bool> stop_{false};
    std::list<std::unique_ptr<RequestContext>> inFlight_;
    std::shared_ptr<std::atomic<bool>> alive_;
    std::shared_ptr<TimerMap> timers_;
    std::atomic<uint64_t> nextTimerId_{1};
    std::atomic<uint64_t> maxBodyBytes_{platform::kMaxInMemoryBodyBytes};
};

}  // namespace player
