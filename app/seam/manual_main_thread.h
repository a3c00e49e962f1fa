#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "app/seam/main_thread.h"

namespace vorlind {

// A main thread pumped by hand, for tests: posted tasks wait until the test runs a turn.
//
// Threads: post() from any thread. runTurn(), runUntilIdle() and waitForTasks() belong to
// the thread that constructed it, which isCurrent() names as the main thread.
class ManualMainThread final : public MainThread {
public:
    ManualMainThread();
    ~ManualMainThread() override;

    void post(std::function<void()> task) override;
    bool isCurrent() const override;

    // Runs the tasks that were waiting when it was called (one turn); how many ran.
    std::size_t runTurn();
    // Runs turns until no task waits; how many ran.
    std::size_t runUntilIdle();
    // Waits until a task waits or `timeout` passes; whether one waits.
    bool waitForTasks(std::chrono::milliseconds timeout);
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
    std::thread::id owner_;
};

}  // namespace vorlind
