#pragma once

// The bounds of compiling outside equations. A preset's code is compiled on a background
// thread that must stop as soon as the preset is no longer wanted (a newer switch, the
// engine's end) and must not run on without end. The compiles on a thread answer to the
// bounds in force there: every scanned token counts a step, and every kStepsPerPoll steps
// the deadline and the cancellation are polled. Once a poll says stop, that compile fails
// with the reason as its error text, and every later compile under the same bounds fails at
// its first token. With no bounds in force a compile is bounded only by its text.
//
// Threads: bounds are put in force on one thread and used there; `cancelled` and `nowNs`
// are called on that thread and may read state other threads change.

#include <cstdint>
#include <functional>

enum class xev_compile_stop : uint8_t { None, Cancelled, OutOfTime };

struct xev_compile_bounds {
    std::function<bool()> cancelled;                    // true: stop; empty: never cancelled
    std::function<int64_t()> nowNs;                     // a steady clock; empty: no deadline
    int64_t deadlineNs = 0;                             // on nowNs's clock
    xev_compile_stop stopped = xev_compile_stop::None;  // set once, by the first poll that stops
    uint32_t steps = 0;
};

namespace xev {

inline constexpr uint32_t kStepsPerPoll = 1024;

inline constexpr const char* kCompileCancelledText = "Compile cancelled.";
inline constexpr const char* kCompileOutOfTimeText = "Compile given up: out of time.";

inline thread_local xev_compile_bounds* tCompileBoundsInForce = nullptr;

inline xev_compile_bounds* compileBoundsInForce() noexcept { return tCompileBoundsInForce; }

// Counts one step against the bounds in force; true when the compile must stop (the reason
// is then in the bounds' `stopped`). Polls on the first step and every kStepsPerPoll after.
bool compileMustStop();

// The error text of a stop.
const char* compileStopText(xev_compile_stop stop);

// Puts bounds in force on this thread (null: none) until the scope's end, then restores the
// ones in force before.
class CompileBoundsScope {
public:
    explicit CompileBoundsScope(xev_compile_bounds* bounds) noexcept
        : previous_(tCompileBoundsInForce) {
        tCompileBoundsInForce = bounds;
    }
    ~CompileBoundsScope() { tCompileBoundsInForce = previous_; }
    CompileBoundsScope(const CompileBoundsScope&) = delete;
    CompileBoundsScope& operator=(const CompileBoundsScope&) = delete;

private:
    xev_compile_bounds* previous_;
};

}  // namespace xev
