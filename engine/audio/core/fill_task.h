#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/foundation/event_flag.h"
#include "engine/foundation/thread.h"

namespace player {

// A worker thread that produces into a buffer, woken through event bits.
//
// Threads: start and stop belong to the owner's controlling thread (or the owner's
// fill-thread restart path); signal, the flags and requestMutex may be used from any
// thread; waitForRefill and waitWhilePaused only from the task's own thread.
class FillTask {
public:
    static constexpr uint32_t kBitExited = 0x01;  // the body returned
    static constexpr uint32_t kBitPause = 0x02;   // pause request
    static constexpr uint32_t kBitWake = 0x04;    // wake from a pause
    static constexpr uint32_t kBitStop = 0x08;    // exit, stop or seek request
    static constexpr uint32_t kBitSeek = 0x10;    // new seek request
    static constexpr uint32_t kBitRefill = 0x20;  // free space available / wake
    static constexpr uint32_t kRefillWaitMask =
        kBitExited | kBitPause | kBitWake | kBitSeek | kBitRefill;
    static constexpr uint32_t kPauseWaitMask = kBitExited | kBitWake;
    static constexpr uint32_t kStopBits = kBitWake | kBitStop | kBitRefill;
    static constexpr uint32_t kSeekBits = kBitWake | kBitStop | kBitSeek | kBitRefill;
    static constexpr uint32_t kResumeBits = kBitWake | kBitRefill;
    static constexpr uint32_t kKeptBits = 0xC0;  // survive a start

    FillTask() = default;
    ~FillTask() { stop(2000); }
    FillTask(const FillTask&) = delete;
    FillTask& operator=(const FillTask&) = delete;

    // False while the task runs (stop() was not called since the last start).
    bool start(std::function<void()> body, const platform::ThreadConfig& config);
    // Asks the body to end, waits up to timeoutMs for it, then joins (unbounded).
    void stop(uint32_t timeoutMs);

    // Waits for any of the refill bits and clears them; false when a stop was requested.
    bool waitForRefill();
    // Waits for a wake or the exit bit and clears them.
    void waitWhilePaused();
    void signal(uint32_t bits) { events.set(bits); }

    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> pauseRequested{false};
    std::atomic<bool> paused{false};
    std::mutex requestMutex;  // the owner's seek request
    platform::EventFlag events;

private:
    std::mutex threadMutex_;
    platform::Thread thread_;
};

}  // namespace player
