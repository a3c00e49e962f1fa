#pragma once

#include <cstdint>

namespace platform {

// How a requested thread priority maps onto Linux scheduling, kept apart from the system
// calls so that the mapping can be checked without privileges:
//   0          nothing; the thread keeps what it inherited
//   below 0    background: nice kBackgroundNice (never lowers a thread that is already nicer)
//   1 to 9     raised: nice kRaisedNice, unless the thread already runs at
//              that or better (a lower nice value, or a real-time policy)
//   10 and up  real-time: SCHED_FIFO at the priority itself, clamped to
//              kMinFifoPriority..kMaxFifoPriority (below the kernel's own threads at 99)
inline constexpr int kBackgroundNice = 10;
inline constexpr int kRaisedNice = -5;
inline constexpr int kMinFifoPriority = 10;
inline constexpr int kMaxFifoPriority = 89;
inline constexpr int kRealtimePriorityThreshold = 10;

enum class SchedulingChange : std::uint8_t { None, Nice, Fifo };

// What the calling thread runs at now.
struct CurrentScheduling {
    bool realtime = false;  // SCHED_FIFO or SCHED_RR
    int nice = 0;
};

struct PriorityPlan {
    SchedulingChange change = SchedulingChange::None;
    int nice = 0;          // for Nice
    int fifoPriority = 0;  // for Fifo
};

PriorityPlan planThreadPriority(int priority, const CurrentScheduling& current);

}  // namespace platform
