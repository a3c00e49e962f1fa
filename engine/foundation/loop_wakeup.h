#pragma once

#include <functional>

namespace player {

class EventLoop;

// A libuv async wake-up on an event loop: send() from any thread makes `onWake` run on the
// loop thread (several sends may coalesce into one call). Created on the loop thread or
// before the loop runs; close() may be called from any thread and frees the wake-up once
// libuv has closed it, so the object must not be used after close().
class LoopWakeup {
public:
    static LoopWakeup* create(EventLoop& loop, std::function<void()> onWake);
    void send();
    // Ends the wake-ups and releases onWake on the loop thread (waiting up to 2 s for it).
    void close(EventLoop& loop);

private:
    LoopWakeup() = default;
    ~LoopWakeup() = default;
    struct Handle;
    Handle* handle_ = nullptr;
    std::function<void()> onWake_;
};

}  // namespace player
