#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace player {

// Runs closures one at a time, in submission order, on a thread of its own, so that work
// that may block or take long (dropping the last reference to a stream, joining a finished
// compile thread) never runs on the engine loop, an audio thread or the render thread.
// The owner calls start() once, then any thread may submit(); a closure may itself submit.
// The destructor (owner's thread) runs everything submitted before it, then joins.
class ThreadReaper {
public:
    ThreadReaper() = default;
    ~ThreadReaper();
    ThreadReaper(const ThreadReaper&) = delete;
    ThreadReaper& operator=(const ThreadReaper&) = delete;

    void start();
    void submit(std::function<void()> closure);

private:
    void run();

    std::thread thread_;
    std::deque<std::function<void()>> queue_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    bool stop_ = false;
    bool busy_ = false;
};

}  // namespace player
