/*
 * Checks AsyncQueue, which takes records pushed from several threads and hands them to one handler
 * on the event loop's thread. After the ordering test, the others destroy the queue at awkward
 * moments: inside its own handler, from another thread while the handler runs, and before the loop
 * has started. Several tests end with an empty runOnLoopAndWait task, which shows that the loop
 * has got past its earlier work.
 */
#include "engine/foundation/async_queue.h"

#include "engine/foundation/run_on_loop.h"
#include "tests/engine/foundation/loop_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using player::AsyncQueue;
using player::EventLoop;
using vtest::eventually;
using vtest::LoopThread;

TEST(AsyncQueue, HandsRecordsToTheHandlerOnTheLoopInPushOrder) {
    EventLoop loop;
    std::vector<std::pair<int, int>> got;  // loop thread only until the end
    std::atomic<int> count{0};
    std::atomic<bool> offLoop{false};
    AsyncQueue<std::pair<int, int>> queue(loop, [&](std::pair<int, int>& item) {
        if (!loop.isLoopThread()) offLoop = true;
        got.push_back(item);
        ++count;
    });
    queue.push({-1, 0});  // before the loop runs
    LoopThread thread(loop);
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i) queue.push({p, i});
        });
    for (auto& t : producers) t.join();
    // One early record plus 3 producers with 500 each make 1501.
    ASSERT_TRUE(eventually([&] { return count == 1501; }));
    // The empty task needs its turn on the loop thread, so once it returns the handler is no
    // longer running and got can be read here.
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop, [] {}, 5s));
    EXPECT_FALSE(offLoop);
    EXPECT_EQ(got.front(), std::make_pair(-1, 0));
    int next[3] = {0, 0, 0};
    // Order is checked per producer, as their records may interleave. Index 0 is skipped because
    // its -1 would index before next.
    for (std::size_t i = 1; i < got.size(); ++i) {
        ASSERT_EQ(got[i].second, next[got[i].first]);
        ++next[got[i].first];
    }
}

TEST(AsyncQueue, DestroyedInsideItsOwnHandlerDoesNotWaitForItself) {
    EventLoop loop;
    LoopThread thread(loop);
    std::atomic<int> handled{0};
    std::unique_ptr<AsyncQueue<int>> queue;
    // Creating and pushing inside one loop task queues both records before the handler can run on
    // that same thread.
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop,
        [&] {
            queue = std::make_unique<AsyncQueue<int>>(loop, [&](int&) {
                ++handled;
                // The destructor runs on the loop thread here, so waiting for the running drain
                // would wait for itself.
                queue.reset();
            });
            queue->push(1);
            queue->push(2);  // queued behind the record whose handler destroys the queue
        },
        5s));
    ASSERT_TRUE(eventually([&] { return handled > 0; }));
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop, [] {}, 5s));
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(queue, nullptr);
}

TEST(AsyncQueue, DestroyedFromAnotherThreadWaitsForARunningDrain) {
    EventLoop loop;
    LoopThread thread(loop);
    std::atomic<bool> inHandler{false}, handlerDone{false};
    auto queue =
        std::make_unique<AsyncQueue<std::shared_ptr<int>>>(loop, [&](std::shared_ptr<int>&) {
            inHandler = true;
            std::this_thread::sleep_for(100ms);
            handlerDone = true;
        });
    auto unhandled = std::make_shared<int>(0);
    queue->push(std::make_shared<int>(1));
    ASSERT_TRUE(eventually([&] { return inHandler.load(); }));
    queue->push(unhandled);
    // Must not return before the handler has finished, since the handler still writes to this
    // test's locals.
    queue.reset();
    EXPECT_TRUE(handlerDone);
    EXPECT_EQ(unhandled.use_count(), 1);  // queued behind the drain: dropped unhandled
}

TEST(AsyncQueue, DestroyedWhileTheLoopIsNotRunning) {
    EventLoop loop;
    auto item = std::make_shared<int>(0);
    {
        AsyncQueue<std::shared_ptr<int>> queue(loop, [](std::shared_ptr<int>&) { FAIL(); });
        queue.push(item);
    }
    // The queue's copy was released without help from the loop.
    EXPECT_EQ(item.use_count(), 1);
    LoopThread thread(loop);  // the closed wake-up is finished off by the loop
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop, [] {}, 5s));
}
