/*
 * Runs posted jobs one at a time, in the order posted, on a single worker thread that the first
 * post starts. The mutex guards the job list, the pending count and the closed flag, and the
 * condition variable wakes the worker for a new job or for closing. Destroying the static queue
 * drops waiting jobs and joins the worker.
 */
#include "engine/flat/flat_background.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/foundation/thread.h"

namespace player::flat {
namespace {

class BackgroundQueue {
public:
    ~BackgroundQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            jobs_.clear();
        }
        wake_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    bool post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return false;
            // Started under the lock, so two first posts at once can't create two workers.
            if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
            jobs_.push_back(std::move(job));
            ++pending_;
        }
        wake_.notify_all();
        return true;
    }

    int pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_;
    }

private:
    void run() {
        platform::setCurrentThreadName("flat_bg");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
                if (closed_) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so a job may post another. The count falls afterwards, so a
            // running job still counts as pending.
            job();
            std::lock_guard<std::mutex> lock(mutex_);
            --pending_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    int pending_ = 0;
    bool closed_ = false;
    std::thread worker_;
};

BackgroundQueue& queue() {
    static BackgroundQueue q;
    return q;
}

}  // namespace

bool postBackground(std::function<void()> job) { return queue().post(std::move(job)); }
int backgroundPending() { return queue().pending(); }

}  // namespace player::flat
