#include "engine/foundation/thread_reaper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/poll.h"

using namespace std::chrono_literals;

TEST(ThreadReaper, RunsClosuresInOrderOnItsOwnThreadAndReleasesCapturesThere) {
    std::mutex m;
    std::vector<int> order;
    std::thread::id releasedOn;
    std::promise<std::thread::id> reaperThread;
    {
        player::ThreadReaper reaper;
        reaper.start();
        reaper.submit([&] { reaperThread.set_value(std::this_thread::get_id()); });
        for (int i = 0; i < 5; ++i)
            reaper.submit([&, i] {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(i);
            });
        // The last reference to this object dies with the closure.
        std::shared_ptr<int> last(new int(1), [&](int* p) {
            releasedOn = std::this_thread::get_id();
            delete p;
        });
        reaper.submit([held = std::move(last)] {});
        // A closure may submit more work; it runs after the submitting one, on the same thread.
        reaper.submit([&] {
            const auto self = std::this_thread::get_id();
            reaper.submit([&, self] {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(self == std::this_thread::get_id() ? 100 : -100);
            });
            std::lock_guard<std::mutex> lock(m);
            order.push_back(99);
        });
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99, 100}));
    const auto reaperId = reaperThread.get_future().get();
    EXPECT_EQ(releasedOn, reaperId);
    EXPECT_NE(reaperId, std::this_thread::get_id());
}

TEST(ThreadReaper, DestructorDrainsEverythingQueuedBehindABusyClosure) {
    std::atomic<bool> release{false};
    std::vector<int> order;  // only the reaper thread writes, read after the join
    std::thread releaser;
    {
        player::ThreadReaper reaper;
        reaper.start();
        std::promise<void> busy;
        reaper.submit([&] {
            busy.set_value();
            while (!release) std::this_thread::sleep_for(1ms);
            order.push_back(0);
        });
        busy.get_future().wait();
        for (int i = 1; i <= 3; ++i) reaper.submit([&order, i] { order.push_back(i); });
        releaser = std::thread([&] {
            std::this_thread::sleep_for(30ms);
            release = true;
        });
    }  // waits for all four
    releaser.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ThreadReaper, NeverStartedDropsClosuresWithoutRunningThem) {
    bool ran = false;
    {
        player::ThreadReaper reaper;
        reaper.submit([&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

namespace {

std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

bool threadAlive(pid_t tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

}  // namespace

// The reaper holds a thread only while it has work: none once started, one for the first
// closure, none again once it has been idle a while; a closure after that still runs, off
// the submitting thread, on a thread that ends in turn.
TEST(ThreadReaper, HoldsAThreadOnlyWhileItHasWork) {
    const std::size_t before = threadCount();
    player::ThreadReaper reaper(player::ThreadReaper::Config{1ms});
    reaper.start();
    EXPECT_EQ(threadCount(), before);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::promise<pid_t> ran;
        std::future<pid_t> reaperThread = ran.get_future();
        reaper.submit([&ran] { ran.set_value(gettid()); });
        ASSERT_EQ(reaperThread.wait_for(vtest::kWaitLimit), std::future_status::ready);
        const pid_t tid = reaperThread.get();
        EXPECT_NE(tid, gettid());
        ASSERT_TRUE(vtest::eventually([tid] { return !threadAlive(tid); }));
    }
}
