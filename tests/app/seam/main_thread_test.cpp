#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/seam/glib_main_thread.h"
#include "app/seam/manual_main_thread.h"
#include "tests/app/support/glib_loop.h"

namespace {

// Tasks from several threads run on the loop's thread, each poster's in its order, and
// isCurrent() tells the loop's thread from the others.
TEST(GlibMainThread, RunsPostsFromEveryThreadOnTheLoopInPostingOrder) {
    vtest::GlibLoop loop;
    vorlind::GlibMainThread main(loop.context());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::mutex m;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> offMain{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            if (main.isCurrent()) ++offMain;
            for (int i = 0; i < kPerThread; ++i) {
                main.post([&, t, i] {
                    if (!main.isCurrent()) ++offMain;
                    std::lock_guard<std::mutex> lock(m);
                    seen[t].push_back(i);
                    ++ran;
                });
            }
        });
    }
    ASSERT_TRUE(loop.runUntil([&] { return ran.load() == kThreads * kPerThread; }));
    for (auto& p : posters) p.join();
    EXPECT_EQ(offMain.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
    }
}

// One turn of the loop runs the tasks that were waiting when it began; a task posted by one
// of them waits for the next turn, so other sources of the loop run in between.
TEST(GlibMainThread, ATaskPostedDuringATurnRunsOnTheNextTurn) {
    vtest::GlibLoop loop;
    vorlind::GlibMainThread main(loop.context());
    std::vector<std::string> order;
    main.post([&] {
        order.push_back("a");
        main.post([&] { order.push_back("b"); });
    });
    main.post([&] { order.push_back("c"); });
    EXPECT_TRUE(loop.iterate());
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(loop.iterate());
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_FALSE(loop.iterate());
}

// Going away drops what still waits, and what is posted later, without running it, and
// releases what those tasks hold.
TEST(GlibMainThread, DestructionDropsWaitingAndLaterTasksAndReleasesTheirCaptures) {
    vtest::GlibLoop loop;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    bool ran = false;
    {
        vorlind::GlibMainThread main(loop.context());
        main.post([&ran, held] { ran = true; });
        held.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    while (loop.iterate()) {
    }
    EXPECT_FALSE(ran);
}

// The hand-pumped form keeps the same turn rule, which tests of the app rely on.
TEST(ManualMainThread, ATurnRunsOnlyWhatWaitedWhenItBegan) {
    vorlind::ManualMainThread main;
    std::vector<int> order;
    main.post([&] {
        order.push_back(1);
        main.post([&] { order.push_back(3); });
    });
    main.post([&] { order.push_back(2); });
    EXPECT_EQ(main.runTurn(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(main.pending(), 1u);
    EXPECT_EQ(main.runUntilIdle(), 1u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    std::thread other([&] { EXPECT_FALSE(main.isCurrent()); });
    other.join();
    EXPECT_TRUE(main.isCurrent());
}

}  // namespace
