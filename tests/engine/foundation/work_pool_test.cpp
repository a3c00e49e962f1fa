/*
 * Follows a pool's worker threads from outside, by counting the process's threads that carry the
 * pool's name. Three jobs block on a condition variable in a pool of two, which makes the number
 * of simultaneous workers observable. After the release the count must fall to zero, and one more
 * job must bring a worker back.
 */
#include "engine/foundation/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "tests/support/poll.h"

using namespace std::chrono_literals;

namespace {

// Reads each thread's name from /proc. A thread may end between the listing and the read; getline
// then fails and the thread is not counted.
int threadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

// Workers are started by jobs, never more than the jobs waiting need nor than the pool's
// size, and end once idle; a job after that starts one again.
TEST(WorkPool, WorkersStartWithJobsUpToTheSizeAndEndWhenIdle) {
    player::WorkPool pool(player::WorkPool::Config{"test-pool", 2, 1ms});
    EXPECT_EQ(threadsNamed("test-pool"), 0);

    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int peak = 0;
    bool release = false;
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i)
        pool.submit([&] {
            std::unique_lock<std::mutex> lock(mutex);
            peak = std::max(peak, ++running);
            changed.notify_all();
            // Waiting gives up the mutex, so a second job can enter and raise running to 2 while
            // the first is still held.
            changed.wait(lock, [&] { return release; });
            --running;
            ++finished;
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, vtest::kWaitLimit, [&] { return running == 2; }));
    }
    EXPECT_EQ(threadsNamed("test-pool"), 2) << "a third worker for the third job";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(vtest::eventually([&] { return finished.load() == 3; }));
    // Still 2 although three jobs ran: the third could begin only after one of the first two had
    // left its worker.
    EXPECT_EQ(peak, 2);
    ASSERT_TRUE(vtest::eventually([] { return threadsNamed("test-pool") == 0; }));

    std::atomic<bool> ran{false};
    pool.submit([&] { ran = true; });
    ASSERT_TRUE(vtest::eventually([&] { return ran.load(); }));
    ASSERT_TRUE(vtest::eventually([] { return threadsNamed("test-pool") == 0; }));
}

}  // namespace
