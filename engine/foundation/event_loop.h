#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

typedef struct uv_loop_s uv_loop_t;

namespace player {

// The engine's single-threaded reactor: one libuv loop that one thread runs (the owner starts
// that thread and calls run() on it), through which every other thread hands it work.
//
// Threads: post, onLoop, setTimeout, setInterval, clearTimer, queueWork, stop, isLoopThread
// and isRunning may be called from any thread. Timer closures, posted tasks and work
// completions run on the loop thread; work bodies run on the loop's worker threads (a
// WorkPool as large as libuv's pool would be, its threads started by work and ended when
// idle). uvLoop() and every handle made on it belong to the loop thread (or to the owner
// before run()). The destructor runs on the owner's thread after run() has returned.
class EventLoop {
public:
    struct Config {
        std::uint32_t watchdogIntervalMs = 5000;  // how often running jobs are checked
        std::uint32_t stallThresholdMs = 8000;    // a job running this long is reported
        std::uint32_t destroyGraceMs = 2000;      // how long the destructor waits for jobs
    };
    struct Stats {
        std::size_t timers = 0;                // armed timers in the table
        std::size_t pendingCancellations = 0;  // clearTimer calls whose clear step has not run
        std::uint32_t outstandingJobs = 0;     // queued, running or awaiting completion
        std::size_t queuedTasks = 0;
    };

    EventLoop();
    explicit EventLoop(const Config& config);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs the loop on the calling thread until stop(). May be called again afterwards.
    // A stop() issued before isRunning() turns true is forgotten by the next run(); one
    // issued after it always ends the run.
    void run();
    void stop();

    // Tasks run on the loop thread in the order posted, each in a later pass than the one
    // that posted it. Tasks must not throw.
    void post(std::function<void()> task);
    // Runs the task at once on the loop thread, else posts it.
    void onLoop(std::function<void()> task);
    bool isLoopThread() const;
    bool isRunning() const;

    // Timer ids count from 1 and are returned before the timer exists. Once clearTimer has
    // returned, on any thread, the closure is not started again; a closure already running
    // finishes. An interval of 0 runs once. A closure may clear its own timer.
    std::uint64_t setTimeout(std::function<void()> task, std::uint32_t delayMs);
    std::uint64_t setInterval(std::function<void()> task, std::uint32_t intervalMs);
    void clearTimer(std::uint64_t id);

    // Runs `work` on a worker thread, then `done` (may be empty) on the loop thread.
    // `label` names the job in stall reports and must outlive it (a string literal).
    // Called from another thread while the loop runs, the job is handed over through post().
    void queueWork(std::function<void()> work, std::function<void()> done,
                   const char* label = nullptr);

    uv_loop_t* uvLoop();

    // Counters for tests and diagnostics; timers and queuedTasks are exact on the loop thread.
    Stats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace player
