/*
 * Jobs pass from post() through a mutex-guarded deque to run() on the one worker thread, and the
 * destructor raises a flag and joins once the deque is drained.
 */
#include "engine/foundation/worker_queue.h"

#include <utility>

namespace player {

// The thread may enter run() at once, so thread_ is declared last, after everything run() touches.
WorkerQueue::WorkerQueue() : thread_([this] { run(); }) {}

WorkerQueue::~WorkerQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void WorkerQueue::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            return;  // stopping, and nothing left to drain
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Unlocked while the job runs, so that the job can itself call post() without a deadlock.
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace player
