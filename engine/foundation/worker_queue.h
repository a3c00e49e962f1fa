#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace player {

// Runs posted jobs on a thread of its own, one at a time, in posting order.
// Threads: any thread may post; only the worker runs jobs. Destruction (by the owner, from
// any thread but the worker) runs every job still queued, including jobs posted by jobs,
// before it returns. Owners keep the queue as their last member so that it goes first.
class WorkerQueue {
public:
    WorkerQueue();
    ~WorkerQueue();
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;
    WorkerQueue(WorkerQueue&&) = delete;
    WorkerQueue& operator=(WorkerQueue&&) = delete;

    // A job must not let an exception escape.
    void post(std::function<void()> job);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace player
