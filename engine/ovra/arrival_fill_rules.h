#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/ovra/timing_queue.h"

namespace ovra {

// How far from the period start it is placed by a render callback's fill estimate is
// believed: further off, the stream has stalled (or the render clock and the snapshots
// are on different clocks) and the ring's own fill stands.
constexpr double kMaxFillExtrapolationS = 0.5;

// The period starts the fill estimate is placed by: the newest kAnchorSnapshots that
// arrived at least kAnchorSettleS before the render (out of the last kRecentSnapshots). A
// receive thread that reads late has them all the same, so receivers of one sender that
// read at different times place their output by the same period starts.
constexpr size_t kAnchorSnapshots = 8;
constexpr size_t kRecentSnapshots = 128;
constexpr double kAnchorSettleS = 0.05;

// A sender period start on the receiver's clock: where in the ring it begins, when it
// began, and how many sender frames per second follow it.
struct FillAnchor {
    int64_t ringPosition = 0;
    double time = 0.0;  // seconds
    double framesPerSecond = 0.0;
};

// The ring fill a render callback at `renderTime` would see had every datagram gone into
// the ring the moment it arrived: the writer's position on the line through the sender's
// period starts, less where the output has got to in the ring (`consumed`, in ring
// frames). A period lands in the ring as a whole, so the ring's own fill runs up to a
// period above that line, half a period on average; the half period is added so that both
// measure the same delay. How late the receive thread read the datagrams does not enter
// it, where the ring's own fill drops by everything that arrived but was not read yet.
// Empty when the anchor gives no believable estimate.
constexpr std::optional<double> arrival_fill(const FillAnchor& anchor, double renderTime,
                                             double consumed, int periodFrames) {
    if (anchor.time <= 0 || renderTime <= 0 || anchor.framesPerSecond <= 0) return std::nullopt;
    const double since = renderTime - anchor.time;
    if (since > kMaxFillExtrapolationS || since < -kMaxFillExtrapolationS) return std::nullopt;
    const double writer = static_cast<double>(anchor.ringPosition) + since * anchor.framesPerSecond;
    return writer - consumed + 0.5 * periodFrames;
}

// The period start the estimate is placed by, for a render at `renderTime`: of `recent`
// (in any order), the newest kAnchorSnapshots that arrived kAnchorSettleS before the render
// (all of them while none has), and of those the newest, at the median of the times that
// they all give for it when carried forward at the measured period. One period start early
// or late (a packet held up) barely moves it, and it follows the arrivals themselves: the
// timing loop's own phase, narrow once locked, lags them for tens of seconds whenever its
// period estimate was off. Empty without a snapshot or a period.
inline std::optional<FillAnchor> arrival_anchor(std::span<const TimingSnapshot> recent,
                                                double renderTime, double periodSeconds,
                                                int periodFrames) {
    if (recent.empty() || recent.size() > kRecentSnapshots || periodSeconds <= 0 ||
        periodFrames <= 0)
        return std::nullopt;
    const double cutoff = renderTime - kAnchorSettleS;
    bool anySettled = false;
    for (const TimingSnapshot& s : recent) anySettled |= s.time <= cutoff;
    // The newest ones taken, by ring position.
    std::array<const TimingSnapshot*, kAnchorSnapshots> chosen{};
    size_t n = 0;
    for (const TimingSnapshot& s : recent) {
        if (anySettled && s.time > cutoff) continue;
        if (n < chosen.size()) {
            chosen[n++] = &s;
            continue;
        }
        size_t oldest = 0;
        for (size_t i = 1; i < n; ++i)
            if (chosen[i]->ringPosition < chosen[oldest]->ringPosition) oldest = i;
        if (s.ringPosition > chosen[oldest]->ringPosition) chosen[oldest] = &s;
    }
    int64_t newest = chosen[0]->ringPosition;
    for (size_t i = 1; i < n; ++i) newest = std::max(newest, chosen[i]->ringPosition);
    std::array<double, kAnchorSnapshots> times{};
    for (size_t i = 0; i < n; ++i)
        times[i] = chosen[i]->time + static_cast<double>(newest - chosen[i]->ringPosition) /
                                         periodFrames * periodSeconds;
    std::sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n));
    const double median = n % 2 ? times[n / 2] : 0.5 * (times[n / 2 - 1] + times[n / 2]);
    return FillAnchor{newest, median, periodFrames / periodSeconds};
}

}  // namespace ovra
