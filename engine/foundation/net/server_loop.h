#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

typedef struct uv_loop_s uv_loop_t;
typedef struct uv_async_s uv_async_t;

namespace player::net {

// The cross-thread half of a server loop: tasks handed in from any thread run on the loop
// thread in the order they were deferred. Once the loop's binding is gone, defer() drops the
// task and returns false, so holders of this queue may outlive the loop safely.
//
// Threads: defer() from any thread; everything else belongs to ServerLoop on the loop thread.
class DeferQueue {
public:
    bool defer(std::function<void()> task);

private:
    friend class ServerLoop;
    void runPending();
    void shutDown();

    std::mutex mutex_;
    uv_async_t* async_ = nullptr;  // null once the loop binding ended
    std::vector<std::function<void()>> tasks_;
};

// The web layer's binding to one libuv loop, shared by every server and timer on that loop
// (the engine loop, or a loop a service runs on a thread of its own). Its wake-up handle
// never keeps the loop alive.
//
// Threads: attach() and the destructor run on the loop's thread (the last shared reference
// must be dropped there); defer() and deferQueue() may be called from any thread. After the
// destructor the loop needs one more pass (uv_run) to free the closed handle; an own-thread
// loop then closes cleanly.
class ServerLoop {
public:
    // The binding of `loop`, made on first use and shared while anyone holds it.
    static std::shared_ptr<ServerLoop> attach(uv_loop_t* loop);
    ~ServerLoop();
    ServerLoop(const ServerLoop&) = delete;
    ServerLoop& operator=(const ServerLoop&) = delete;

    uv_loop_t* uvLoop() const { return loop_; }
    bool isLoopThread() const { return std::this_thread::get_id() == thread_; }

    // Runs the task on the loop thread after the tasks deferred before it; false when the
    // binding has ended and the task was dropped.
    bool defer(std::function<void()> task) const { return queue_->defer(std::move(task)); }
    const std::shared_ptr<DeferQueue>& deferQueue() const { return queue_; }

private:
    explicit ServerLoop(uv_loop_t* loop);

    uv_loop_t* loop_;
    std::thread::id thread_;
    std::shared_ptr<DeferQueue> queue_;
};

}  // namespace player::net
