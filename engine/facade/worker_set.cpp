/*
 * Lists each running thread under one mutex, so a spawn either lands before closing and gets
 * joined, or is refused.
 */
#include "engine/facade/worker_set.h"

#include <system_error>

namespace player {

bool WorkerSet::spawn(std::function<void()> body) {
    std::list<Entry> done;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Taken before the splice, which moves the node into done; stepping on from it afterwards
        // would leave entries_.
        auto next = std::next(it);
        if (it->finished->load()) done.splice(done.end(), entries_, it);
        it = next;
    }
    for (auto& e : done) e.thread.join();  // already past their bodies
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread t([body = std::move(body), finished]() mutable {
            body();
            body = nullptr;  // captures go before the thread counts as finished
            finished->store(true);
        });
        entries_.push_back({std::move(t), std::move(finished)});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void WorkerSet::closeAndJoin() {
    std::list<Entry> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        stopping_.store(true);
        all.swap(entries_);
    }
    // Joins without the lock, so a body still calling spawn can take the mutex, be refused and
    // finish.
    for (auto& e : all)
        if (e.thread.joinable()) e.thread.join();
}

}  // namespace player
