/*
 * Queues posted tasks under a mutex and runs them with the lock released when the owner pumps a
 * turn; a post also wakes a thread blocked in waitForTasks().
 */
#include "app/seam/manual_main_thread.h"

#include <utility>

namespace vorlind {

ManualMainThread::ManualMainThread() : owner_(std::this_thread::get_id()) {}

ManualMainThread::~ManualMainThread() {
    // Declared before the lock, so it is destroyed after the unlock: a captured object whose
    // destructor posts does not lock the mutex twice.
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(tasks_);
}

void ManualMainThread::post(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    posted_.notify_all();
}

bool ManualMainThread::isCurrent() const { return std::this_thread::get_id() == owner_; }

std::size_t ManualMainThread::runTurn() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(tasks_);
    }
    for (auto& task : batch) {
        task();
        task = nullptr;
    }
    // Finished tasks are set to null, not erased, so the size still counts them.
    return batch.size();
}

std::size_t ManualMainThread::runUntilIdle() {
    // A task that reposts itself on every run keeps this from returning.
    std::size_t total = 0;
    while (std::size_t ran = runTurn()) total += ran;
    return total;
}

bool ManualMainThread::waitForTasks(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_for(lock, timeout, [this] { return !tasks_.empty(); });
}

std::size_t ManualMainThread::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

}  // namespace vorlind
