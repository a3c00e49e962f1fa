#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/seam/poll_rules.h"
#include "app/seam/poll_timer.h"
#include "tests/support/poll.h"
#include "tests/support/thread_sleep.h"

namespace {

using namespace std::chrono_literals;
using Clock = vorlind::poll_rules::Clock;

// When the next tick is due, in milliseconds from the grid's start, after a tick due at `due`
// that finished at `now`.
TEST(PollRules, TicksKeepToTheGridAndCatchUpOnceAfterAnOverrun) {
    struct Row {
        int due, now, next;
    };
    const Row rows[] = {
        {0, 0, 100},      // a quick tick: the next grid point
        {0, 99, 100},     // a slow tick still inside its period: the grid is kept, no drift
        {0, 100, 100},    // finished on the next point: due at once
        {0, 150, 100},    // overran one point: one catch-up, at once
        {0, 350, 300},    // overran three points: one catch-up at the latest missed one
        {300, 310, 400},  // after the catch-up, back on the grid
        {500, 799, 700},
    };
    const Clock::time_point start{};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.due);
        SCOPED_TRACE(r.now);
        const auto next =
            vorlind::poll_rules::nextTick(start + std::chrono::milliseconds(r.due), 100ms,
                                          start + std::chrono::milliseconds(r.now));
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(next - start).count(),
                  r.next);
    }
}

// The first tick comes at once, long before a period has passed; every tick runs on the
// timer's own thread, never two at once, and none before its grid point.
TEST(PollTimer, FirstTickAtOnceThenOnePerPeriodOnItsOwnThread) {
    {
        std::atomic<int> ticks{0};
        vorlind::PollTimer timer({"test-poll", std::chrono::hours(1)}, [&] { ++ticks; });
        ASSERT_TRUE(vtest::eventually([&] { return ticks.load() == 1; }));
    }
    std::mutex m;
    std::vector<Clock::time_point> at;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<int> overlapped{0};
    const auto before = Clock::now();
    vorlind::PollTimer timer({"test-poll", 10ms}, [&] {
        if (++inside > 1) ++overlapped;
        {
            std::lock_guard<std::mutex> lock(m);
            at.push_back(Clock::now());
            threads.insert(std::this_thread::get_id());
        }
        --inside;
    });
    ASSERT_TRUE(vtest::eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return at.size() >= 6;
    }));
    timer.cancel();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(overlapped.load(), 0);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    for (size_t k = 1; k < at.size(); ++k) EXPECT_GE(at[k] - before, k * 10ms) << k;
}

// A new period, and a tick asked for, each tick at once, long before the old period is up;
// setting the period it already has asks for nothing. The timer keeps ticking after them.
TEST(PollTimer, ANewPeriodOrATickAskedForTicksAtOnce) {
    std::atomic<int> ticks{0};
    vorlind::PollTimer timer({"test-poll", std::chrono::hours(1)}, [&] { ++ticks; });
    ASSERT_TRUE(vtest::eventually([&] { return ticks.load() == 1; }));
    timer.tickNow();
    ASSERT_TRUE(vtest::eventually([&] { return ticks.load() == 2; }));
    timer.setPeriod(std::chrono::hours(2));
    ASSERT_TRUE(vtest::eventually([&] { return ticks.load() == 3; }));
    timer.setPeriod(5ms);
    ASSERT_TRUE(vtest::eventually([&] { return ticks.load() >= 8; }));
}

// With no period the timer ticks once at its start and then only when asked to; between
// those its thread sleeps with no time limit. A period given later ticks again by itself,
// and taking it away again puts the thread back to sleep.
TEST(PollTimer, WithNoPeriodItTicksOnlyWhenAsked) {
    std::atomic<int> ticks{0};
    vorlind::PollTimer timer({"test-kicked", vorlind::PollTimer::kUntilKicked}, [&] { ++ticks; });
    const auto asleep = [] { return vtest::allSleepWithoutTimeLimit("test-kicked"); };
    ASSERT_TRUE(vtest::eventually([&] { return ticks.load() == 1 && asleep(); }));
    for (int want = 2; want <= 4; ++want) {
        timer.tickNow();
        ASSERT_TRUE(vtest::eventually([&] { return ticks.load() == want && asleep(); })) << want;
    }
    timer.setPeriod(1ms);
    ASSERT_TRUE(vtest::eventually([&] { return ticks.load() >= 10; }));
    timer.setPeriod(vorlind::PollTimer::kUntilKicked);
    ASSERT_TRUE(vtest::eventually(asleep));
    const int settled = ticks.load();
    timer.tickNow();
    ASSERT_TRUE(vtest::eventually([&] { return ticks.load() == settled + 1 && asleep(); }));
}

// cancel() from inside a tick ends the ticks; a tick may also drop the last owner of its own
// timer.
TEST(PollTimer, ATickMayCancelOrDestroyItsOwnTimer) {
    std::atomic<int> ticks{0};
    vorlind::PollTimer* self = nullptr;
    std::atomic<bool> ready{false};
    vorlind::PollTimer cancelling({"test-poll", 1ms}, [&] {
        if (!ready.load()) return;
        if (++ticks == 3) self->cancel();
    });
    self = &cancelling;
    ready = true;
    ASSERT_TRUE(vtest::eventually([&] { return cancelling.isCancelled(); }));
    const int seen = ticks.load();
    EXPECT_EQ(seen, 3);

    auto owner = std::make_shared<std::unique_ptr<vorlind::PollTimer>>();
    std::mutex m;
    std::atomic<bool> destroyed{false};
    {
        std::lock_guard<std::mutex> lock(m);
        *owner = std::make_unique<vorlind::PollTimer>(
            vorlind::PollTimer::Config{"test-poll", 1ms}, [&m, &destroyed, owner] {
                std::unique_ptr<vorlind::PollTimer> last;
                {
                    std::lock_guard<std::mutex> lock(m);
                    last = std::move(*owner);
                }
                last.reset();  // the timer goes from inside its own tick
                destroyed = true;
            });
    }
    ASSERT_TRUE(vtest::eventually([&] { return destroyed.load(); }));
}

// A tick held up (a call into a busy engine) is waited for only as long as the timer's
// stopWait: the owner goes on, and the tick ends on its own thread later with what it holds.
TEST(PollTimer, DestroyingWaitsForAHeldTickOnlyUpToItsStopWait) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, open = false, finished = false;
    };
    auto gate = std::make_shared<Gate>();
    auto timer = std::make_unique<vorlind::PollTimer>(
        vorlind::PollTimer::Config{"test-poll", 1ms, 50ms}, [gate] {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->entered = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->open; });
            gate->finished = true;
            gate->changed.notify_all();
        });
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, vtest::kWaitLimit, [&] { return gate->entered; }));
    }
    timer.reset();  // returns with the tick still held
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        EXPECT_FALSE(gate->finished);
        gate->open = true;
    }
    gate->changed.notify_all();
    std::unique_lock<std::mutex> lock(gate->mutex);
    EXPECT_TRUE(gate->changed.wait_for(lock, vtest::kWaitLimit, [&] { return gate->finished; }));
}

}  // namespace
