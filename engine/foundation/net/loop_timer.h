#pragma once

#include <cstdint>
#include <functional>

typedef struct uv_loop_s uv_loop_t;
typedef struct uv_timer_s uv_timer_t;

namespace player::net {

// A one-shot or repeating timer on a libuv loop that can be disarmed and re-armed any number
// of times. An unref'd timer never keeps the loop alive (a service's ping or poll timer must
// not hold an own-thread loop open after its sockets are gone).
//
// Threads: every call, the callback and the destructor belong to the loop's thread.
class LoopTimer {
public:
    explicit LoopTimer(uv_loop_t* loop);
    ~LoopTimer();
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    // Fires first after `delayMs`, then every `repeatMs` (0: once). Replaces any earlier arming.
    // The callback may stop, re-arm or destroy the timer.
    void start(std::uint64_t delayMs, std::uint64_t repeatMs, std::function<void()> callback);
    void stop();
    bool armed() const;
    void setKeepsLoopAlive(bool keepsAlive);

private:
    static void onFire(uv_timer_t* handle);

    uv_timer_t* handle_;
    std::function<void()> callback_;
};

}  // namespace player::net
