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

// How long a frame of the sender's listener lasts on the sender's steady clock, as the tap's
// stamps tell it: from the first stamp of a stretch the listener played on without moving to
// the latest. A listener's card runs its own rate, and a period goes out well ahead of when it
// is heard (HeardPacing::kSendAheadNs): run back from its mark at the nominal rate, the frame
// a card 100 ppm fast hears as it is sent would be named 15 µs off, and every receiver would
// play that much early.
struct ListenerPace {
    bool started = false;
    uint64_t fromPosition = 0;  // the stretch's first stamp
    int64_t fromNs = 0;
    double nsPerFrame = 0;       // 0: not measured yet (the nominal rate)
    int64_t measuredOverNs = 0;  // the span it was measured over
};

// A stretch this long tells the pace (its stamps scatter by tens of µs); one after the
// listener moved replaces the pace measured before only once it spans as long, or this long.
constexpr int64_t kPaceMinSpanNs = 2'000'000'000;
constexpr int64_t kPaceTrustedSpanNs = 10'000'000'000;
// A listener's card within this of its nominal rate.
constexpr double kPaceMaxOffset = 0.001;

constexpr double ns_per_frame(const ListenerPace& pace, int rate) {
    return pace.nsPerFrame > 0 ? pace.nsPerFrame : rate > 0 ? 1e9 / rate : 0.0;
}

// The pace after the stamp `stamp`: a stamp off the stretch's line by more than `toleranceNs`
// (and, before a pace was measured, what a card's rate may add over the stretch) means the
// listener moved (paused, sought, its device restarted); such a stamp, or one behind the
// stretch's start (a ring numbered afresh), starts a stretch there, keeping the pace measured.
constexpr ListenerPace pace_after_stamp(ListenerPace pace, const HeardStamp& stamp, int rate,
                                        int64_t toleranceNs) {
    if (rate <= 0) return pace;
    const bool behind = !pace.started || stamp.ringPosition < pace.fromPosition;
    const double span = behind ? 0.0 : static_cast<double>(stamp.heardNs - pace.fromNs);
    const double off = behind ? 0.0
                              : span - static_cast<double>(stamp.ringPosition - pace.fromPosition) *
                                           ns_per_frame(pace, rate);
    const double limit = static_cast<double>(toleranceNs) +
                         (pace.nsPerFrame > 0 ? 0.0 : (span < 0 ? -span : span) * kPaceMaxOffset);
    if (behind || off > limit || off < -limit) {
        pace.started = true;
        pace.fromPosition = stamp.ringPosition;
        pace.fromNs = stamp.heardNs;
        return pace;
    }
    const int64_t spanNs = stamp.heardNs - pace.fromNs;
    if (spanNs < kPaceMinSpanNs || (spanNs < pace.measuredOverNs && spanNs < kPaceTrustedSpanNs))
        return pace;
    const double measured = span / static_cast<double>(stamp.ringPosition - pace.fromPosition);
    const double offset = measured * rate * 1e-9 - 1;
    if (offset > kPaceMaxOffset || offset < -kPaceMaxOffset) return pace;
    pace.nsPerFrame = measured;
    pace.measuredOverNs = spanNs;
    return pace;
}

// The counter the sender's listener hears at `nowNs`, from a mark, the listener's output
// running at `rate` frames a second from it, or where measured each frame lasting
// `nsPerFrame` (ListenerPace). This is what a descriptor names as its time stamp's frame: a
// receiver plays each frame when the sender's listener hears it.
constexpr int32_t heard_counter_at(const HeardMark& mark, int64_t nowNs, int rate,
                                   double nsPerFrame = 0) {
    const double per = nsPerFrame > 0 ? nsPerFrame : rate > 0 ? 1e9 / rate : 0.0;
    const double ahead = per > 0 ? static_cast<double>(mark.heardNs - nowNs) / per : 0.0;
    const double at = static_cast<double>(mark.counter) - ahead;
    return static_cast<int32_t>(
        static_cast<uint32_t>(static_cast<int64_t>(at >= 0 ? at + 0.5 : at - 0.5)));
}

// The mark for the period that begins with ring frame `readPosition` (counter `counter`),
// from the latest stamp at or before that frame (its frames at `rate`, or lasting
// `nsPerFrame` where measured); unknown (left as it was) without a stamp or with one further
// back than the ring holds (the stamps stopped while the ring went on).
constexpr HeardMark mark_for_period(const HeardMark& previous, bool haveStamp,
                                    const HeardStamp& stamp, uint64_t readPosition, int64_t counter,
                                    int rate, uint64_t ringCapacity, double nsPerFrame = 0) {
    if (!haveStamp || rate <= 0 || readPosition < stamp.ringPosition ||
        readPosition - stamp.ringPosition > ringCapacity)
        return previous;
    const double per = nsPerFrame > 0 ? nsPerFrame : 1e9 / rate;
    const double since = static_cast<double>(readPosition - stamp.ringPosition) * per;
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
