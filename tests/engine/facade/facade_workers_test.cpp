#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/facade/life_gate.h"
#include "engine/facade/worker_set.h"
#include "tests/support/poll.h"

// Every body has finished when closeAndJoin returns, bodies see the stop flag, bodies may
// start further work while open, and nothing starts once closed.
TEST(WorkerSet, ClosingJoinsEveryBodyAndRefusesNewOnes) {
    player::WorkerSet workers;
    std::atomic<int> finished{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(workers.spawn([&] {
            while (!release.load() && !workers.stopping()) std::this_thread::yield();
            finished.fetch_add(1);
        }));
    // A body that starts another one (finished threads are reaped as new ones start).
    ASSERT_TRUE(workers.spawn([&] {
        EXPECT_TRUE(workers.spawn([&] { finished.fetch_add(1); }));
        finished.fetch_add(1);
    }));
    ASSERT_TRUE(vtest::eventually([&] { return finished.load() == 2; }));
    workers.closeAndJoin();  // the waiting bodies end on the stop flag
    EXPECT_EQ(finished.load(), 10);
    EXPECT_TRUE(workers.stopping());
    EXPECT_FALSE(workers.spawn([&] { finished.fetch_add(1); }));
    EXPECT_EQ(finished.load(), 10);
}

// Work that outlives its owner finds the gate closed, on any thread, once close returned;
// what a pass-holder did before close returned is seen after it.
TEST(LifeGate, PassesAfterCloseAreClosedAndEarlierWorkIsVisible) {
    auto gate = std::make_unique<player::LifeGate>();
    const auto token = gate->token();
    std::atomic<bool> inside{false}, leave{false};
    int written = 0;
    std::thread holder([&] {
        auto pass = token.enter();
        ASSERT_TRUE(pass);
        inside = true;
        while (!leave.load()) std::this_thread::yield();
        written = 42;
    });
    ASSERT_TRUE(vtest::eventually([&] { return inside.load(); }));
    std::thread closer([&] { gate->close(); });
    leave = true;
    closer.join();
    EXPECT_EQ(written, 42) << "close returned while a pass was held";
    holder.join();
    EXPECT_FALSE(gate->isOpen());
    gate.reset();  // the token keeps the gate's state alive
    std::thread late([&] { EXPECT_FALSE(token.enter()); });
    late.join();
}
