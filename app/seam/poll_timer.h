#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vorlind {

// A repeating tick on a thread of its own: the first tick at once, then one every period on
// the steady clock, one at a time (a tick never overlaps the previous one; after an overrun
// one catch-up tick follows at once, see poll_rules.h). The engine model's state poll runs
// on it.
//
// The period may change while it runs (setPeriod): the engine model ticks slowly while
// nothing it shows can move. A period of kUntilKicked ticks only when asked to (tickNow, or
// a change of period): the thread then sleeps without a time limit.
//
// Threads: construct, cancel(), setPeriod(), tickNow() and destroy on any thread; the ticks
// run on the timer's thread. cancel() returns at once, also from inside a tick: no tick starts
// afterwards, and the tick in progress (if any) finishes. The destructor cancels and waits for that
// tick, up to Config::stopWait, unless it runs on the timer's own thread (a tick dropping the last
// owner); a tick that takes longer runs to its end on its own.
class PollTimer {
public:
    struct Config {
        std::string name = "app-poll";
        std::chrono::milliseconds period{100};
        std::chrono::milliseconds stopWait{1000};
    };

    static constexpr std::chrono::milliseconds kUntilKicked{0};

    PollTimer(Config config, std::function<void()> tick);
    ~PollTimer();
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    void cancel();
    bool isCancelled() const;
    // A new period, counted from a tick at once; the same period changes nothing.
    void setPeriod(std::chrono::milliseconds period);
    // One tick at once (after the one in progress, if any); the period goes on from it.
    void tickNow();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds stopWait_{1000};
};

}  // namespace vorlind
