#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace ovra {

// What the receiver does with an audio packet whose first frame is `gap` frames away from
// where the ring expects it.
enum class GapAction {
    InOrder,      // gap 0
    DropLate,     // a late or duplicate packet, up to one second behind
    Rebase,       // a counter discontinuity: the stream continues from this packet
    FillSilence,  // lost packets: silence for the missing frames, then this packet
};

constexpr int64_t kMaxSilenceFill = 48000;

// freeFrames: what the ring can still take before it overruns its reader. A forward gap
// that the ring cannot hold as silence (with the packet behind it) is re-based instead, so
// that a long outage never overwrites audio the reader has not played.
inline GapAction classify_gap(int64_t gap, int32_t senderRate, int64_t freeFrames,
                              int64_t packetFrames) {
    if (gap == 0) return GapAction::InOrder;
    if (gap < 0)
        return gap >= -static_cast<int64_t>(senderRate) ? GapAction::DropLate : GapAction::Rebase;
    if (gap > kMaxSilenceFill || gap + packetFrames > freeFrames) return GapAction::Rebase;
    return GapAction::FillSilence;
}

// Whether a forward gap of `gap` frames can be packets lost since the last audio written,
// `elapsedNs` before this packet arrived: a sender's counter runs at its rate, so a packet
// cannot be further ahead than the time since allows, give or take two periods and 100 ms of
// jitter. A packet further ahead is no loss but a forgery (any host can send from the
// sender's address): filling up to it would push the real stream behind the ring.
inline bool plausible_forward_gap(int64_t gap, int64_t elapsedNs, int32_t senderRate,
                                  int32_t period) {
    if (senderRate <= 0) return true;
    const int64_t slack = 2 * static_cast<int64_t>(std::max(period, 0)) + senderRate / 10;
    const int64_t ran = std::max<int64_t>(elapsedNs, 0) / 1000 * senderRate / 1000000;
    return gap <= ran + slack;
}

// Late packets that run on past the packet a silence fill led up to (jumpFrame, ring frames;
// −1: no fill since the stream began) are the real stream, and the jump was not: `lateRun`
// consecutive ones (each continuing the last) are enough to follow them. Late packets that only
// fill the hole are the lost ones come late, and stay dropped.
constexpr int kLateRunToFollow = 3;
inline bool follow_late_run(int lateRun, int64_t lateEndFrame, int64_t jumpFrame) {
    return jumpFrame >= 0 && lateRun >= kLateRunToFollow && lateEndFrame > jumpFrame;
}

// After an end of stream, audio of its sender that a running stream would drop as late is a
// new stream from a sender that started again (its counter begins afresh): it starts one.
// In-order audio goes on with the stream (the end was not its sender's), and one more than a
// second behind re-bases it as any discontinuity does.
constexpr bool starts_again_after_end(int64_t gap, int32_t senderRate) {
    return gap < 0 && gap >= -static_cast<int64_t>(senderRate);
}

// Lost packets a forward gap stands for, at most the largest 32-bit count.
inline int32_t missing_packets(int64_t gap, int32_t period) {
    if (period <= 0) return 1;
    return static_cast<int32_t>(std::min<int64_t>(gap / period, INT32_MAX));
}

// A count of the receive thread (its only writer) that stops at its largest value instead of
// wrapping.
inline void add_capped(std::atomic<int32_t>& count, int64_t n) {
    const int64_t sum = static_cast<int64_t>(count.load(std::memory_order_relaxed)) + n;
    count.store(static_cast<int32_t>(std::clamp<int64_t>(sum, 0, INT32_MAX)),
                std::memory_order_relaxed);
}

}  // namespace ovra
