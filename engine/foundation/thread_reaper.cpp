#include "engine/foundation/thread_reaper.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdio>
#include <system_error>

namespace player {

namespace {

// A thread takes its maker's scheduling: a closure from an audio thread must not start the
// reaper at real-time priority or raised above the rest.
void takeDefaultPriority() {
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy != SCHED_OTHER) {
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    // On Linux the nice value is the calling thread's.
    if (getpriority(PRIO_PROCESS, 0) < 0) setpriority(PRIO_PROCESS, 0, 0);
}

}  // namespace

void ThreadReaper::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    if (!queue_.empty()) wakeLocked();
}

void ThreadReaper::submit(std::function<void()> closure) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(closure));
        if (started_) wakeLocked();
    }
    work_.notify_one();
}

void ThreadReaper::wakeLocked() {
    if (running_ || stop_) return;
    // A thread that ended for want of work has left run() already: this join is brief.
    if (thread_.joinable()) thread_.join();
    try {
        thread_ = std::thread([this] {
            // Named, so that a look at the process's threads tells it from the program's own.
            pthread_setname_np(pthread_self(), "reaper");
            run();
        });
        running_ = true;
    } catch (const std::system_error&) {
        // The next closure tries again; the destructor runs whatever is left.
        std::fputs("[ThreadReaper] Failed to start the reaper thread\n", stderr);
    }
}

void ThreadReaper::run() {
    takeDefaultPriority();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const bool woken =
            work_.wait_for(lock, config_.idleExit, [this] { return !queue_.empty() || stop_; });
        if (queue_.empty()) {
            // Stopped, or nothing came for a while: the next closure starts a thread again.
            if (stop_ || !woken) {
                running_ = false;
                return;
            }
            continue;
        }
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
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_) idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    stop_ = true;
    // Closures that found no thread (the system refused one) run here, in order; a reaper
    // never started runs none.
    while (started_ && !queue_.empty()) {
        std::function<void()> closure = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        closure();
        closure = nullptr;
        lock.lock();
    }
    lock.unlock();
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace player
