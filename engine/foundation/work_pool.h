#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace player {

// The event loop's worker threads: jobs run on up to Config::threads threads, which start
// only when jobs wait and no thread is free, and end once they have had nothing to do for
// Config::idleExit. A player whose jobs come in bursts (a track's analysis, its seekprint,
// art and lyrics) holds no worker between them.
//
// Threads: submit() from any thread. The destructor (owner's thread) waits for nothing: idle
// threads end at once, queued jobs still run, and a thread busy with a job ends when the
// queue is empty (its shared state outlives the pool).
class WorkPool {
public:
    struct Config {
        const char* name = "loop-work";  // at most 15 characters; must outlive the pool
        int threads = 4;
        std::chrono::milliseconds idleExit{5000};
    };

    explicit WorkPool(Config config);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // A job must not let an exception escape.
    void submit(std::function<void()> job);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace player
