#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vorlind {

// A timer of the main thread; destroying it (or cancel()) stops it, also from inside its
// own callback.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
};

// One-shot and repeating timers whose callbacks run on the main thread: the GLib main
// loop's timeouts in the program, a hand-driven clock in tests.
//
// Threads: main thread only.
class Timers {
public:
    virtual ~Timers() = default;
    [[nodiscard]] virtual std::unique_ptr<Timer> after(std::chrono::milliseconds delay,
                                                       std::function<void()> callback) = 0;
    [[nodiscard]] virtual std::unique_ptr<Timer> every(std::chrono::milliseconds period,
                                                       std::function<void()> callback) = 0;
    // The clock the timers run on (seconds), for frame timing and throttled log lines.
    virtual double nowSeconds() const = 0;
};

// Calls the callback once, `delay` after the last of a burst of trigger() calls.
//
// Threads: main thread only.
class Debouncer {
public:
    Debouncer(Timers& timers, std::chrono::milliseconds delay, std::function<void()> callback)
        : timers_(timers), delay_(delay), callback_(std::move(callback)) {}

    void trigger() {
        timer_ = timers_.after(delay_, [this] {
            // The callback may trigger again: the fired timer is let go of first.
            auto fired = std::move(timer_);
            callback_();
        });
    }
    void cancel() { timer_.reset(); }
    bool pending() const { return timer_ != nullptr; }

private:
    Timers& timers_;
    const std::chrono::milliseconds delay_;
    const std::function<void()> callback_;
    std::unique_ptr<Timer> timer_;
};

}  // namespace vorlind
