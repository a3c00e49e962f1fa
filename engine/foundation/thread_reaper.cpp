#include "engine/foundation/thread_reaper.h"

#include <pthread.h>

namespace player {

void ThreadReaper::start() {
    thread_ = std::thread([this] {
        // Named, so that a look at the process's threads tells it from the program's own.
        pthread_setname_np(pthread_self(), "reaper");
        run();
    });
}

void ThreadReaper::submit(std::function<void()> closure) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(closure));
    }
    work_.notify_one();
}

void ThreadReaper::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !queue_.empty() || stop_; });
        if (queue_.empty()) return;
        std::function<void()> closure = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        closure();
        // The captures, and whatever last references they hold, are released here, on
        // this thread, before the reaper counts as idle again.
        closure = nullptr;
        lock.lock();
        busy_ = false;
        lock.unlock();
        idle_.notify_all();
        lock.lock();
    }
}

ThreadReaper::~ThreadReaper() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (thread_.joinable()) idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_.notify_one();
        thread_.join();
    }
}

}  // namespace player
