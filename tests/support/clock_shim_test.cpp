/*
 * Runs this binary a second time with a clock-shifting library preloaded, and has that second
 * process judge its own clock readings and timed waits. The test spawns the child and polls for
 * its exit; in the child, a static initialiser sees the marker variable, runs the checks and exits
 * before main. Raw syscall readings serve as the unshifted reference for the libc ones. A wait
 * that ends early is caught in the child, one that ends hours late by the parent's time limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/poll.h"

extern char** environ;

namespace {

// The settings the child runs under: three hours ahead and 250 ppm fast (a skew large
// enough that a deadline left on the kernel's clock misses by minutes).
constexpr long double kOffsetS = 10800;
// Must agree, like the offset, with the strings put in the child's environment below; the expected
// readings are computed from these constants.
constexpr long double kPpm = 250;
constexpr const char* kChildVariable = "VORLIND_CLOCK_SHIM_CHILD";

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

timespec timespecOf(int64_t ns) {
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The kernel's reading, past any preloaded clock_gettime.
int64_t kernelNow(clockid_t clock) {
    timespec t{};
    syscall(SYS_clock_gettime, clock, &t);
    return nanos(t);
}

// A kernel reading of 1000 s becomes 10800 + 1000 * 1.00025 = 11800.25 s. The skew applies to the
// whole reading, not to the time since the process started.
int64_t shiftedOf(int64_t kernel) {
    return static_cast<int64_t>(kOffsetS * 1e9L +
                                static_cast<long double>(kernel) * (1 + kPpm * 1e-6L));
}

int64_t now(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return nanos(t);
}

int failures = 0;

// Records a failure and carries on, so one run of the child reports every check that failed.
void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "clock shim: %s\n", what.c_str());
    ++failures;
}

// What the child checks, under the shim: readings on the shifted clocks, and each absolute
// wait on them ending when the shifted clock reaches its deadline (not hours later, not
// early); the system clock as the kernel has it.
int childChecks() {
    for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME}) {
        // Declarators are initialised left to right, so the libc reading falls between two kernel
        // readings and must lie between their shifted values.
        const int64_t before = kernelNow(clock), read = now(clock), after = kernelNow(clock);
        // The extra nanosecond leaves room for rounding in the conversion to whole nanoseconds.
        check(read >= shiftedOf(before) && read <= shiftedOf(after) + 1,
              "clock " + std::to_string(clock) + " not shifted");
    }
    {
        const int64_t before = kernelNow(CLOCK_MONOTONIC);
        const int64_t read = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
        check(read >= shiftedOf(before) && read <= shiftedOf(kernelNow(CLOCK_MONOTONIC)) + 1,
              "steady clock not shifted");
        const int64_t r0 = kernelNow(CLOCK_REALTIME), r = now(CLOCK_REALTIME);
        check(r >= r0 && r <= kernelNow(CLOCK_REALTIME), "system clock moved");
    }

    // Each wait: given an absolute deadline on its clock, returns the code of a timed-out wait.
    struct Wait {
        const char* name;
        clockid_t clock;
        // 0 for the sleep and the timer, where reaching the deadline is success; ETIMEDOUT for the
        // rest.
        int timedOut;
        std::function<int(const timespec&)> wait;
    };
    std::mutex m;
    std::condition_variable cv;
    pthread_condattr_t monotonicAttr;
    pthread_condattr_init(&monotonicAttr);
    pthread_condattr_setclock(&monotonicAttr, CLOCK_MONOTONIC);
    pthread_cond_t monotonicCond, realtimeCond = PTHREAD_COND_INITIALIZER;
    pthread_cond_init(&monotonicCond, &monotonicAttr);
    pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER, held = PTHREAD_MUTEX_INITIALIZER;
    pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
    sem_t sem;
    // Starts at zero and is never posted, so a wait on it can only time out.
    sem_init(&sem, 0, 0);
    // Kept alive and unset until the function returns, so its future never becomes ready.
    std::promise<void> unkept;
    std::future<void> never = unkept.get_future();
    // `held` and `rw` are held by another thread throughout the waits on them.
    std::mutex gate;
    std::condition_variable gateCv;
    bool holding = false, release = false;
    std::thread holder([&] {
        pthread_mutex_lock(&held);
        pthread_rwlock_rdlock(&rw);
        std::unique_lock<std::mutex> lock(gate);
        holding = true;
        gateCv.notify_all();
        // Waiting gives up `gate`, which lets the main thread see `holding`. The thread stays
        // parked here because the locks must be released by the thread that took them.
        gateCv.wait(lock, [&] { return release; });
        pthread_rwlock_unlock(&rw);
        pthread_mutex_unlock(&held);
    });
    {
        // Without this the waits could start before the locks are taken, and would then acquire
        // them and return 0 instead of timing out.
        std::unique_lock<std::mutex> lock(gate);
        gateCv.wait(lock, [&] { return holding; });
    }
    const std::vector<Wait> waits = {
        {"clock_nanosleep", CLOCK_MONOTONIC, 0,
         [](const timespec& d) {
             int rc;
             // The deadline is absolute, so starting again after a signal does not lengthen the
             // sleep. The error is the return value, not errno.
             while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &d, nullptr)) == EINTR) {
             }
             return rc;
         }},
        {"condition_variable::wait_until", CLOCK_MONOTONIC, ETIMEDOUT,
         [&](const timespec& d) {
             std::unique_lock<std::mutex> lock(m);
             const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(nanos(d))};
             // Both ways out report ETIMEDOUT, so the clock reading taken after the wait is what
             // shows whether it ended early.
             while (std::chrono::steady_clock::now() < until)
                 if (cv.wait_until(lock, until) == std::cv_status::timeout) return ETIMEDOUT;
             return ETIMEDOUT;
         }},
        {"future::wait_until", CLOCK_MONOTONIC, ETIMEDOUT,
         [&](const timespec& d) {
             const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(nanos(d))};
             return never.wait_until(until) == std::future_status::timeout ? ETIMEDOUT : 0;
         }},
        {"pthread_cond_timedwait, monotonic", CLOCK_MONOTONIC, ETIMEDOUT,
         [&](const timespec& d) {
             pthread_mutex_lock(&plain);
             int rc;
             // Nobody signals this condition, so 0 is a spurious wake and the wait resumes with
             // the same deadline.
             while ((rc = pthread_cond_timedwait(&monotonicCond, &plain, &d)) == 0) {
             }
             pthread_mutex_unlock(&plain);
             return rc;
         }},
        {"pthread_cond_timedwait, system clock", CLOCK_REALTIME, ETIMEDOUT,
         [&](const timespec& d) {
             pthread_mutex_lock(&plain);
             int rc;
             while ((rc = pthread_cond_timedwait(&realtimeCond, &plain, &d)) == 0) {
             }
             pthread_mutex_unlock(&plain);
             return rc;
         }},
        {"sem_clockwait", CLOCK_MONOTONIC, ETIMEDOUT,
         [&](const timespec& d) {
             int rc;
             // Unlike the pthread calls, this one returns -1 and leaves the code in errno.
             while ((rc = sem_clockwait(&sem, CLOCK_MONOTONIC, &d)) != 0 && errno == EINTR) {
             }
             return rc == 0 ? 0 : errno;
         }},
        {"pthread_mutex_clocklock", CLOCK_MONOTONIC, ETIMEDOUT,
         [&](const timespec& d) { return pthread_mutex_clocklock(&held, CLOCK_MONOTONIC, &d); }},
        {"pthread_rwlock_clockwrlock", CLOCK_MONOTONIC, ETIMEDOUT,
         [&](const timespec& d) { return pthread_rwlock_clockwrlock(&rw, CLOCK_MONOTONIC, &d); }},
        {"timerfd_settime", CLOCK_MONOTONIC, 0,
         [](const timespec& d) {
             const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
             itimerspec spec{};
             spec.it_value = d;
             uint64_t expired = 0;
             // The descriptor is blocking, so the read returns only once the timer has expired. A
             // failure at any step skips the later ones and gives -1.
             const bool ok = fd >= 0 &&
                             timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0 &&
                             read(fd, &expired, sizeof expired) == sizeof expired;
             if (fd >= 0) close(fd);
             return ok ? 0 : -1;
         }},
    };
    for (const Wait& w : waits) {
        // 30 ms ahead on the wait's own clock. Taken as kernel time, a monotonic deadline would
        // lie about three hours off.
        const timespec deadline = timespecOf(now(w.clock) + 30000000);
        const int rc = w.wait(deadline);
        check(rc == w.timedOut, std::string(w.name) + " returned " + std::to_string(rc));
        check(now(w.clock) >= nanos(deadline), std::string(w.name) + " ended early");
    }
    {
        // Set under `gate` so that the holder cannot miss the change between testing it and going
        // to sleep.
        std::lock_guard<std::mutex> lock(gate);
        release = true;
    }
    gateCv.notify_all();
    holder.join();
    return failures == 0 ? 0 : 1;
}

// The child is this test binary, started again under the shim: it runs its checks before
// the test framework starts.
const int kChild = [] {
    const char* v = std::getenv(kChildVariable);
    // Leaves without running destructors or the tests, so the child does not spawn a child of its
    // own. The messages still appear, as stderr is unbuffered.
    if (v && std::string(v) == "1") std::_Exit(childChecks());
    return 0;
}();

}  // namespace

// A process run under the clock shim reads its monotonic clocks three hours ahead and
// 250 ppm fast, and each of its absolute waits on them ends at its deadline on that clock.
TEST(ClockShim, ShiftsTheMonotonicClocksAndTheDeadlinesOnThem) {
    (void)kChild;
    char self[4096];
    // readlink does not terminate the string; one byte is kept back for the terminator.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::vector<std::string> env = {
        std::string(kChildVariable) + "=1", std::string("LD_PRELOAD=") + VORLIND_CLOCK_SHIM,
        "VORLIND_TEST_CLOCK_OFFSET_S=10800", "VORLIND_TEST_CLOCK_PPM=250"};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    // These are pointers into `env`, which must stay unchanged until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = -1;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which also
    // fills `status`.
    const bool ended = vtest::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    // A stuck child is killed and reaped before the assertion below, which returns from the test
    // when it fails.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended)
        << "a wait under the shim did not end (a deadline left on the kernel's clock)";
    // The exit status has a meaning only after a normal exit, so death by a signal is ruled out
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's messages above";
}
