#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace player {

// Runs closures one at a time, in submission order, on a thread of its own, so that work
// that may block or take long (dropping the last reference to a stream, joining a finished
// compile thread) never runs on the engine loop, an audio thread or the render thread.
// The thread is there only while there is work: the first closure after a quiet spell
// starts it (at the default priority, whatever the submitter's), and it ends once it has
// had nothing to do for Config::idleExit.
// The owner calls start() once, then any thread may submit(); a closure may itself submit.
// The destructor (owner's thread) runs everything submitted before it, then joins.
class ThreadReaper {
public:
    struct Config {
        std::chrono::milliseconds idleExit{5000};
    };

    ThreadReaper() : ThreadReaper(Config{}) {}
    explicit ThreadReaper(Config config) : config_(config) {}
    ~ThreadReaper();
    ThreadReaper(const ThreadReaper&) = delete;
    ThreadReaper& operator=(const ThreadReaper&) = delete;

    void start();
    void submit(std::function<void()> closure);

private:
    void run();
    // With the mutex held: a thread for the queue when none runs.
    void wakeLocked();

    Config config_;
    std::thread thread_;
    std::deque<std::function<void()>> queue_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    bool started_ = false;
    bool running_ = false;  // the thread is in run() and will take what is queued
    bool stop_ = false;
    bool busy_ = false;
};

}  // namespace player
