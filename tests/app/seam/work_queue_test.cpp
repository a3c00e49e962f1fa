#include <gtest/gtest.h>

#include <dirent.h>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/seam/work_queue.h"
#include "tests/support/poll.h"

namespace {

using namespace std::chrono_literals;

// The threads of this process that carry `name`.
int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    closedir(tasks);
    return count;
}

// A serial queue runs its tasks one at a time, in posting order, all on one thread that is
// not the poster's.
TEST(WorkQueue, SerialRunsOneAtATimeInOrderOnOneThread) {
    vorlind::WorkQueue queue(vorlind::WorkQueue::serial("test-serial"));
    std::mutex m;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<int> overlapped{0};
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(queue.post([&, i] {
            if (++inside > 1) ++overlapped;
            {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
            }
            EXPECT_TRUE(queue.isCurrent());
            --inside;
        }));
    }
    ASSERT_TRUE(queue.waitIdle(vtest::kWaitLimit));
    EXPECT_EQ(overlapped.load(), 0);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_FALSE(queue.isCurrent());
}

// A pool's threads run tasks side by side: three tasks that each wait for all three to have
// started can only finish on three threads at once.
TEST(WorkQueue, PoolRunsTasksSideBySide) {
    vorlind::WorkQueue pool(vorlind::WorkQueue::pool("test-pool", 3));
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        pool.post([&] {
            std::unique_lock<std::mutex> lock(m);
            ++started;
            cv.notify_all();
            if (cv.wait_for(lock, vtest::kWaitLimit, [&] { return started == 3; })) ++finished;
        });
    }
    ASSERT_TRUE(pool.waitIdle(vtest::kWaitLimit));
    EXPECT_EQ(finished.load(), 3);
}

// waitIdle tells a task still running from an idle queue; shutDown lets posted tasks finish
// and refuses later ones, releasing what they hold.
TEST(WorkQueue, WaitIdleSeesRunningTasksAndShutDownFinishesPostedOnes) {
    auto queue = std::make_unique<vorlind::WorkQueue>(vorlind::WorkQueue::serial("test-idle"));
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> ran{0};
    queue->post([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
        ++ran;
    });
    queue->post([&] { ++ran; });
    EXPECT_FALSE(queue->waitIdle(20ms));
    std::thread releaser([&] {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    });
    queue->shutDown();
    releaser.join();
    EXPECT_EQ(ran.load(), 2);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    EXPECT_FALSE(queue->post([held = std::move(held)] {}));
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(queue->waitIdle(vtest::kWaitLimit));
}

// A shut-down within a limit: true when the work posted before it ended in time, false with
// the threads left running while a task is held, and the queue closed to new work either way.
TEST(WorkQueue, ShutDownWithinALimitTellsWhetherTheWorkEnded) {
    vorlind::WorkQueue quick(vorlind::WorkQueue::serial("test-quick"));
    std::atomic<int> ran{0};
    ASSERT_TRUE(quick.post([&] { ++ran; }));
    EXPECT_TRUE(quick.shutDownWithin(vtest::kWaitLimit));
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(quick.post([&] { ++ran; }));

    vorlind::WorkQueue held(vorlind::WorkQueue::serial("test-held"));
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    ASSERT_TRUE(held.post([&] {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, vtest::kWaitLimit, [&] { return entered; }));
    }
    EXPECT_FALSE(held.shutDownWithin(std::chrono::milliseconds(20)));
    EXPECT_FALSE(held.post([] {}));
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
    }
    cv.notify_all();
    held.shutDown();  // joins once the task let go
}

// Threads are started by work, only as many as the work waiting needs, and end once idle:
// a queue that was never used, or not for a while, holds none; work after that still runs.
TEST(WorkQueue, ThreadsStartWithWorkAndEndWhenIdle) {
    vorlind::WorkQueue::Config config = vorlind::WorkQueue::pool("test-lazy", 4);
    config.idleExit = 1ms;
    vorlind::WorkQueue queue(config);
    EXPECT_EQ(threadsNamed("test-lazy"), 0);

    // Tasks one after another, each awaited: one thread is enough for them.
    std::set<std::thread::id> ran;
    for (int i = 0; i < 3; ++i) {
        std::atomic<bool> done{false};
        ASSERT_TRUE(queue.post([&] {
            ran.insert(std::this_thread::get_id());
            done = true;
        }));
        ASSERT_TRUE(vtest::eventually([&] { return done.load(); }));
        ASSERT_TRUE(queue.waitIdle(vtest::kWaitLimit));
    }
    EXPECT_GE(ran.size(), 1u);
    ASSERT_TRUE(vtest::eventually([] { return threadsNamed("test-lazy") == 0; }));

    std::atomic<int> after{0};
    ASSERT_TRUE(queue.post([&] { ++after; }));
    ASSERT_TRUE(queue.waitIdle(vtest::kWaitLimit));
    EXPECT_EQ(after.load(), 1);
    queue.shutDown();
    EXPECT_EQ(threadsNamed("test-lazy"), 0);
}

// A serial queue that never waits for work keeps to one thread and to posting order.
TEST(WorkQueue, SerialQueueWithoutIdleEndKeepsOneThread) {
    vorlind::WorkQueue::Config config = vorlind::WorkQueue::serial("test-kept");
    config.idleExit = 0ms;
    vorlind::WorkQueue queue(config);
    std::vector<int> order;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(queue.post([&, i] {
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        }));
    ASSERT_TRUE(queue.waitIdle(vtest::kWaitLimit));
    EXPECT_EQ(threads.size(), 1u);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(threadsNamed("test-kept"), 1);
}

}  // namespace
