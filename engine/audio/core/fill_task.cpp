/*
 * Runs a body on a worker thread and ends it cooperatively: stop raises a flag and wakes the body,
 * which must return by itself before the join completes.
 */
#include "engine/audio/core/fill_task.h"

#include <system_error>

namespace player {

bool FillTask::start(std::function<void()> body, const platform::ThreadConfig& config) {
    if (running.load()) return false;
    stopRequested.store(false);
    finished.store(false);
    pauseRequested.store(false);
    paused.store(false);
    // Only the 0xC0 bits outlast this, so an exit bit left by the previous run cannot end the new
    // run's waits at once.
    events.clear(~kKeptBits);
    running.store(true);
    std::lock_guard<std::mutex> lock(threadMutex_);
    try {
        bool started = thread_.start(
            [this, body = std::move(body)] {
                body();
                finished.store(true);
                events.set(kBitExited | kBitStop);
            },
            config);
        if (!started) running.store(false);
        return started;
    } catch (const std::system_error&) {
        running.store(false);
        return false;
    }
}

void FillTask::stop(uint32_t timeoutMs) {
    if (!running.load()) return;
    stopRequested.store(true);
    // Set after the flag, so a woken waitForRefill returns false; the wake bit frees a paused
    // body.
    events.set(kStopBits);
    events.wait(kBitExited, timeoutMs, true, true);
    running.store(false);
    std::lock_guard<std::mutex> lock(threadMutex_);
    thread_.join();
}

bool FillTask::waitForRefill() {
    events.wait(kRefillWaitMask, 0, true, false);
    return !stopRequested.load();
}

void FillTask::waitWhilePaused() { events.wait(kPauseWaitMask, 0, true, false); }

}  // namespace player
