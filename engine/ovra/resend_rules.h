#pragma once

#include <algorithm>
#include <cstdint>

namespace ovra {

// How long the locked sender takes to answer a resend request, from its sending here to the
// answer's arrival: a smoothed mean and mean deviation of the clock requests' round trips (less
// the time the sender held each), as a transport times its retransmissions (with less slack: asking
// once too often costs a packet within the sender's budget, asking late costs the repair).
struct TurnaroundEstimate {
    // Before any round trip was measured: about a period, as a sender that answers requests
    // once a period takes.
    static constexpr int64_t kUnknownNs = 25'000'000;
    // Never asked again sooner: a sender preempted for a moment is not asked twice for nothing.
    static constexpr int64_t kFloorNs = 3'000'000;
    int64_t meanNs = 0, deviationNs = 0;
    bool known = false;

    constexpr void add(int64_t turnaroundNs) {
        if (turnaroundNs < 0 || turnaroundNs > 2'000'000'000) return;
        if (!known) {
            known = true;
            meanNs = turnaroundNs;
            deviationNs = turnaroundNs / 2;
            return;
        }
        const int64_t error = turnaroundNs - meanNs;
        deviationNs += ((error < 0 ? -error : error) - deviationNs) / 4;
        meanNs += error / 8;
    }
    // When an answer is expected.
    constexpr int64_t expected_ns() const { return known ? meanNs : kUnknownNs; }
    // When an answer that has not come is taken for lost.
    constexpr int64_t retry_after_ns() const {
        return known ? std::max(kFloorNs, meanNs + 2 * deviationNs) : kUnknownNs;
    }
};

// What becomes of a stretch of concealment asked for `asks` times, `sinceAskNs` after the
// latest ask, when the reader gets to it in `aheadOfReaderNs` (less the margin a repair
// needs): asked again once the answer is overdue, while one can still land before the
// reader; given up when it cannot, or after kMaxResendAsks.
enum class ResendAsk { Wait, Now, GiveUp };
constexpr int kMaxResendAsks = 4;

constexpr ResendAsk resend_ask(int asks, int64_t sinceAskNs, int64_t aheadOfReaderNs,
                               const TurnaroundEstimate& t) {
    if (asks >= kMaxResendAsks || aheadOfReaderNs < t.expected_ns()) return ResendAsk::GiveUp;
    if (asks > 0 && sinceAskNs < t.retry_after_ns()) return ResendAsk::Wait;
    return ResendAsk::Now;
}

}  // namespace ovra
