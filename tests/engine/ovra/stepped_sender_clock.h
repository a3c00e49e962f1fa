#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/ovra/live_sender.h"

namespace vtest {

// A sender clock that moves only when the test moves it. The send thread's sleep returns
// once the time reaches its deadline; the test learns that deadline from waitAsleep(), so
// it can run the sender period by period and feed its ring in between, like the tap.
//
// With `awakeRuns`, the time the send thread reads also runs on in real time while it is
// awake (from the return of its sleep to the next sleep): what it sends then carries the
// real time it took, as the receivers' kernel arrival stamps see it.
//
// Threads: clock() functions on the send thread; advanceTo, waitAsleep and now on the
// test thread.
class SteppedSenderClock {
public:
    static constexpr int64_t kWallOffsetNs = 1'700'000'000'000'000'000;

    explicit SteppedSenderClock(bool awakeRuns = false) : awakeRuns_(awakeRuns) {}

    ovra::LiveSender::Clock clock() {
        return {[this] { return senderNow(); },
                [this] { return senderNow() + kWallOffsetNs; },
                [this](int64_t ns) { sleepUntil(ns); },
                [this] {
                    std::lock_guard<std::mutex> lock(m_);
                    woken_ = true;
                    cv_.notify_all();
                },
                {}};
    }
    int64_t now() {
        std::lock_guard<std::mutex> lock(m_);
        return now_;
    }
    void advanceTo(int64_t ns) {
        std::lock_guard<std::mutex> lock(m_);
        if (ns > now_) now_ = ns;
        cv_.notify_all();
    }
    // Waits until the send thread sleeps towards a time after now (it has done all that
    // was due) and gives that time; false when it did not within the limit.
    [[nodiscard]] bool waitAsleep(int64_t& deadline,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, limit, [&] { return sleepingUntil_ > now_; })) return false;
        deadline = sleepingUntil_;
        return true;
    }

private:
    static int64_t realNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    int64_t senderNow() {
        std::lock_guard<std::mutex> lock(m_);
        return awakeRuns_ && awakeSinceNs_ != 0 ? now_ + (realNs() - awakeSinceNs_) : now_;
    }
    void sleepUntil(int64_t ns) {
        std::unique_lock<std::mutex> lock(m_);
        sleepingUntil_ = ns;
        awakeSinceNs_ = 0;
        cv_.notify_all();
        cv_.wait(lock, [&] { return woken_ || now_ >= ns; });
        sleepingUntil_ = -1;
        awakeSinceNs_ = realNs();
    }

    std::mutex m_;
    std::condition_variable cv_;
    int64_t now_ = 1'000'000'000;
    int64_t sleepingUntil_ = -1;
    bool woken_ = false;
    const bool awakeRuns_;
    int64_t awakeSinceNs_ = 0;  // real steady time the send thread woke, 0 while asleep
};

}  // namespace vtest
