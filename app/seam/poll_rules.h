#pragma once

#include <chrono>

namespace vorlind::poll_rules {

using Clock = std::chrono::steady_clock;

// When the tick after one that was due at `due` runs, given that it finished at `now`:
// ticks keep to the grid start + k × period (no drift from the ticks' own run time); a tick
// that overran one or more grid points is followed at once by a single catch-up tick at the
// latest missed point, never by a burst of them.
inline Clock::time_point nextTick(Clock::time_point due, Clock::duration period,
                                  Clock::time_point now) {
    const Clock::time_point next = due + period;
    if (next > now || period <= Clock::duration::zero()) return next;
    const auto missed = (now - next) / period;  // whole periods beyond the next grid point
    return next + missed * period;
}

}  // namespace vorlind::poll_rules
