#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlind {

// Background work of the app: a small pool (several threads, no order between tasks) or a
// named serial queue (one thread, tasks in posting order, one at a time). Work that calls
// into the engine and may block runs here and hands its result to the main thread.
// Threads start when work finds none free (up to Config::threads) and end once they have
// been idle for Config::idleExit: an app that only plays keeps none of them.
//
// Threads: post(), waitIdle() and isCurrent() from any thread; shutDown() and the
// destructor from any thread but the queue's own. A task that posts to its own queue is
// fine; one that waits for its own queue would wait forever.
class WorkQueue {
public:
    struct Config {
        std::string name;  // thread names: the name, cut to 15 characters
        int threads = 1;   // 1: serial
        // platform::ThreadConfig's priority: 0 keeps what the creator has (user-initiated
        // work), below 0 is background (utility work, engine destruction).
        std::int32_t priority = 0;
        // How long a thread waits for work before it ends; zero: it never does.
        std::chrono::milliseconds idleExit{5000};
    };

    explicit WorkQueue(Config config);
    ~WorkQueue();  // shutDown()
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    static Config serial(std::string name, std::int32_t priority = 0);
    static Config pool(std::string name, int threads, std::int32_t priority = 0);

    // False, and the task is dropped, once shut down.
    bool post(std::function<void()> task);
    // Waits until no task waits or runs; false when `timeout` passed first.
    bool waitIdle(std::chrono::milliseconds timeout);
    // Stops taking tasks, lets the ones already posted finish, and joins the threads.
    void shutDown();
    // The same within `limit`: false when tasks were still waiting or running then. The
    // threads are left as they are; the queue must then outlive them (the program ends
    // without destroying it).
    bool shutDownWithin(std::chrono::milliseconds limit);
    // Whether the calling thread is one of this queue's.
    bool isCurrent() const;
    const std::string& name() const { return config_.name; }

private:
    void run();
    // Called with the lock held: one more thread when the waiting tasks outnumber the
    // threads free to take them.
    void growForWaitingTasks();
    // The threads that have ended, to be joined outside the lock.
    std::vector<std::thread> takeEnded();

    const Config config_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;  // live ones, in the order ids_ names them
    std::vector<std::thread::id> ids_;
    std::vector<std::thread> ended_;  // ended on their own, not yet joined
    int running_ = 0;
    int waiting_ = 0;  // threads waiting for work
    bool closed_ = false;
};

}  // namespace vorlind
