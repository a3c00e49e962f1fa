#pragma once

#include <algorithm>
#include <cstdint>

namespace ovra {

// A sender period start while its packets come in. Every audio packet says when its period
// began: its arrival less its transmit delay (the sender stamps each copy of each packet as
// it sends it). A delay can only be added on the way (the sender preempted between stamping
// and sending one copy, a packet held up on the network), so the earliest of the period's
// packets is the best word on the start, and one held-up packet, the first included, does
// not move it.
struct PendingPeriodStart {
    bool open = false;
    int64_t ringPosition = 0;  // where the period begins in the ring
    int64_t endPosition = 0;   // where the next one begins
    double time = 0.0;         // the earliest start its packets gave, seconds
    uint8_t flags = 0;
    int32_t heardLead = 0;  // frames the sender's listener was behind its start (0: unsaid)
    // The sender's own time of the start is still to come (its clock packet came late).
    bool awaitingClock = false;
    // The time is the sender's own, on this clock: its packets' arrivals, each later than
    // it by its time on the wire, no longer move it.
    bool senderTimed = false;
    double clockOffset = 0.0;  // seconds, the sender's clock less this one that placed it
};

// The period that begins with a period-start packet at `ringPosition`.
constexpr PendingPeriodStart open_period_start(int64_t ringPosition, int32_t periodFrames,
                                               double startTime, uint8_t flags) {
    return {true, ringPosition, ringPosition + std::max<int32_t>(periodFrames, 0), startTime,
            flags};
}

// A further packet whose first frame lands at `ringPosition`: taken in when it belongs to
// the period and the period's time is not the sender's own.
constexpr void note_period_packet(PendingPeriodStart& p, int64_t ringPosition, double startTime) {
    if (p.open && !p.senderTimed && ringPosition >= p.ringPosition && ringPosition < p.endPosition)
        p.time = std::min(p.time, startTime);
}

// Whether the period is over with the ring written up to `written`: all its frames are in,
// or a packet of a later period came (its last packets were lost).
constexpr bool period_start_due(const PendingPeriodStart& p, int64_t written) {
    return p.open && written >= p.endPosition;
}

}  // namespace ovra
