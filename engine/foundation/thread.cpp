/*
 * Starts named threads at a requested priority and joins them. The new thread sets its own
 * priority and name before running the body: it reads its current scheduling, has
 * planThreadPriority() choose a change, and carries that out with system calls. running_ tells
 * whether a body is still going, while mutex_ keeps start() and join() from touching the thread
 * handle together.
 */
#include "engine/foundation/thread.h"

#include "engine/foundation/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

CurrentScheduling readCurrentScheduling() {
    CurrentScheduling current;
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0)
        current.realtime = policy == SCHED_FIFO || policy == SCHED_RR;
    // -1 is a valid nice value as well as the error return, so only errno, cleared beforehand,
    // tells the two apart.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()));
    if (errno == 0) current.nice = nice;
    return current;
}

}  // namespace

void applyThreadPriority(const ThreadConfig& config) {
    const PriorityPlan plan = planThreadPriority(config.priority, readCurrentScheduling());
    const char* name = config.name ? config.name : "";
    switch (plan.change) {
        case SchedulingChange::None:
            break;
        case SchedulingChange::Nice:
            // On Linux a nice value set for a thread id applies to that thread alone.
            if (::setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), plan.nice) != 0)
                std::fprintf(stderr, "[thread] %s: could not raise priority\n", name);
            break;
        case SchedulingChange::Fifo: {
            sched_param param{};
            param.sched_priority = plan.fifoPriority;
            const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
            // pthread calls return the error code rather than setting errno, so rc is what gets
            // reported.
            if (rc != 0) {
                // Without the right to real-time scheduling the thread still gets ahead of
                // ordinary work as far as an unprivileged process may raise it.
                const bool raised =
                    ::setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), kRaisedNice) == 0;
                std::fprintf(stderr, "[thread] %s: real-time policy rejected (%d); running at %s\n",
                             name, rc, raised ? "raised priority" : "default priority");
            }
            break;
        }
    }
}

void setCurrentThreadName(const char* name) {
    if (!name) return;
    char shortName[16];
    std::strncpy(shortName, name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

// The thread's lambda uses this, so the object must not go before the body has ended.
Thread::~Thread() { join(); }

bool Thread::start(std::function<void()> body, const ThreadConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_.load(std::memory_order_acquire)) return false;
    // A finished thread stays joinable, and assigning over a joinable std::thread would terminate
    // the program.
    if (thread_.joinable()) thread_.join();
    // Set before the thread exists: set afterwards, it could overwrite the false stored by a body
    // that had already finished, and later starts would be refused.
    running_.store(true, std::memory_order_release);
    try {
        thread_ = std::thread([this, body = std::move(body), config]() {
            applyThreadPriority(config);
            setCurrentThreadName(config.name);
            body();
            running_.store(false, std::memory_order_release);
        });
    } catch (...) {
        running_.store(false, std::memory_order_release);
        throw;
    }
    return true;
}

void Thread::join() {
    // The mutex is held for the whole wait, so a start() made meanwhile blocks until the body
    // ends.
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) thread_.join();
}

}  // namespace platform
