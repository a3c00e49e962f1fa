/*
 * Runs tasks, timers and the completions of background jobs on whichever thread calls run(), using
 * one libuv loop. Tasks from other threads go into a mutex-guarded queue and wake the loop through
 * an async handle; creating and clearing timers travels the same way, so the timer table needs no
 * lock while the loop runs. Job bodies run on a worker pool and come back through a shared list
 * and another async handle. Each job holds a reference to that shared state, which can therefore
 * outlive the loop. The destructor turns the libuv loop itself, so run() must have returned before
 * it starts.
 */
#include "engine/foundation/event_loop.h"

#include "engine/foundation/logger.h"
#include "engine/foundation/work_pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <uv.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace player {

namespace {

constexpr const char* kTag = "EventLoop";

std::chrono::steady_clock::time_point monotonicNow() { return std::chrono::steady_clock::now(); }

struct WorkInFlight {
    const char* label;
    std::chrono::steady_clock::time_point started;
};

struct Job;

// Shared with every job in flight, so that a job finishing on a worker thread after the
// loop is gone never touches freed state.
struct WorkTracking {
    std::mutex mutex;
    // Holds jobs whose body is executing on a worker; a job still waiting for a worker is absent,
    // so waiting time does not count towards a stall.
    std::unordered_map<std::uint64_t, WorkInFlight> inFlight;
    // Counted from startJob until after the completion has run, so it covers waiting, running and
    // finished jobs alike.
    std::atomic<std::uint32_t> outstanding{0};
    std::vector<Job*> finished;      // bodies done, completions not yet run on the loop
    uv_async_t* workDone = nullptr;  // null once the loop no longer takes completions
};

// Allocated by startJob and passed on as a raw pointer with one holder at a time: the pool task,
// then the finished list, then runCompletions, which deletes it. A job that ends too late goes to
// abandon instead.
struct Job {
    std::function<void()> work;
    std::function<void()> done;
    std::uint64_t id;
    const char* label;
    std::shared_ptr<WorkTracking> tracking;
};

const char* labelOf(const char* label) { return label ? label : "(unlabeled)"; }

// As many workers as libuv's own pool would have: UV_THREADPOOL_SIZE when set (1 to 1024),
// else 4.
int workerCount() {
    const char* value = std::getenv("UV_THREADPOOL_SIZE");
    // strtol gives 0 for text with no leading number, so "abc", "0" and "-3" all lead to 4
    // workers, while "8" gives 8 and "5000" is cut to 1024.
    const long n = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
    if (n <= 0) return 4;
    return n > 1024 ? 1024 : static_cast<int>(n);
}

// A job that ends after its loop has gone: its completion never runs, and it is kept
// reachable rather than destroyed on the worker.
void abandon(Job* job) {
    static std::mutex abandonedMutex;
    static auto* abandoned = new std::vector<Job*>;  // kept reachable, never freed
    std::lock_guard<std::mutex> lock(abandonedMutex);
    abandoned->push_back(job);
}

}  // namespace

struct EventLoop::Impl {
    // The libuv handle is embedded, so the record must stay allocated until libuv has finished
    // closing it.
    struct TimerRecord {
        uv_timer_t handle;
        Impl* impl;
        std::uint64_t id;
        std::function<void()> task;
        bool running = false;  // the closure is executing right now
        bool clearedWhileRunning = false;
    };

    Config config;
    uv_loop_t* loop = nullptr;
    uv_async_t postAsync;
    uv_async_t stopAsync;
    uv_timer_t watchdog;
    uv_poll_t pipePoll;
    uv_async_t workDone;
    std::unique_ptr<WorkPool> pool;
    // Both ends are set together, or both stay -1 when the pipe could not be made; stop() then
    // relies on its async handle alone.
    int pipeRead = -1;
    int pipeWrite = -1;
    // This is what ends run(); uv_stop only makes the current uv_run call return.
    std::atomic<bool> stopFlag{false};

    std::mutex postMutex;
    std::deque<std::function<void()>> postQueue;

    std::unordered_map<std::uint64_t, TimerRecord*> timers;  // loop thread only
    std::atomic<std::size_t> timerCount{0};                  // its size, for any thread
    std::atomic<std::uint64_t> nextTimerId{1};
    mutable std::mutex cancelMutex;
    // Ids marked by clearTimer whose clear has not yet taken effect. createTimer or clearStep
    // removes the mark, whichever reaches the id first.
    std::unordered_set<std::uint64_t> cancelled;

    std::shared_ptr<WorkTracking> tracking = std::make_shared<WorkTracking>();
    std::atomic<std::uint64_t> nextJobId{1};

    std::atomic<bool> running{false};
    std::atomic<pthread_t> loopThread{pthread_t{}};

    bool isLoopThread() const {
        // The acquire load pairs with the release store in run(), so a thread that sees the loop
        // running also sees the thread id stored before it.
        return running.load(std::memory_order_acquire) &&
               pthread_equal(loopThread.load(), pthread_self());
    }

    bool isCancelled(std::uint64_t id) const {
        std::lock_guard<std::mutex> lock(cancelMutex);
        return cancelled.count(id) != 0;
    }

    static void releaseTimer(TimerRecord* rec) {
        // Drops the closure and its captures right away; the record itself goes later, in the
        // close callback, because libuv still uses the handle until then.
        rec->task = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(&rec->handle),
                 [](uv_handle_t* h) { delete static_cast<TimerRecord*>(h->data); });
    }

    void createTimer(std::uint64_t id, std::function<void()> task, std::uint32_t delayMs,
                     std::uint32_t repeatMs) {
        {
            std::lock_guard<std::mutex> lock(cancelMutex);
            if (cancelled.erase(id) != 0) return;  // cleared before it existed
        }
        auto* rec = new TimerRecord;
        rec->impl = this;
        rec->id = id;
        rec->task = std::move(task);
        uv_timer_init(loop, &rec->handle);
        rec->handle.data = rec;
        timers.emplace(id, rec);
        timerCount.store(timers.size());
        uv_update_time(loop);  // the delay counts from now, not from the start of this pass
        uv_timer_start(&rec->handle, &Impl::onTimer, delayMs, repeatMs);
    }

    static void onTimer(uv_timer_t* handle) {
        auto* rec = static_cast<TimerRecord*>(handle->data);
        Impl* self = rec->impl;
        if (self->isCancelled(rec->id)) {
            uv_timer_stop(handle);  // the pending clear step releases it
            return;
        }
        // While this is set, a clearStep reached from inside the task leaves the record alone, so
        // the closure is not destroyed while it executes.
        rec->running = true;
        rec->task();
        rec->running = false;
        if (rec->clearedWhileRunning) {
            releaseTimer(rec);  // the clear step already took it out of the table
            return;
        }
        // A repeating timer keeps its record for the next firing. An interval of 0 has no repeat
        // either, so it runs once and is released here like a timeout.
        if (uv_timer_get_repeat(handle) == 0) {
            self->timers.erase(rec->id);
            self->timerCount.store(self->timers.size());
            releaseTimer(rec);
        }
    }

    void clearStep(std::uint64_t id) {
        {
            std::lock_guard<std::mutex> lock(cancelMutex);
            cancelled.erase(id);
        }
        auto it = timers.find(id);
        if (it == timers.end()) return;
        TimerRecord* rec = it->second;
        timers.erase(it);
        timerCount.store(timers.size());
        uv_timer_stop(&rec->handle);
        if (rec->running) {
            // Cleared from inside its own closure: that closure is still executing, so the
            // record is released once it returns.
            rec->clearedWhileRunning = true;
            return;
        }
        releaseTimer(rec);
    }

    static void onAsync(uv_async_t* handle) {
        auto* self = static_cast<Impl*>(handle->data);
        std::deque<std::function<void()>> local;
        {
            std::lock_guard<std::mutex> lock(self->postMutex);
            // Takes the whole queue at once, since libuv may merge several sends into one
            // callback. Running the tasks without the lock lets them post again; those new tasks
            // wait for the wake-up their own post sends.
            local.swap(self->postQueue);
        }
        while (!local.empty()) {
            std::function<void()> task = std::move(local.front());
            local.pop_front();
            task();
        }
    }

    static void onStop(uv_async_t* handle) { uv_stop(handle->loop); }

    static void onPipe(uv_poll_t* handle, int, int) {
        auto* self = static_cast<Impl*>(handle->data);
        char buf[16];
        // The read end is non-blocking, so this stops once the pipe is empty. Bytes left behind
        // would keep the descriptor readable and wake the loop on every pass.
        while (::read(self->pipeRead, buf, sizeof buf) > 0) {
        }
    }

    // On a worker: the body, then the completion handed to the loop.
    static void runJob(Job* job) {
        // A copy of its own, because once the lock below is released the loop thread may delete
        // the job, and the mutex must outlive that unlock.
        const std::shared_ptr<WorkTracking> tracking = job->tracking;
        {
            std::lock_guard<std::mutex> lock(tracking->mutex);
            tracking->inFlight[job->id] = WorkInFlight{job->label, monotonicNow()};
        }
        job->work();
        std::lock_guard<std::mutex> lock(tracking->mutex);
        tracking->inFlight.erase(job->id);
        // Checked and used under the same lock the destructor takes to null it, so no send can
        // reach the handle after it has been closed.
        if (tracking->workDone == nullptr) {
            abandon(job);
            return;
        }
        tracking->finished.push_back(job);
        uv_async_send(tracking->workDone);
    }

    // On the loop thread.
    void runCompletions() {
        std::vector<Job*> done;
        {
            std::lock_guard<std::mutex> lock(tracking->mutex);
            done.swap(tracking->finished);
        }
        for (Job* job : done) {
            if (job->done) job->done();
            // Deleted here so that what the closures captured is destroyed on the thread that ran
            // the completion, not on a worker.
            delete job;
            // Lowered after the completion, so one that starts a follow-up job takes the count
            // from 1 to 2 and back to 1, and the watchdog keeps running.
            if (tracking->outstanding.fetch_sub(1) == 1) uv_timer_stop(&watchdog);
        }
    }

    static void onWorkDone(uv_async_t* handle) {
        static_cast<Impl*>(handle->data)->runCompletions();
    }

    // Touches the watchdog timer, which is not thread-safe, so it must run on the loop thread or
    // while no thread runs the loop.
    void startJob(std::function<void()> work, std::function<void()> done, const char* label) {
        auto* job = new Job;
        job->work = std::move(work);
        job->done = std::move(done);
        job->id = nextJobId.fetch_add(1);
        job->label = label;
        job->tracking = tracking;
        // The watchdog runs only while there is work to watch: an idle loop has no timer
        // of its own to wake it.
        if (tracking->outstanding.fetch_add(1) == 0 &&
            !uv_is_active(reinterpret_cast<uv_handle_t*>(&watchdog)))
            uv_timer_start(&watchdog, &Impl::onWorkWatchdog, config.watchdogIntervalMs,
                           config.watchdogIntervalMs);
        pool->submit([job] { runJob(job); });
    }

    static void onWorkWatchdog(uv_timer_t* handle) {
        auto* self = static_cast<Impl*>(handle->data);
        const auto now = monotonicNow();
        const long long threshold = self->config.stallThresholdMs;
        int inFlight = 0;
        int stalled = 0;
        const char* oldestLabel = nullptr;
        long long oldestAge = -1;
        {
            std::lock_guard<std::mutex> lock(self->tracking->mutex);
            inFlight = static_cast<int>(self->tracking->inFlight.size());
            for (const auto& [id, entry] : self->tracking->inFlight) {
                const long long age =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.started)
                        .count();
                // With a threshold of 5000 and ages of 1200, 7000 and 9500 ms, the warning reports
                // 3 in flight, 2 stalled >5s and the longest at 9500ms.
                if (age < threshold) continue;
                ++stalled;
                if (age > oldestAge) {
                    oldestAge = age;
                    oldestLabel = entry.label;
                }
            }
        }
        // Logged after the lock is released, so workers starting or ending a job do not wait for
        // the logger.
        if (stalled > 0)
            logWarn(kTag, "worker pool: %d in flight, %d stalled >%ds; longest '%s' %dms", inFlight,
                    stalled, static_cast<int>(threshold / 1000), labelOf(oldestLabel),
                    static_cast<int>(oldestAge));
    }
};

EventLoop::EventLoop() : EventLoop(Config{}) {}

EventLoop::EventLoop(const Config& config) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.config = config;
    d.loop = new uv_loop_t;
    uv_loop_init(d.loop);
    uv_async_init(d.loop, &d.postAsync, &Impl::onAsync);
    d.postAsync.data = &d;
    uv_async_init(d.loop, &d.stopAsync, &Impl::onStop);
    d.stopAsync.data = &d;
    uv_async_init(d.loop, &d.workDone, &Impl::onWorkDone);
    d.workDone.data = &d;
    // Like libuv's own wake-up for completions, it keeps no loop running by itself.
    uv_unref(reinterpret_cast<uv_handle_t*>(&d.workDone));
    d.tracking->workDone = &d.workDone;
    d.pool = std::make_unique<WorkPool>(WorkPool::Config{"loop-work", workerCount()});
    uv_timer_init(d.loop, &d.watchdog);
    d.watchdog.data = &d;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        d.pipeRead = fds[0];
        d.pipeWrite = fds[1];
        uv_poll_init(d.loop, &d.pipePoll, d.pipeRead);
        d.pipePoll.data = &d;
        uv_poll_start(&d.pipePoll, UV_READABLE, &Impl::onPipe);
    }
}

EventLoop::~EventLoop() {
    Impl& d = *impl_;
    // uv_close defers its callback to a later loop pass, so the records remain valid during this
    // walk and are deleted by the uv_run calls further down.
    for (auto& [id, rec] : d.timers) {
        uv_timer_stop(&rec->handle);
        Impl::releaseTimer(rec);
    }
    d.timers.clear();
    d.timerCount.store(0);
    if (d.pipeRead >= 0) {
        uv_poll_stop(&d.pipePoll);
        uv_close(reinterpret_cast<uv_handle_t*>(&d.pipePoll), nullptr);
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&d.postAsync), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&d.stopAsync), nullptr);
    uv_timer_stop(&d.watchdog);
    uv_walk(
        d.loop,
        [](uv_handle_t* h, void* arg) {
            auto* self = static_cast<Impl*>(arg);
            uv_loop_t* loop = self->loop;
            // Completions still come in during the grace below; it is closed after it.
            if (h == reinterpret_cast<uv_handle_t*>(&self->workDone)) return;
            if (h->loop != loop) {
                logWarn(kTag,
                        "skipping handle %p left on the loop with a foreign loop pointer %p — "
                        "freed without being closed",
                        static_cast<void*>(h), static_cast<void*>(h->loop));
                return;
            }
            // Closes whatever is still open, the watchdog included. There is no close callback, so
            // an owner that frees its handle in one must close it before the loop is destroyed.
            if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        &d);

    const auto graceStart = monotonicNow();
    while (d.tracking->outstanding.load() > 0 &&
           monotonicNow() - graceStart < std::chrono::milliseconds(d.config.destroyGraceMs)) {
        uv_run(d.loop, UV_RUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> lock(d.tracking->mutex);
        // From here a job that ends takes the abandon path in runJob.
        d.tracking->workDone = nullptr;
    }
    // Runs the completions of jobs that finished before the pointer was nulled. Done any earlier,
    // a job ending in between would be left in the list with nobody to collect it.
    d.runCompletions();
    uv_close(reinterpret_cast<uv_handle_t*>(&d.workDone), nullptr);
    d.pool.reset();
    // Close callbacks, including those that delete timer records, need loop passes to run. The
    // limit of 16 keeps a handle that stays alive from hanging the destructor.
    for (int i = 0; i < 16 && uv_loop_alive(d.loop); ++i) uv_run(d.loop, UV_RUN_NOWAIT);
    if (d.pipeRead >= 0) {
        ::close(d.pipeRead);
        ::close(d.pipeWrite);
        d.pipeRead = d.pipeWrite = -1;
    }
    // A job still running reports to nothing when it ends: its completion is dropped.
    if (d.tracking->outstanding.load() > 0)
        logWarn(kTag,
                "worker pool: %u job(s) still running at shutdown; their completions are dropped",
                d.tracking->outstanding.load());
    uv_loop_close(d.loop);
    delete d.loop;
}

void EventLoop::run() {
    Impl& d = *impl_;
    // Stored before running is set, since isLoopThread trusts the id as soon as it sees the flag.
    d.loopThread.store(pthread_self());
    // Cleared before the loop shows as running: a caller that waits for isRunning() and
    // then stops it must not have its stop wiped out here.
    d.stopFlag.store(false);
    d.running.store(true, std::memory_order_release);
    while (!d.stopFlag.load()) {
        // Blocks until something happens, then returns so that the stop flag is looked at between
        // passes.
        const int alive = uv_run(d.loop, UV_RUN_ONCE);
        if (alive == 0) break;
    }
    d.running.store(false, std::memory_order_release);
    d.loopThread.store(pthread_t{});
}

void EventLoop::stop() {
    Impl& d = *impl_;
    // Set before the wake-ups, so that the pass they end finds it; otherwise run() could go back
    // to sleep.
    d.stopFlag.store(true);
    uv_async_send(&d.stopAsync);
    if (d.pipeWrite >= 0) {
        const char one = 1;
        // The result can be ignored: a full pipe refuses the byte, but then it already holds
        // unread ones that wake the loop.
        [[maybe_unused]] ssize_t n = ::write(d.pipeWrite, &one, 1);
    }
}

void EventLoop::post(std::function<void()> task) {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.postMutex);
        d.postQueue.push_back(std::move(task));
    }
    // Sent after the push, so the callback it triggers finds the task. Before run() is called,
    // tasks simply wait in the queue.
    uv_async_send(&d.postAsync);
}

// On the loop thread the task has finished by the time this returns, ahead of anything already
// queued; elsewhere it waits its turn.
void EventLoop::onLoop(std::function<void()> task) {
    if (impl_->isLoopThread()) {
        task();
        return;
    }
    post(std::move(task));
}

bool EventLoop::isLoopThread() const { return impl_->isLoopThread(); }

bool EventLoop::isRunning() const { return impl_->running.load(std::memory_order_acquire); }

std::uint64_t EventLoop::setTimeout(std::function<void()> task, std::uint32_t delayMs) {
    // The id is taken before the timer exists, so the caller has it at once. The delay starts when
    // the creation step runs, so time spent in the queue comes on top.
    const std::uint64_t id = impl_->nextTimerId.fetch_add(1);
    Impl* d = impl_.get();
    onLoop([d, id, task = std::move(task), delayMs]() mutable {
        d->createTimer(id, std::move(task), delayMs, 0);
    });
    return id;
}

std::uint64_t EventLoop::setInterval(std::function<void()> task, std::uint32_t intervalMs) {
    const std::uint64_t id = impl_->nextTimerId.fetch_add(1);
    Impl* d = impl_.get();
    onLoop([d, id, task = std::move(task), intervalMs]() mutable {
        d->createTimer(id, std::move(task), intervalMs, intervalMs);
    });
    return id;
}

void EventLoop::clearTimer(std::uint64_t id) {
    Impl* d = impl_.get();
    {
        std::lock_guard<std::mutex> lock(d->cancelMutex);
        // Marked right away, ahead of the clear step, so a timer that comes due in between sees
        // the mark and skips its task. A task already executing is not interrupted.
        d->cancelled.insert(id);
    }
    onLoop([d, id] { d->clearStep(id); });
}

void EventLoop::queueWork(std::function<void()> work, std::function<void()> done,
                          const char* label) {
    Impl* d = impl_.get();
    // Before run() the job starts directly on the calling thread, so such a call must not overlap
    // with the loop starting. The label is kept as a bare pointer and must outlive the job; a
    // string literal does.
    if (d->running.load(std::memory_order_acquire) && !d->isLoopThread()) {
        post([d, work = std::move(work), done = std::move(done), label]() mutable {
            d->startJob(std::move(work), std::move(done), label);
        });
        return;
    }
    d->startJob(std::move(work), std::move(done), label);
}

uv_loop_t* EventLoop::uvLoop() { return impl_->loop; }

// Each figure is read separately under its own lock or atomic, so together they are not a snapshot
// of one moment.
EventLoop::Stats EventLoop::stats() const {
    Stats s;
    s.timers = impl_->timerCount.load();
    {
        std::lock_guard<std::mutex> lock(impl_->cancelMutex);
        s.pendingCancellations = impl_->cancelled.size();
    }
    s.outstandingJobs = impl_->tracking->outstanding.load();
    {
        std::lock_guard<std::mutex> lock(impl_->postMutex);
        s.queuedTasks = impl_->postQueue.size();
    }
    return s;
}

}  // namespace player
