/*
 * Checks that a queue runs its jobs one at a time, in posting order, and that destroying it first
 * finishes what is queued. The jobs write to plain vectors without a lock, which is sound only
 * because one worker runs them and the test reads after the queue is gone.
 */
#include "engine/foundation/worker_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace player {
namespace {

TEST(WorkerQueue, JobsFromSeveralThreadsRunOneAtATimeInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kJobs = 200;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    {
        WorkerQueue queue;
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kJobs; ++i) {
                    queue.post([&, t, i] {
                        // fetch_add returns the value before the addition, so anything but 0 means
                        // that another job is between its own add and sub.
                        if (running.fetch_add(1) != 0) {
                            overlapped = true;
                        }
                        seen[static_cast<size_t>(t)].push_back(i);  // only the worker writes
                        running.fetch_sub(1);
                    });
                }
            });
        }
        for (std::thread& p : posters) {
            // Every post must be finished before the queue goes out of scope, or a poster would
            // use a destroyed object.
            p.join();
        }
    }  // destruction drains
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[static_cast<size_t>(t)].size(), static_cast<size_t>(kJobs));
        for (int i = 0; i < kJobs; ++i) {
            EXPECT_EQ(seen[static_cast<size_t>(t)][static_cast<size_t>(i)], i);
        }
    }
}

TEST(WorkerQueue, DestructionRunsQueuedJobsAndJobsTheyPost) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::vector<int> order;
    auto queue = std::make_unique<WorkerQueue>();
    // unique_ptr::reset clears its pointer before it deletes the object, so a job that runs during
    // destruction can't go through queue and needs this plain pointer.
    WorkerQueue* raw = queue.get();
    // The first job holds the worker so that the rest are still queued at destruction.
    queue->post([&] {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; }));
        order.push_back(0);
        raw->post([&] { order.push_back(9); });  // posted while the queue is being destroyed
    });
    for (int i = 1; i <= 3; ++i) {
        queue->post([&, i] { order.push_back(i); });
    }
    // The destructor waits for the held job, so it runs on a thread of its own; on this one the
    // release below would never be reached.
    std::thread destroyer([&] { queue.reset(); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    destroyer.join();
    // 9 comes last because it was posted by job 0 while 1 to 3 were already waiting.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 9}));
}

TEST(WorkerQueue, IdleQueueEnds) {
    // Nothing queued: the waiting worker wakes on destruction and the join returns.
    for (int i = 0; i < 20; ++i) {
        // Destroyed at once, so over the rounds the worker may be caught before or during its
        // wait.
        WorkerQueue queue;
    }
    std::atomic<int> ran{0};
    {
        WorkerQueue queue;
        queue.post([&] { ran++; });
    }
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace player
