#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vorlind {

// Tasks that run once, a given time from now, on a thread of their own (one at a time, by
// due time), which runs only while tasks wait. The model uses it for its few "a moment later"
// steps; a task only hands work on (to the main thread or a work queue).
//
// Threads: postAfter() from any thread; the destructor from any thread but the task thread:
// tasks not yet due are dropped, one running finishes first.
class DelayedWork {
public:
    explicit DelayedWork(const char* threadName = "app-delayed");
    ~DelayedWork();
    DelayedWork(const DelayedWork&) = delete;
    DelayedWork& operator=(const DelayedWork&) = delete;

    void postAfter(std::chrono::milliseconds delay, std::function<void()> task);

private:
    void run();

    const char* const name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
    bool stopping_ = false;
    bool running_ = false;  // the thread runs: it ends once no task is left
    std::thread thread_;    // started with a task while none runs
};

}  // namespace vorlind
