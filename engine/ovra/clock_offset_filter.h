#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "engine/audio/core/line_fit.h"

namespace ovra {

// One round trip of a clock request: sent at t1 and answered at t4 on the receiver's clock,
// taken in at t2 and answered at t3 on the sender's. The sender's clock reads `offset` more
// than the receiver's, up to half the difference between the two ways; `rtt` is the time
// spent on the wire both ways.
struct ClockSample {
    int64_t atNs = 0;  // t4, receiver clock
    int64_t offsetNs = 0;
    int64_t rttNs = 0;
};

constexpr bool clock_sample(int64_t t1, int64_t t2, int64_t t3, int64_t t4, ClockSample& out) {
    const int64_t rtt = (t4 - t1) - (t3 - t2);
    // A reply before its request, or one that took seconds, measures nothing.
    if (t4 < t1 || t3 < t2 || rtt < 0 || rtt > 2'000'000'000) return false;
    out = {t4, ((t2 - t1) + (t3 - t4)) / 2, rtt};
    return true;
}

// How far the midpoint of the two ways' median bounds counts against that of their tightest
// (0 to 1), from how alike the two ways spread (the narrower spread over the wider), what
// each midpoint may be off by and how far apart they lie. The medians are known better where
// the tightest round trips are rare, so they count as far as the floors are in more doubt.
// But a way that waits longer as a rule (a reply that goes just before a burst on a queueing
// link, a host that takes longer to send than to take in) shifts its median and never its
// floor: two midpoints further apart than either may be off by say that one of them is
// wrong, and it is the medians' (0.3 ms on a 20 ms link whose floors agree within 0.02).
// Not before the floors have settled: a few seconds of a jittering link's round trips put
// them milliseconds from the offset, further than their doubt says.
constexpr double median_weight(double alike, double floorDoubt, double medianDoubt, double gap,
                               bool floorsSettled) {
    if (!(alike > 0) || !(medianDoubt > 0)) return 0;
    if (floorsSettled && gap > std::max(floorDoubt, medianDoubt)) return 0;
    const double f2 = floorDoubt * floorDoubt, m2 = medianDoubt * medianDoubt;
    return std::min(alike, 1.0) * (f2 >= m2 ? 1.0 : f2 / m2);
}

// The offset between a sender's clock and the receiver's, from the last kWindow round trips.
//
// Each round trip bounds the offset from both sides: the way out (t2 − t1 = offset + delay
// out) from above, the way back (t4 − t3 = delay back − offset) from below, each by the
// link's least delay. A queue or a jittering link only ever adds delay, so the tightest
// bounds are the least of each way over the window, taken apart: the midpoint of the two is
// off by half the difference of their excess delays, which shrinks with the number of round
// trips, where one round trip's own midpoint is off by half the difference of its two ways
// (milliseconds on a jittering link, whatever its round trip).
//
// The two clocks run at different rates: each bound is carried to the time asked for along
// a rate difference fitted two ways, and the one known better is taken: a line through the
// offsets of the round trips that were not held up (exact on a quiet link), and lines through
// blocks of kBlock round trips (their tightest bounds, their median offsets: a jittering
// link), kept for kBlocks blocks.
// A rate the round trips cannot tell from none is taken as none, and one they tell no better
// than clocks differ as a rule counts as far as it is known.
//
// How far back the bounds are taken from follows from how well the rate is known: a bound
// carried along it widens by what the rate may be off by (its standard error, and what was
// taken away from it as indistinguishable from none) times its age. So an old round trip
// that was quick still counts when the rate is known well (a jittering link's quickest round
// trips are rare: on a loaded host tens of seconds apart), and not when the rate is in doubt.
// Beyond the window the blocks' tightest round trips stand for theirs.
//
// Allocation-free; one thread (the receive thread).
class ClockOffsetFilter {
public:
    static constexpr int kWindow = 512;
    static constexpr int kBlock = 32;
    static constexpr int kBlocks = 128;
    // A round trip this much longer than the shortest in the window is left out of the line
    // through the offsets.
    static constexpr int64_t kMarginNs = 200'000;
    // Samples needed before the offset is given.
    static constexpr int kMinSamples = 4;
    // Points of a rate fit must span this long for it to count.
    static constexpr int64_t kMinSlopeSpanNs = 2'000'000'000;
    // A round trip outside the bounds of the window by this much: the sender's clock is
    // another (a new host behind the address, a clock that was set), and the window starts
    // again from it.
    static constexpr int64_t kContradictionNs = 20'000'000;
    // How far two hosts' clock rates differ as a rule (ns per second: 100 ppm).
    static constexpr double kRateSpread = 100'000;
    // Ways whose spreads are less alike than this (the narrower over the wider) are unlike
    // beyond what floors not yet reached make of them.
    static constexpr double kUnlikeSpreads = 0.7;

    // Whether the floors stand firm enough, after `roundTrips` round trips whose two ways
    // spread `alike`, to condemn the medians where the two disagree. A way that waits longer
    // as a rule spreads unlike the other by a large part (the way back of a 20 ms link twice
    // as far as the way out), and a window shows it. Ways that spread alike but for a part
    // say as much of a jittering link whose quick round trips have come on one way and not
    // yet on the other (its floor still 2.8 ms off after 500 round trips), and only a second
    // window tells that from a way that waits longer.
    static constexpr bool floors_settled(int roundTrips, double alike) {
        return roundTrips >= 2 * kWindow || (roundTrips >= kWindow && alike < kUnlikeSpreads);
    }

    void reset() {
        count_ = next_ = 0;
        blockCount_ = blockNext_ = inBlock_ = 0;
        slope_ = slopeDoubt_ = 0;
        medianWeight_ = 0;
    }

    void add(const ClockSample& s) {
        if (ready() && contradicts(s)) reset();
        samples_[static_cast<size_t>(next_)] = s;
        next_ = (next_ + 1) % kWindow;
        count_ = std::min(count_ + 1, kWindow);
        if (++inBlock_ == kBlock) {
            inBlock_ = 0;
            closeBlock();
        }
        refit();
    }

    int count() const { return count_; }
    // When the newest round trip came back (receiver clock); 0 without one.
    int64_t newest_ns() const { return count_ > 0 ? oldest(count_ - 1).atNs : 0; }
    bool ready() const { return count_ >= kMinSamples; }
    // The rate of the sender's clock against this one, in ns per second (ppm × 1000).
    double slope() const { return slope_; }

    // The sender's clock less the receiver's at receiver time `atNs`; false before ready().
    bool offset_at(int64_t atNs, int64_t& offsetNs) const {
        if (!ready()) return false;
        double upper = 0, lower = 0;
        floorBounds(atNs, upper, lower);
        const double floors = (upper + lower) / 2;
        const double medians = static_cast<double>(medianMidNs_) +
                               slope_ * static_cast<double>(atNs - medianMidAtNs_) * 1e-9;
        const double blend = floors + medianWeight_ * (medians - floors);
        offsetNs =
            static_cast<int64_t>(std::clamp(blend, std::min(lower, upper), std::max(lower, upper)));
        return true;
    }

private:
    // A block's bounds, each the tightest of its round trips, carried to their mean time.
    // And the round trips that gave them, where they gave them: a way that is never held up
    // puts those on the line of the rate exactly, whatever rate chose them.
    struct Block {
        int64_t atNs = 0;
        int64_t upperNs = 0, lowerNs = 0;
        int64_t upperAtNs = 0, upperRawNs = 0, lowerAtNs = 0, lowerRawNs = 0;
        int64_t medianNs = 0;  // the median of its round trips' offsets
    };

    // The tightest bounds of the window and of the blocks before it, carried to atNs.
    void floorBounds(int64_t atNs, double& upper, double& lower) const {
        bounds(0, count_, atNs, upper, lower);
        for (int i = 0; i < blockCount_; ++i) {
            const Block& b = block(i);
            upper = std::min(upper, carried(b.upperRawNs, b.upperAtNs, atNs, +1));
            lower = std::max(lower, carried(b.lowerRawNs, b.lowerAtNs, atNs, -1));
        }
    }

    // The i-th block from the oldest kept.
    const Block& block(int i) const {
        const int first = blockCount_ < kBlocks ? 0 : blockNext_;
        return blocks_[static_cast<size_t>((first + i) % kBlocks)];
    }

    // A bound taken at `rawAt` carried to `atNs` along the rate, widened by the rate's doubt:
    // `side` +1 for an upper bound, −1 for a lower.
    double carried(double raw, int64_t rawAt, int64_t atNs, double side) const {
        const double age = static_cast<double>(atNs - rawAt) * 1e-9;
        return raw + slope_ * age + side * slopeDoubt_ * std::fabs(age);
    }

    // The i-th sample from the oldest in the window.
    const ClockSample& oldest(int i) const {
        const int first = count_ < kWindow ? 0 : next_;
        return samples_[static_cast<size_t>((first + i) % kWindow)];
    }

    // The tightest bounds of samples [from, to) carried to atNs.
    void bounds(int from, int to, int64_t atNs, double& upper, double& lower, int* up = nullptr,
                int* low = nullptr) const {
        upper = 1e300;
        lower = -1e300;
        for (int i = from; i < to; ++i) {
            const ClockSample& s = oldest(i);
            const double half = static_cast<double>(s.rttNs) / 2;
            const double u = carried(static_cast<double>(s.offsetNs) + half, s.atNs, atNs, +1);
            const double l = carried(static_cast<double>(s.offsetNs) - half, s.atNs, atNs, -1);
            if (u < upper) {
                upper = u;
                if (up) *up = i;
            }
            if (l > lower) {
                lower = l;
                if (low) *low = i;
            }
        }
    }

    bool contradicts(const ClockSample& s) const {
        double upper = 0, lower = 0;
        bounds(0, count_, s.atNs, upper, lower);
        const double half = static_cast<double>(s.rttNs) / 2;
        const double c = static_cast<double>(kContradictionNs);
        return static_cast<double>(s.offsetNs) + half < lower - c ||
               static_cast<double>(s.offsetNs) - half > upper + c;
    }

    void closeBlock() {
        int64_t sum = 0;
        const int64_t base = oldest(count_ - kBlock).atNs;
        for (int i = count_ - kBlock; i < count_; ++i) sum += oldest(i).atNs - base;
        const int64_t at = base + sum / kBlock;
        double upper = 0, lower = 0;
        int up = 0, low = 0;
        bounds(count_ - kBlock, count_, at, upper, lower, &up, &low);
        const ClockSample &u = oldest(up), &l = oldest(low);
        std::array<int64_t, kBlock> offsets{};
        for (int i = 0; i < kBlock; ++i)
            offsets[static_cast<size_t>(i)] = oldest(count_ - kBlock + i).offsetNs;
        std::nth_element(offsets.begin(), offsets.begin() + kBlock / 2, offsets.end());
        blocks_[static_cast<size_t>(blockNext_)] = {at,
                                                    static_cast<int64_t>(upper),
                                                    static_cast<int64_t>(lower),
                                                    u.atNs,
                                                    u.offsetNs + u.rttNs / 2,
                                                    l.atNs,
                                                    l.offsetNs - l.rttNs / 2,
                                                    offsets[kBlock / 2]};
        blockNext_ = (blockNext_ + 1) % kBlocks;
        blockCount_ = std::min(blockCount_ + 1, kBlocks);
    }

    // The rate difference: the better known of the two lines, believed only as far as the
    // round trips tell it from none.
    void refit() {
        int64_t shortest = INT64_MAX;
        for (int i = 0; i < count_; ++i) shortest = std::min(shortest, oldest(i).rttNs);
        const int64_t limit = shortest + std::max<int64_t>(kMarginNs, shortest / 4);
        std::array<int, kWindow> quiet{};
        size_t n = 0;
        for (int i = 0; i < count_; ++i)
            if (oldest(i).rttNs <= limit) quiet[n++] = i;
        player::LineFit best;
        if (n >= 3 && oldest(quiet[n - 1]).atNs - oldest(quiet[0]).atNs >= kMinSlopeSpanNs) {
            const int64_t t0 = oldest(quiet[0]).atNs, o0 = oldest(quiet[0]).offsetNs;
            best = player::fitLine(
                n, [&](size_t i) { return static_cast<double>(oldest(quiet[i]).atNs - t0) * 1e-9; },
                [&](size_t i) { return static_cast<double>(oldest(quiet[i]).offsetNs - o0); });
        }
        if (blockCount_ >= 3) {
            const int first = blockCount_ < kBlocks ? 0 : blockNext_;
            auto block = [&](size_t i) -> const Block& {
                return blocks_[(static_cast<size_t>(first) + i) % kBlocks];
            };
            const size_t m = static_cast<size_t>(blockCount_);
            // Each way's bound, and their midpoint: a way that is never held up (a queue on
            // the other) gives the rate exactly. And the blocks' median offsets: where the
            // quick round trips are rare (each way's delay spread over 20 ms and thin near its
            // least) a block's tightest bounds are a millisecond or two apart from block to
            // block and its median a fraction of that, and a line through them tells a clock
            // 100 ppm fast in half the time.
            const int64_t t0 = block(0).atNs, o0 = block(0).upperNs;
            for (int way = 0; way < 4 && block(m - 1).atNs - t0 >= kMinSlopeSpanNs; ++way) {
                auto at = [&](size_t i) {
                    const Block& b = block(i);
                    const int64_t t = way == 0 ? b.upperAtNs : way == 1 ? b.lowerAtNs : b.atNs;
                    return static_cast<double>(t - t0) * 1e-9;
                };
                auto value = [&](size_t i) {
                    const Block& b = block(i);
                    return way == 0   ? static_cast<double>(b.upperRawNs - o0)
                           : way == 1 ? static_cast<double>(b.lowerRawNs - o0)
                           : way == 2 ? static_cast<double>(b.upperNs - o0) / 2 +
                                            static_cast<double>(b.lowerNs - o0) / 2
                                      : static_cast<double>(b.medianNs - o0);
                };
                const player::LineFit fit = player::fitLine(m, at, value);
                if (fit.ok && (!best.ok || fit.slopeError < best.slopeError)) best = fit;
            }
        }
        // Two clocks' crystals rarely differ by more than kRateSpread: a fit that knows the
        // rate no better than that (a few seconds of a jittering link: hundreds of ppm either
        // way by chance) is weighed against it, as a measurement against what was known.
        const double spread2 = kRateSpread * kRateSpread;
        const double error2 = best.slopeError * best.slopeError;
        slope_ = best.ok ? best.believed(0.0) * spread2 / (spread2 + error2) : 0.0;
        slopeDoubt_ = best.ok ? best.slopeError + std::fabs(best.slope - slope_) : 0.0;
        weighMedians();
    }

    // Where the quick round trips are rare, the midpoint of the two ways' median bounds is
    // known far better than that of their tightest: all round trips give it, not one or two.
    // It is right only where the two ways' delays spread alike (a queue on one way moves its
    // median, never its floor), and it is taken as far as they do: wholly where the floors
    // are in more doubt than the medians, less as they are in less. A floor's doubt is how
    // far the fourth tightest bound of its way lies from the tightest (a link that reaches its
    // least delay often has several there); the medians' is their standard error and how far
    // the two ways' shapes differ (a host that answers later than it asks: 0.24 ms between
    // the medians of a fixed 20 ms link whose floors agree).
    void weighMedians() {
        medianWeight_ = 0;
        const int n = count_;
        if (n < 4 * kMinSamples) return;
        const int64_t at = newest_ns();
        std::array<double, kWindow> up{}, low{};
        for (int i = 0; i < n; ++i) {
            const ClockSample& s = oldest(i);
            const double drift = slope_ * static_cast<double>(at - s.atNs) * 1e-9;
            const double half = static_cast<double>(s.rttNs) / 2;
            up[static_cast<size_t>(i)] = static_cast<double>(s.offsetNs) + half + drift;
            low[static_cast<size_t>(i)] = -(static_cast<double>(s.offsetNs) - half + drift);
        }
        // Each way's bounds in order: the tightest, the fourth, the quartiles and the median.
        auto at_rank = [n](std::array<double, kWindow>& v, int k) {
            std::nth_element(v.begin(), v.begin() + k, v.begin() + n);
            return v[static_cast<size_t>(k)];
        };
        struct Way {
            double floor, fourth, q1, median, q3;
        };
        auto order = [&](std::array<double, kWindow>& v) {
            Way w{};
            w.median = at_rank(v, n / 2);
            w.q1 = at_rank(v, n / 4);
            w.q3 = at_rank(v, 3 * n / 4);
            w.fourth = at_rank(v, 3);
            w.floor = *std::min_element(v.begin(), v.begin() + 4);
            return w;
        };
        const Way out = order(up), back = order(low);
        const double spreadOut = out.median - out.floor, spreadBack = back.median - back.floor;
        const double widest = std::max(spreadOut, spreadBack);
        if (widest <= 0) return;
        medianMidNs_ = static_cast<int64_t>((out.median - back.median) / 2);
        medianMidAtNs_ = at;
        const double alike = std::min(spreadOut, spreadBack) / widest;
        const double floorDoubt = ((out.fourth - out.floor) + (back.fourth - back.floor)) / 2;
        // Ways alike in their spread give the same midpoint from any pair of like ranks: how far
        // the quartiles' midpoints stray from the medians' says how unlike they are.
        const double mid = (out.median - back.median) / 2;
        const double shape = std::max(std::fabs((out.q1 - back.q1) / 2 - mid),
                                      std::fabs((out.q3 - back.q3) / 2 - mid));
        const double medianDoubt = 1.25 * (spreadOut + spreadBack) / 2 / std::sqrt(n) + shape;
        double upper = 0, lower = 0;
        floorBounds(at, upper, lower);
        const int roundTrips = blockCount_ * kBlock + inBlock_;
        medianWeight_ =
            median_weight(alike, floorDoubt, medianDoubt, std::fabs(mid - (upper + lower) / 2),
                          floors_settled(roundTrips, alike));
    }

    std::array<ClockSample, kWindow> samples_{};
    int count_ = 0;
    int next_ = 0;
    std::array<Block, kBlocks> blocks_{};
    int blockCount_ = 0, blockNext_ = 0, inBlock_ = 0;
    double slope_ = 0;       // ns per second
    double slopeDoubt_ = 0;  // what it may be off by, ns per second
    // The midpoint of the window's median bounds at medianMidAtNs_, and how far it counts.
    int64_t medianMidNs_ = 0, medianMidAtNs_ = 0;
    double medianWeight_ = 0;
};

}  // namespace ovra
