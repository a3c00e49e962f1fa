#include "engine/foundation/work_pool.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/foundation/thread.h"

namespace player {

struct WorkPool::Shared {
    explicit Shared(Config c) : config(c) {}

    const Config config;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    int threads = 0;  // started and not yet ended
    int idle = 0;     // of them, waiting for a job
    bool closing = false;
};

namespace {

void work(const std::shared_ptr<WorkPool::Shared>& shared) {
    WorkPool::Shared& s = *shared;
    platform::setCurrentThreadName(s.config.name);
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        ++s.idle;
        s.wake.wait_for(lock, s.config.idleExit, [&s] { return !s.jobs.empty() || s.closing; });
        --s.idle;
        if (s.jobs.empty()) {
            // Nothing came for a while, or the pool is going: the next job starts a thread.
            --s.threads;
            return;
        }
        std::function<void()> job = std::move(s.jobs.front());
        s.jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // its captures go here, on the worker, before it waits again
        lock.lock();
    }
}

}  // namespace

WorkPool::WorkPool(Config config) : shared_(std::make_shared<Shared>(config)) {}

WorkPool::~WorkPool() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->closing = true;
    }
    shared_->wake.notify_all();
}

void WorkPool::submit(std::function<void()> job) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        Shared& s = *shared_;
        s.jobs.push_back(std::move(job));
        // A thread more only while the waiting jobs outnumber the threads free to take them.
        start = static_cast<int>(s.jobs.size()) > s.idle && s.threads < s.config.threads;
        if (start) ++s.threads;
    }
    if (start) {
        try {
            std::thread([shared = shared_] { work(shared); }).detach();
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            --shared_->threads;
            // The job waits for a thread that starts with a later one, or for a busy one.
            std::fputs("[WorkPool] Failed to start a worker thread\n", stderr);
        }
    }
    shared_->wake.notify_one();
}

}  // namespace player
