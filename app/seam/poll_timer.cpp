#include "app/seam/poll_timer.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "app/seam/app_log.h"
#include "app/seam/poll_rules.h"
#include "engine/foundation/thread.h"

namespace vorlind {

struct PollTimer::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    bool ended = false;  // the thread has left its loop
    bool kicked = true;  // a tick is wanted at once (the first one always is)
    std::chrono::milliseconds period{100};
    std::thread thread;
};

namespace {

void runTicks(const std::shared_ptr<PollTimer::Shared>& shared, const std::string& name,
              const std::function<void()>& tick) {
    platform::setCurrentThreadName(name.c_str());
    using Clock = poll_rules::Clock;
    Clock::time_point due = Clock::now();
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        const auto wanted = [&] { return shared->cancelled || shared->kicked; };
        if (shared->period > PollTimer::kUntilKicked)
            shared->wake.wait_until(lock, due, wanted);
        else
            shared->wake.wait(lock, wanted);
        if (shared->cancelled) {
            shared->ended = true;
            shared->wake.notify_all();
            return;
        }
        if (shared->kicked) {
            shared->kicked = false;
            due = Clock::now();
        }
        lock.unlock();
        tick();
        lock.lock();
        if (shared->period > PollTimer::kUntilKicked)
            due = poll_rules::nextTick(due, shared->period, Clock::now());
    }
}

}  // namespace

PollTimer::PollTimer(Config config, std::function<void()> tick)
    : shared_(std::make_shared<Shared>()) {
    // The thread keeps the shared state (and the tick's captures) for as long as it runs, so
    // a tick may destroy its own timer.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    stopWait_ = config.stopWait;
    shared_->period = config.period;
    shared_->thread = std::thread([shared = shared_, name = std::move(config.name),
                                   tick = std::move(tick)] { runTicks(shared, name, tick); });
}

PollTimer::~PollTimer() {
    cancel();
    std::thread thread;
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        thread = std::move(shared_->thread);
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            ended = shared_->wake.wait_for(lock, stopWait_, [&] { return shared_->ended; });
    }
    if (!thread.joinable()) return;
    if (ended) {
        thread.join();
        return;
    }
    // A tick from its own thread, or one that has not returned in time (a call that waits
    // on a busy engine): the thread ends by itself once the tick returns, holding what the
    // tick needs.
    if (thread.get_id() != std::this_thread::get_id())
        appLog(LogLevel::Warn, "PollTimer", "a tick did not return in time; not waiting for it");
    thread.detach();
}

void PollTimer::cancel() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->cancelled = true;
    }
    shared_->wake.notify_all();
}

void PollTimer::setPeriod(std::chrono::milliseconds period) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->period == period) return;
        shared_->period = period;
        shared_->kicked = true;
    }
    shared_->wake.notify_all();
}

void PollTimer::tickNow() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->kicked = true;
    }
    shared_->wake.notify_all();
}

bool PollTimer::isCancelled() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->cancelled;
}

}  // namespace vorlind
