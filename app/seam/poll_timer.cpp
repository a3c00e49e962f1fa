#include "app/seam/poll_timer.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "app/seam/poll_rules.h"
#include "engine/foundation/thread.h"

namespace vorlind {

struct PollTimer::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    std::thread thread;
};

namespace {

void runTicks(const std::shared_ptr<PollTimer::Shared>& shared, const std::string& name,
              std::chrono::milliseconds period, const std::function<void()>& tick) {
    platform::setCurrentThreadName(name.c_str());
    using Clock = poll_rules::Clock;
    Clock::time_point due = Clock::now();
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        if (shared->wake.wait_until(lock, due, [&] { return shared->cancelled; })) return;
        lock.unlock();
        tick();
        lock.lock();
        due = poll_rules::nextTick(due, period, Clock::now());
    }
}

}  // namespace

PollTimer::PollTimer(Config config, std::function<void()> tick)
    : shared_(std::make_shared<Shared>()) {
    // The thread keeps the shared state (and the tick's captures) for as long as it runs, so
    // a tick may destroy its own timer.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->thread =
        std::thread([shared = shared_, name = std::move(config.name), period = config.period,
                     tick = std::move(tick)] { runTicks(shared, name, period, tick); });
}

PollTimer::~PollTimer() {
    cancel();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        thread = std::move(shared_->thread);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

void PollTimer::cancel() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->cancelled = true;
    }
    shared_->wake.notify_all();
}

bool PollTimer::isCancelled() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->cancelled;
}

}  // namespace vorlind
