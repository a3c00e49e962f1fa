/*
 * Keeps waiting tasks in a map sorted by due time and runs them from a thread that starts on
 * demand and ends when the map is empty. One mutex covers the map, both flags and the thread
 * object; it is released while a task runs, so a task may post another.
 */
#include "app/models/delayed_work.h"

#include <utility>

#include "engine/foundation/thread.h"

namespace vorlind {

DelayedWork::DelayedWork(const char* threadName) : name_(threadName) {}

DelayedWork::~DelayedWork() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Moved out so that the join happens without the lock, which run() needs in order to see
        // stopping_ and leave.
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

void DelayedWork::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    std::thread ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        tasks_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
        if (!running_) {
            // The last thread ended with its last task: a new one, the old one joined.
            ended = std::move(thread_);
            running_ = true;
            thread_ = std::thread([this] { run(); });
        }
    }
    wake_.notify_all();
    if (ended.joinable()) ended.join();
}

void DelayedWork::run() {
    platform::setCurrentThreadName(name_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            // Nothing more to wait for: the thread ends, and the next task starts another.
            running_ = false;
            return;
        }
        const auto due = tasks_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            // Waking proves nothing, so the loop looks again: a 100 ms task posted during a 500 ms
            // wait becomes the first entry.
            wake_.wait_until(lock, due);
            continue;
        }
        auto task = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
    tasks_.clear();
}

}  // namespace vorlind
