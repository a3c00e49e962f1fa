#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace player {

// Background threads whose owner must outlive them: each spawned body runs on a thread of
// its own, finished threads are joined when the next one starts, and closeAndJoin refuses
// new work, raises the stop flag the bodies may read, and joins every thread.
//
// Threads: spawn, stopping and closeAndJoin from any thread, also from a body (a body
// never joins itself). closeAndJoin must not be called from a body.
class WorkerSet {
public:
    WorkerSet() = default;
    ~WorkerSet() { closeAndJoin(); }
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;

    // False (and the body is dropped) once closed or when no thread could be started.
    bool spawn(std::function<void()> body);
    bool stopping() const { return stopping_.load(); }
    void closeAndJoin();

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    std::mutex mutex_;
    std::list<Entry> entries_;
    bool closed_ = false;
    std::atomic<bool> stopping_{false};
};

}  // namespace player
