/*
 * Checks how a requested priority turns into a scheduling change, then how real threads carry it
 * out. The planning tests pass the current scheduling in as data, so they start no threads and
 * need no privileges. The thread tests let the started closure report back through a promise or an
 * atomic, and join before the closure's captures go out of scope. The last test covers the life
 * cycle: one run at a time, then reuse of the same object.
 */
#include "engine/foundation/thread.h"
#include "engine/foundation/thread_priority.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <future>
#include <string>

using platform::CurrentScheduling;
using platform::SchedulingChange;

TEST(PlanThreadPriority, KeepsTheOrderBackgroundDefaultRaisedRealtime) {
    struct Case {
        int priority;
        CurrentScheduling current;
        SchedulingChange change;
        int value;  // nice or FIFO priority
    };
    // Each row gives a request, the thread's present state as real-time flag and nice, and the
    // outcome. A request of 5 at nice 0 moves to kRaisedNice, but at nice -5 nothing changes, and
    // 200 is capped at kMaxFifoPriority.
    const Case cases[] = {
        {0, {false, 0}, SchedulingChange::None, 0},
        {0, {false, 7}, SchedulingChange::None, 0},
        {-1, {false, 0}, SchedulingChange::Nice, platform::kBackgroundNice},
        {-1, {false, 15}, SchedulingChange::None, 0},  // already nicer than utility
        {-1, {true, 0}, SchedulingChange::Nice, platform::kBackgroundNice},
        {5, {false, 0}, SchedulingChange::Nice, platform::kRaisedNice},
        {1, {false, 10}, SchedulingChange::Nice, platform::kRaisedNice},
        {5, {false, -5}, SchedulingChange::None, 0},   // already user-initiated
        {9, {false, -12}, SchedulingChange::None, 0},  // higher than user-initiated stays
        {5, {true, 0}, SchedulingChange::None, 0},     // a real-time thread is not lowered
        {10, {false, 0}, SchedulingChange::Fifo, 10},
        {63, {false, 0}, SchedulingChange::Fifo, 63},
        {200, {false, 0}, SchedulingChange::Fifo, platform::kMaxFifoPriority},
    };
    for (const Case& c : cases) {
        const auto plan = platform::planThreadPriority(c.priority, c.current);
        SCOPED_TRACE("priority " + std::to_string(c.priority) + " nice " +
                     std::to_string(c.current.nice));
        EXPECT_EQ(plan.change, c.change);
        // The planned number is compared only for the matching kind of change; the 0 in the None
        // rows is a filler that no check reads.
        if (c.change == SchedulingChange::Nice) {
            EXPECT_EQ(plan.nice, c.value);
        }
        if (c.change == SchedulingChange::Fifo) {
            EXPECT_EQ(plan.fifoPriority, c.value);
        }
    }
}

namespace {

std::string currentName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

int currentNice() {
    errno = 0;
    // On Linux nice belongs to the single thread, so passing the thread id reads the calling
    // thread's own value and not that of the main thread.
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

}  // namespace

TEST(Thread, NamesTheThreadCutTo15CharactersAndAppliesUtilityNice) {
    platform::Thread thread;
    std::promise<std::pair<std::string, int>> seen;
    platform::ThreadConfig config;
    config.name = "a_very_long_thread_name";
    config.priority = -1;
    ASSERT_TRUE(thread.start([&] { seen.set_value({currentName(), currentNice()}); }, config));
    // Blocks until the closure has reported from inside the new thread, where the name and nice
    // are already expected to be in force.
    const auto [name, nice] = seen.get_future().get();
    thread.join();
    EXPECT_EQ(name, "a_very_long_thr");
    // At least, not equal: a new thread inherits its creator's nice, and the plan leaves a thread
    // alone that is already nicer than kBackgroundNice.
    EXPECT_GE(nice, platform::kBackgroundNice);
}

TEST(Thread, ARefusedRealtimeRaiseIsNotFatal) {
    platform::Thread thread;
    std::atomic<bool> ran{false};
    platform::ThreadConfig config;
    config.name = "rt_probe";
    // A FIFO priority normally needs a privilege, so the raise may be refused or granted here; the
    // test holds in both cases because it only asks that the closure ran.
    config.priority = 63;
    ASSERT_TRUE(thread.start([&] { ran = true; }, config));
    thread.join();
    EXPECT_TRUE(ran);
}

TEST(Thread, RefusesASecondStartWhileRunningAndRestartsAfterwards) {
    platform::Thread thread;
    std::promise<void> release;
    // The gate keeps the first closure alive, so that the second start surely meets a running
    // thread.
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> runs{0};
    platform::ThreadConfig config;
    config.name = "restart";
    ASSERT_TRUE(thread.start(
        [&] {
            gate.wait();
            ++runs;
        },
        config));
    EXPECT_TRUE(thread.isRunning());
    EXPECT_FALSE(thread.start([&] { runs += 100; }, config));
    release.set_value();
    while (thread.isRunning()) std::this_thread::yield();
    ASSERT_TRUE(thread.start([&] { ++runs; }, config));  // joins the finished one first
    thread.join();
    // One from each accepted start; had the refused closure run, the sum would be at least 100
    // higher.
    EXPECT_EQ(runs.load(), 2);
    EXPECT_FALSE(thread.isRunning());
}
