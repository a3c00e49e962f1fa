#pragma once

#include <cmath>
#include <cstdint>

#include "engine/ovra/timing_queue.h"

namespace ovra {

// When the listener beside the sender hears a frame of what it sends: the frame's place in
// the sender's ring (the ring's total written before it) and the moment, on the sender's
// steady clock. The tap stamps what it pushes; the send thread reads the stamps back as it
// takes the frames out.
struct HeardStamp {
    uint64_t ringPosition = 0;
    int64_t heardNs = 0;
};

using HeardStampQueue = SpscQueue<HeardStamp, 128>;

// Where the sender's counter stands for its listener: `counter` is heard at `heardNs`.
struct HeardMark {
    bool known = false;
    int64_t counter = 0;
    int64_t heardNs = 0;
};

// The counter the sender's listener hears at `nowNs`, from a mark, the listener's output
// running at `rate` frames a second from it. This is what a descriptor names as its time
// stamp's frame: a receiver plays each frame when the sender's listener hears it.
constexpr int32_t heard_counter_at(const HeardMark& mark, int64_t nowNs, int rate) {
    const double ahead = static_cast<double>(mark.heardNs - nowNs) * 1e-9 * rate;
    const double at = static_cast<double>(mark.counter) - ahead;
    return static_cast<int32_t>(
        static_cast<uint32_t>(static_cast<int64_t>(at >= 0 ? at + 0.5 : at - 0.5)));
}

// The mark for the period that begins with ring frame `readPosition` (counter `counter`),
// from the latest stamp at or before that frame; unknown (left as it was) without a stamp
// or with one further back than the ring holds (the stamps stopped while the ring went on).
constexpr HeardMark mark_for_period(const HeardMark& previous, bool haveStamp,
                                    const HeardStamp& stamp, uint64_t readPosition, int64_t counter,
                                    int rate, uint64_t ringCapacity) {
    if (!haveStamp || rate <= 0 || readPosition < stamp.ringPosition ||
        readPosition - stamp.ringPosition > ringCapacity)
        return previous;
    const double since = static_cast<double>(readPosition - stamp.ringPosition) * 1e9 / rate;
    return {true, counter, stamp.heardNs + static_cast<int64_t>(since)};
}

// Whether the listener moved between two marks: the later one is not where the earlier one,
// run on at the listener's rate, puts its counter (beyond `toleranceNs`).
constexpr bool mark_moved(const HeardMark& before, const HeardMark& after, int rate,
                          int64_t toleranceNs) {
    if (!before.known || !after.known || rate <= 0) return false;
    const double predicted = static_cast<double>(before.heardNs) +
                             static_cast<double>(after.counter - before.counter) * 1e9 / rate;
    const double off = static_cast<double>(after.heardNs) - predicted;
    return off > static_cast<double>(toleranceNs) || off < -static_cast<double>(toleranceNs);
}

// The lead a receiver takes from a descriptor's heard counter and the period start that
// follows it: how many frames the sender's listener was behind the period's first frame.
// 0 (none) when the descriptor named the period's own frame, as a sender does that knows
// nothing of its listener, or an implausible one (the listener ahead of what is sent, or
// more than `maxLeadFrames` behind).
constexpr int32_t heard_lead(int32_t periodFrameCount, int32_t heardCounter,
                             int32_t maxLeadFrames) {
    const int32_t lead = static_cast<int32_t>(static_cast<uint32_t>(periodFrameCount) -
                                              static_cast<uint32_t>(heardCounter));
    return lead > 0 && lead <= maxLeadFrames ? lead : 0;
}

}  // namespace ovra
