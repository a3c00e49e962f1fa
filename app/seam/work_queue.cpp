/*
 * Runs posted tasks on threads that start on demand and end after a time without work. post()
 * queues a task under the mutex and may start a thread, whose loop in run() takes the oldest task
 * and runs it with the mutex released. A thread cannot join itself, so one that ends idle moves
 * its handle to ended_ for a later post() or shutDown() to join. The mutex guards the tasks, the
 * thread lists and the counters; wake_ announces work or closing, idle_ that nothing is left.
 */
#include "app/seam/work_queue.h"

#include <algorithm>
#include <utility>

#include "engine/foundation/thread.h"

namespace vorlind {

WorkQueue::Config WorkQueue::serial(std::string name, std::int32_t priority) {
    return Config{std::move(name), 1, priority};
}

WorkQueue::Config WorkQueue::pool(std::string name, int threads, std::int32_t priority) {
    return Config{std::move(name), threads, priority};
}

WorkQueue::WorkQueue(Config config) : config_(std::move(config)) {}

WorkQueue::~WorkQueue() { shutDown(); }

bool WorkQueue::post(std::function<void()> task) {
    if (!task) return false;
    std::vector<std::thread> ended;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) {
            lock.unlock();
            return false;
        }
        tasks_.push_back(std::move(task));
        growForWaitingTasks();
        ended = takeEnded();
    }
    wake_.notify_one();
    // A short wait: a thread puts its handle in ended_ as its last act under the lock, so it has
    // no task left to run.
    for (std::thread& t : ended) t.join();
    return true;
}

void WorkQueue::growForWaitingTasks() {
    const auto limit = static_cast<size_t>(std::max(1, config_.threads));
    // With two threads waiting, two queued tasks start nothing and a third starts a thread, if the
    // limit allows. A limit below 1 counts as 1.
    if (threads_.size() >= limit || tasks_.size() <= static_cast<size_t>(waiting_)) return;
    // The new thread stops at the mutex in run() until the caller releases it, so its id is in
    // ids_ before it can look for it.
    threads_.emplace_back([this] { run(); });
    ids_.push_back(threads_.back().get_id());
}

std::vector<std::thread> WorkQueue::takeEnded() {
    std::vector<std::thread> ended;
    ended.swap(ended_);
    return ended;
}

bool WorkQueue::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return tasks_.empty() && running_ == 0; });
}

void WorkQueue::shutDown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
    std::vector<std::thread> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all = takeEnded();
        // The handles are moved out so that the joins happen without the lock, which the threads
        // need to finish the remaining tasks.
        for (std::thread& t : threads_) all.push_back(std::move(t));
        threads_.clear();
        ids_.clear();
    }
    for (std::thread& t : all) {
        if (t.joinable()) t.join();
    }
}

bool WorkQueue::shutDownWithin(std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
    // The wait comes first because a join has no time limit. After a false return the queue stays
    // closed to new tasks.
    if (!waitIdle(limit)) return false;
    shutDown();
    return true;
}

bool WorkQueue::isCurrent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

void WorkQueue::run() {
    platform::ThreadConfig thread;
    thread.name = config_.name.c_str();
    thread.priority = config_.priority;
    platform::setCurrentThreadName(thread.name);
    platform::applyThreadPriority(thread);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto due = [this] { return closed_ || !tasks_.empty(); };
    for (;;) {
        ++waiting_;
        bool woken = true;
        if (config_.idleExit.count() > 0)
            woken = wake_.wait_for(lock, config_.idleExit, due);
        else
            wake_.wait(lock, due);
        --waiting_;
        if (!woken) {
            // Idle long enough: this thread ends, and the next post joins it. A shut-down
            // under way has taken it already and joins it itself.
            const auto at = std::find(ids_.begin(), ids_.end(), std::this_thread::get_id());
            if (at != ids_.end()) {
                auto index = at - ids_.begin();
                ended_.push_back(std::move(threads_[static_cast<size_t>(index)]));
                threads_.erase(threads_.begin() + index);
                ids_.erase(at);
            }
            return;
        }
        // Tasks posted before the shut-down still run.
        if (tasks_.empty()) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // Counted before the lock is released; otherwise waitIdle() could find the queue empty
        // while this task is still to run.
        ++running_;
        lock.unlock();
        task();
        task = nullptr;  // captures are released on this thread, before the queue is idle
        lock.lock();
        --running_;
        if (tasks_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace vorlind
