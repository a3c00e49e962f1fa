#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace player {

// Whether the mixer is buffering: its inputs starve (underrun) or its ring is still
// priming. The owner's callback hears only changes of underrun OR priming.
//
// Threads: the two flags are atomics that any thread may set (the device thread sets
// priming); report() and setCallback() take the mutex and run only on non-real-time
// threads (the fill thread and control threads), so the callback never runs on the
// device thread.
struct BufferingSignal {
    std::atomic<bool> underrun{false};
    std::atomic<bool> priming{false};
    std::mutex mutex;
    bool lastReported = false;           // under mutex
    std::function<void(bool)> callback;  // under mutex
    int calling = 0;                     // calls running now; under mutex
    std::condition_variable idle;

    bool state() const { return underrun.load() || priming.load(); }

    void setCallback(std::function<void(bool)> fn) {
        std::function<void(bool)> old;
        std::lock_guard<std::mutex> lock(mutex);
        old = std::move(callback);
        callback = std::move(fn);
    }

    // Clears the callback and returns once no call of it is still running, so that what it
    // reaches may go then. Never from inside the callback.
    void clearAndWait() {
        std::function<void(bool)> old;
        std::unique_lock<std::mutex> lock(mutex);
        old = std::move(callback);
        callback = nullptr;
        idle.wait(lock, [this] { return calling == 0; });
    }

    // Tells the callback the reported state when it differs from the last one told.
    // The callback runs after the mutex is released.
    void report() {
        std::function<void(bool)> fn;
        bool now = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!callback) return;
            now = state();
            if (now == lastReported) return;
            lastReported = now;
            fn = callback;
            ++calling;
        }
        fn(now);
        fn = nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        if (--calling == 0) idle.notify_all();
    }
};

}  // namespace player
