#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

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

// The offset between a sender's clock and the receiver's, from the last kWindow round trips:
// only those whose round trip was within a margin of the shortest are believed (a longer one
// waited in a queue on one way more likely than on both), and a line through them follows
// two clocks that run at different rates. Allocation-free; one thread (the receive thread).
class ClockOffsetFilter {
public:
    static constexpr int kWindow = 32;
    // A round trip this much longer than the shortest in the window is left out.
    static constexpr int64_t kMarginNs = 200'000;
    // Samples needed before the offset is given.
    static constexpr int kMinSamples = 4;
    // Believed samples must span this long for a rate difference to be fitted.
    static constexpr int64_t kMinSlopeSpanNs = 2'000'000'000;

    void reset() { count_ = next_ = 0; }

    void add(const ClockSample& s) {
        samples_[static_cast<size_t>(next_)] = s;
        next_ = (next_ + 1) % kWindow;
        count_ = std::min(count_ + 1, kWindow);
    }

    int count() const { return count_; }
    bool ready() const { return count_ >= kMinSamples; }

    // The sender's clock less the receiver's at receiver time `atNs`; false before ready().
    bool offset_at(int64_t atNs, int64_t& offsetNs) const {
        if (!ready()) return false;
        int64_t shortest = INT64_MAX;
        for (int i = 0; i < count_; ++i) shortest = std::min(shortest, samples_[i].rttNs);
        const int64_t limit = shortest + std::max<int64_t>(kMarginNs, shortest / 4);
        // Least squares of offset on time, about the first believed sample (for precision).
        int n = 0;
        int64_t t0 = 0, o0 = 0;
        double st = 0, so = 0, stt = 0, sto = 0;
        int64_t best = 0, bestRtt = INT64_MAX;
        int64_t first = INT64_MAX, last = INT64_MIN;
        for (int i = 0; i < count_; ++i) {
            const ClockSample& s = samples_[i];
            if (s.rttNs > limit) continue;
            if (n == 0) {
                t0 = s.atNs;
                o0 = s.offsetNs;
            }
            const double t = static_cast<double>(s.atNs - t0) * 1e-9;
            const double o = static_cast<double>(s.offsetNs - o0);
            st += t;
            so += o;
            stt += t * t;
            sto += t * o;
            ++n;
            first = std::min(first, s.atNs);
            last = std::max(last, s.atNs);
            if (s.rttNs < bestRtt) {
                bestRtt = s.rttNs;
                best = s.offsetNs;
            }
        }
        const double den = n * stt - st * st;
        // Too few, or too close together, for a slope (the first quick round trips of a new
        // lock): the shortest round trip's offset.
        if (n < 3 || den <= 1e-6 || last - first < kMinSlopeSpanNs) {
            offsetNs = best;
            return true;
        }
        const double slope = (n * sto - st * so) / den;  // ns per second
        const double mean = so / n - slope * st / n;
        const double t = static_cast<double>(atNs - t0) * 1e-9;
        offsetNs = o0 + static_cast<int64_t>(mean + slope * t);
        return true;
    }

private:
    std::array<ClockSample, kWindow> samples_{};
    int count_ = 0;
    int next_ = 0;
};

}  // namespace ovra
