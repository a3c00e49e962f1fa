#include "engine/foundation/event_loop.h"

#include "engine/foundation/logger.h"
#include "engine/foundation/run_on_loop.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_sleep.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using player::EventLoop;
using vtest::eventually;
using vtest::LoopThread;

namespace {

// Waits until every task posted so far has run.
void barrier(EventLoop& loop) {
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop, [] {}, 5s));
}

}  // namespace

TEST(EventLoop, RunsTasksPostedBeforeRunInOrderAndNestedPostsInTheNextDrain) {
    EventLoop loop;
    std::vector<std::string> order;  // touched on the loop thread only
    loop.post([&] {
        order.push_back("a");
        loop.post([&] { order.push_back("nested"); });
        loop.onLoop([&] { order.push_back("inline"); });  // on the loop thread: at once
    });
    loop.post([&] { order.push_back("b"); });
    loop.onLoop([&] { order.push_back("c"); });  // not the loop thread: queued
    LoopThread thread(loop);
    barrier(loop);  // may run in the first drain, before "nested" ...
    barrier(loop);  // ... but this one is posted after it
    thread.stop();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "inline", "b", "c", "nested"}));
    EXPECT_FALSE(loop.isRunning());
}

TEST(EventLoop, AStopWhileNotRunningIsForgottenAndRunCanBeCalledAgain) {
    EventLoop loop;
    loop.stop();
    for (int round = 0; round < 2; ++round) {
        LoopThread thread(loop);
        std::atomic<bool> onLoopThread{false};
        loop.post([&] { onLoopThread = loop.isLoopThread(); });
        barrier(loop);
        EXPECT_TRUE(onLoopThread);
        EXPECT_TRUE(loop.isRunning());
        EXPECT_FALSE(loop.isLoopThread());
    }
}

TEST(EventLoopTimers, IdsCountFromOneAndZeroDelaysRunOnce) {
    EventLoop loop;
    std::atomic<int> timeoutRuns{0}, zeroIntervalRuns{0};
    EXPECT_EQ(loop.setTimeout([&] { ++timeoutRuns; }, 0), 1u);
    EXPECT_EQ(loop.setInterval([&] { ++zeroIntervalRuns; }, 0), 2u);
    LoopThread thread(loop);
    ASSERT_TRUE(eventually([&] { return timeoutRuns == 1 && zeroIntervalRuns == 1; }));
    std::this_thread::sleep_for(30ms);
    barrier(loop);
    EXPECT_EQ(timeoutRuns.load(), 1);
    EXPECT_EQ(zeroIntervalRuns.load(), 1);  // no repeat: a one-shot, released afterwards
    EXPECT_EQ(loop.stats().timers, 0u);
}

TEST(EventLoopTimers, ATimerClearedFromItsOwnClosureRunsOnceAndIsReleasedOnce) {
    EventLoop loop;
    std::atomic<int> intervalRuns{0}, timeoutRuns{0};
    auto intervalId = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto timeoutId = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The captured object must stay alive until the closure returns, though cleared inside.
    auto alive = std::make_shared<int>(7);
    LoopThread thread(loop);
    *intervalId = loop.setInterval(
        [&, intervalId, alive] {
            ++intervalRuns;
            loop.clearTimer(*intervalId);
            EXPECT_EQ(*alive, 7);
        },
        5);
    *timeoutId = loop.setTimeout(
        [&, timeoutId, alive] {
            loop.clearTimer(*timeoutId);
            EXPECT_EQ(*alive, 7);
            ++timeoutRuns;
        },
        5);
    ASSERT_TRUE(eventually([&] { return intervalRuns == 1 && timeoutRuns == 1; }));
    std::this_thread::sleep_for(40ms);
    barrier(loop);
    EXPECT_EQ(intervalRuns.load(), 1);
    EXPECT_EQ(timeoutRuns.load(), 1);
    const auto stats = loop.stats();
    EXPECT_EQ(stats.timers, 0u);
    EXPECT_EQ(stats.pendingCancellations, 0u);
    EXPECT_EQ(alive.use_count(), 1);  // both closures were destroyed
}

TEST(EventLoopTimers, ClearedBeforeCreationNeverStartsAndLeavesNoCancellation) {
    EventLoop loop;
    std::atomic<int> runs{0};
    // Not running yet: creation and clear steps both wait in the queue.
    const auto early = loop.setTimeout([&] { ++runs; }, 0);
    loop.clearTimer(early);
    loop.clearTimer(9999);  // never existed
    EXPECT_EQ(loop.stats().pendingCancellations, 2u);

    LoopThread thread(loop);
    // Running, but busy: the creation step from this thread has not run when we clear.
    std::promise<void> release;
    auto gate = release.get_future().share();
    loop.post([gate] { gate.wait(); });
    const auto late = loop.setTimeout([&] { ++runs; }, 0);
    loop.clearTimer(late);
    release.set_value();
    std::this_thread::sleep_for(30ms);
    barrier(loop);
    EXPECT_EQ(runs.load(), 0);
    const auto stats = loop.stats();
    EXPECT_EQ(stats.timers, 0u);
    EXPECT_EQ(stats.pendingCancellations, 0u);
}

TEST(EventLoopTimers, AnIntervalClearedWhileItsClosureRunsFinishesThatRunOnly) {
    EventLoop loop;
    std::atomic<int> started{0}, finished{0};
    std::promise<void> inside, release;
    auto gate = release.get_future().share();
    LoopThread thread(loop);
    const auto id = loop.setInterval(
        [&, gate] {
            if (++started == 1) {
                inside.set_value();
                gate.wait();
            }
            ++finished;
        },
        5);
    inside.get_future().wait();
    loop.clearTimer(id);  // from this thread, while the closure runs on the loop thread
    release.set_value();
    std::this_thread::sleep_for(50ms);
    barrier(loop);
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(loop.stats().timers, 0u);
}

TEST(EventLoopTimers, TimersSetAndClearedFromManyThreadsStopFiring) {
    EventLoop loop;
    LoopThread thread(loop);
    std::atomic<int> fired{0}, timeoutsFired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const auto interval = loop.setInterval([&] { ++fired; }, 1 + (i % 3));
                const auto timeout =
                    loop.setTimeout([&] { ++timeoutsFired; }, static_cast<std::uint32_t>(i % 4));
                if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(200 * t));
                loop.clearTimer(interval);
                if (i % 3 == 0) loop.clearTimer(timeout);
            }
        });
    for (auto& t : threads) t.join();
    // Every clearTimer has returned: no interval starts again. The barrier lets a run that
    // had already started finish.
    barrier(loop);
    const int settled = fired.load();
    std::this_thread::sleep_for(30ms);
    barrier(loop);
    EXPECT_EQ(fired.load(), settled);
    // The uncleared timeouts fire once each and are released.
    EXPECT_TRUE(eventually([&] { return loop.stats().timers == 0; }));
    EXPECT_LE(timeoutsFired.load(), 400);
    EXPECT_EQ(loop.stats().pendingCancellations, 0u);
}

TEST(RunOnLoopAndWait, RunsInlineOnTheLoopThreadOrWithoutARunningLoop) {
    EventLoop loop;
    EXPECT_TRUE(player::runOnLoopAndWait(loop, nullptr, 10ms));
    std::thread::id ranOn;
    EXPECT_TRUE(player::runOnLoopAndWait(
        loop, [&] { ranOn = std::this_thread::get_id(); }, 10ms));
    EXPECT_EQ(ranOn, std::this_thread::get_id());  // not running: inline on the caller

    LoopThread thread(loop);
    std::atomic<bool> nestedInline{false};
    EXPECT_TRUE(player::runOnLoopAndWait(
        loop,
        [&] {
            bool ran = false;
            // On the loop thread a nested wait would dead-lock; it runs inline instead.
            EXPECT_TRUE(player::runOnLoopAndWait(
                loop, [&] { ran = true; }, 10ms));
            nestedInline = ran;
            ranOn = std::this_thread::get_id();
        },
        5s));
    EXPECT_TRUE(nestedInline);
    EXPECT_EQ(ranOn, thread.id());
}

TEST(RunOnLoopAndWait, ATaskNotStartedInTimeIsAbandonedAndOneStartedIsWaitedFor) {
    EventLoop loop;
    LoopThread thread(loop);
    std::promise<void> release;
    auto gate = release.get_future().share();
    loop.post([gate] { gate.wait(); });
    // The loop is blocked: the wait gives up, and the task (which points at this frame)
    // must never run once the caller has left.
    std::atomic<bool> abandonedRan{false};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(player::runOnLoopAndWait(
        loop, [&abandonedRan] { abandonedRan = true; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    release.set_value();
    barrier(loop);
    EXPECT_FALSE(abandonedRan);

    // A task that starts in time but outlasts the time-out is waited for to its end (its
    // captures are still in use, so returning early would leave them dangling).
    bool finished = false;
    const auto callStart = std::chrono::steady_clock::now();
    EXPECT_TRUE(player::runOnLoopAndWait(
        loop,
        [&] {
            std::this_thread::sleep_until(callStart + 1200ms);
            finished = true;
        },
        1s));
    EXPECT_TRUE(finished);
}

TEST(EventLoopWork, JobsRunOnTheWorkerPoolAndCompleteOnTheLoop) {
    EventLoop loop;
    std::promise<std::pair<std::thread::id, std::thread::id>> first;
    std::thread::id workOn;
    // Queued before the loop runs, from the owner's thread.
    loop.queueWork([&] { workOn = std::this_thread::get_id(); },
                   [&] {
                       first.set_value({workOn, std::this_thread::get_id()});
                   },
                   "before-run");
    LoopThread thread(loop);
    const auto [work, done] = first.get_future().get();
    EXPECT_NE(work, thread.id());
    EXPECT_EQ(done, thread.id());

    // From a foreign thread while the loop runs.
    std::atomic<int> doneCount{0};
    for (int i = 0; i < 20; ++i) loop.queueWork([] {}, [&] { ++doneCount; }, nullptr);
    EXPECT_TRUE(eventually([&] { return doneCount == 20; }));
    EXPECT_TRUE(eventually([&] { return loop.stats().outstandingJobs == 0; }));
}

// An idle loop has no timer of its own: its thread sleeps until something is posted. The
// watchdog that looks for stalled jobs runs only while a job is on its way.
TEST(EventLoopWork, AnIdleLoopSleepsWithoutATimeLimitAndTheWatchdogRunsOnlyWithJobs) {
    EventLoop loop;
    LoopThread thread(loop);
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop, [] { pthread_setname_np(pthread_self(), "idle-loop-test"); }, 5s));
    ASSERT_TRUE(eventually([] { return vtest::allSleepWithoutTimeLimit("idle-loop-test"); }));

    std::mutex m;
    std::condition_variable changed;
    bool started = false, release = false;
    std::atomic<int> done{0};
    loop.queueWork(
        [&] {
            std::unique_lock<std::mutex> lock(m);
            started = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        },
        [&] { ++done; }, "held");
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(changed.wait_for(lock, vtest::kWaitLimit, [&] { return started; }));
    }
    // With a job running the loop waits with a limit: the watchdog's next look.
    ASSERT_TRUE(eventually([] {
        const auto calls = vtest::blockedCallsOf("idle-loop-test");
        if (calls.size() != 1 || calls[0].size() < 7) return false;
        const bool inEpoll = calls[0][0] == std::to_string(SYS_epoll_pwait) ||
                             calls[0][0] == std::to_string(SYS_epoll_wait);
        return inEpoll && !vtest::sleepsWithoutTimeLimit(calls[0]);
    }));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(eventually([&] { return done == 1; }));
    EXPECT_TRUE(eventually([] { return vtest::allSleepWithoutTimeLimit("idle-loop-test"); }));
}

TEST(EventLoopWork, TheWatchdogNamesStalledJobsWithoutCancellingThem) {
    vtest::TempDir dir;
    auto& logger = AudioLogger::getInstance();
    std::mutex m;
    std::vector<std::string> warnings;
    logger.setLogDirectory(dir.path().c_str());
    logger.setLogCallback([&](const AudioLogger::LogMessage& msg) {
        if (std::string(msg.tag) != "EventLoop") return;
        std::lock_guard<std::mutex> lock(m);
        warnings.push_back(msg.text);
    });
    logger.init();

    EventLoop::Config config;
    config.watchdogIntervalMs = 100;
    config.stallThresholdMs = 1000;
    std::atomic<int> done{0};
    {
        EventLoop loop(config);
        LoopThread thread(loop);
        loop.queueWork([] { std::this_thread::sleep_for(1300ms); }, [&] { ++done; },
                       "slow-analysis");
        std::this_thread::sleep_for(400ms);
        loop.queueWork([] { std::this_thread::sleep_for(1500ms); }, [&] { ++done; }, nullptr);
        EXPECT_TRUE(eventually([&] { return done == 2; }));
    }
    logger.deinit();
    logger.setLogCallback(nullptr);
    logger.setLogDirectory(nullptr);

    bool labelled = false, unlabeled = false;
    for (const auto& w : warnings) {
        int age = 0;
        if (std::sscanf(w.c_str(),
                        "worker pool: 2 in flight, 1 stalled >1s; longest 'slow-analysis' %dms",
                        &age) == 1 &&
            age >= 1000)
            labelled = true;
        if (std::sscanf(w.c_str(),
                        "worker pool: 1 in flight, 1 stalled >1s; longest '(unlabeled)' %dms",
                        &age) == 1 &&
            age >= 1000)
            unlabeled = true;
    }
    EXPECT_TRUE(labelled);
    EXPECT_TRUE(unlabeled);
    EXPECT_EQ(done.load(), 2);
}

TEST(EventLoopDestruction, WaitsForRunningJobsAndReleasesEverythingElse) {
    auto token = std::make_shared<int>(0);
    std::atomic<bool> jobDone{false}, taskRan{false}, timerRan{false};
    auto* foreign = new uv_timer_t;  // a handle another component left open
    {
        EventLoop loop;
        {
            LoopThread thread(loop);
            std::promise<void> started;
            loop.queueWork(
                [&] {
                    started.set_value();
                    std::this_thread::sleep_for(200ms);
                },
                [&] { jobDone = true; }, "teardown");
            started.get_future().wait();
            barrier(loop);
            ASSERT_TRUE(player::runOnLoopAndWait(
                loop,
                [&] {
                    uv_timer_init(loop.uvLoop(), foreign);
                    uv_timer_start(
                        foreign, [](uv_timer_t*) {}, 60000, 0);
                },
                5s));
        }
        loop.post([&, token] { taskRan = true; });
        loop.setTimeout([&, token] { timerRan = true; }, 60000);
        loop.setInterval([token] {}, 1);
    }
    EXPECT_TRUE(jobDone);  // the grace let the job and its completion finish
    EXPECT_FALSE(taskRan);
    EXPECT_FALSE(timerRan);
    EXPECT_EQ(token.use_count(), 1);  // queued task and timer closures were destroyed
    delete foreign;
}

TEST(EventLoopDestruction, AJobOutlivingTheGraceNeverReachesTheDestroyedLoop) {
    EventLoop::Config config;
    config.destroyGraceMs = 50;
    std::atomic<bool> doneRan{false}, workFinished{false};
    {
        EventLoop loop(config);
        LoopThread thread(loop);
        std::promise<void> started;
        loop.queueWork(
            [&] {
                started.set_value();
                std::this_thread::sleep_for(300ms);
                workFinished = true;
            },
            [&] { doneRan = true; }, "outlives");
        started.get_future().wait();
    }
    EXPECT_TRUE(eventually([&] { return workFinished.load(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(doneRan);
}
