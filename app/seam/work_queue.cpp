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

WorkQueue::WorkQueue(Config config) : config_(std::move(config)) {
    const int count = std::max(1, config_.threads);
    threads_.reserve(count);
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < count; ++i) {
        threads_.emplace_back([this] { run(); });
        ids_.push_back(threads_.back().get_id());
    }
}

WorkQueue::~WorkQueue() { shutDown(); }

bool WorkQueue::post(std::function<void()> task) {
    if (!task) return false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) {
            lock.unlock();
            return false;
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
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
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

bool WorkQueue::shutDownWithin(std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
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
    for (;;) {
        wake_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
        // Tasks posted before the shut-down still run.
        if (tasks_.empty()) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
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
