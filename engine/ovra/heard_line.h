#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/audio/core/line_fit.h"

namespace ovra {

// How a point was timed by the sender's clock: the estimate of that clock less this one
// (seconds) that placed it, and the estimate's rate (seconds a second).
struct SenderTiming {
    bool timed = false;
    double offset = 0, slope = 0;
};

// Where the sender's own listener is in the stream, on this receiver's steady clock: a line
// through the sender's period starts, each at the ring frame that listener heard at that
// moment. A receiver that plays ring frame p when the line says it is heard at the sender
// sounds together with it.
//
// A period start's time carries what the network and the receiver's scheduling added (never
// less than nothing), so the line runs along the early side of the points: its slope through
// the earliest point of each block of points (the rate known before, or the nominal one, as far
// as their scatter could explain the difference), its level the second earliest of the newest
// (one early by a fault does not move it). Points timed by the sender's clock carry nothing of
// the way: what scatters them lies on both sides of the line (the heard frame the sender names
// is rounded to a whole frame, its listener's place moves by microseconds on its device's line),
// and their earliest would put the line early by about half a frame; their level is the middle
// of the newest instead. Before there are enough blocks for that, a line
// through the earliest of smaller blocks gives the rate early where their scatter is small
// enough to tell it within kEarlyRateError: a receiver on a quiet link plays on that rate from
// its first second, the fit going on from it as the points come, where waiting for the full
// span would keep it silent for it. A point
// far off the line is left out, unless several in a row agree: then the sender's listener
// moved (the sender paused, sought, its device restarted) and the line starts again from them,
// keeping the rate measured before.
//
// A point timed by the sender's clock is its time there less the estimate of the sender's clock
// against this one as it came; the estimate moves as round trips come (by milliseconds over the
// first seconds of a jittering link). Each such point is placed by the newest estimate instead,
// or the line would run along the estimate's history: its slope the estimate's drift, not the
// rate of the sender's listener.
//
// Threads: one (the render thread, inside the clock recovery).
class HeardLine {
public:
    static constexpr size_t kPoints = 512;        // about 12 s of 1024-frame periods
    static constexpr size_t kBlockPoints = 16;    // the slope goes through each block's earliest
    static constexpr size_t kLevelPoints = 64;    // the level from the newest
    static constexpr size_t kLevelRank = 1;       // their second earliest (timed by arrival)
    static constexpr size_t kMinPoints = 8;       // fewer: the line is not believed
    static constexpr size_t kMinSlopeBlocks = 4;  // fewer: the known or the nominal rate
    static constexpr double kMinSlopeSpanS = 1.5;
    static constexpr size_t kEarlyBlockPoints = 4;  // the early rate's blocks
    static constexpr size_t kMinEarlyBlocks = 6;
    // The early rate's standard error against the nominal one, at most: what it leaves of
    // the place in the second or two until the full fit is a few tens of microseconds.
    static constexpr double kEarlyRateError = 20e-6;
    static constexpr double kMaxRateOffset = 0.001;  // the sender's clock within 1000 ppm
    static constexpr double kJumpS = 0.004;          // a point this far off the line
    static constexpr int kJumpPoints = 6;            // in a row, agreeing: the listener moved
    static constexpr double kAgreeS = 0.002;         // within this of each other
    static constexpr double kStaleS = 1.0;           // no point this long: not believed

    // Which of `n` points, earliest first, the level goes through: a low one of points timed
    // by their arrival (every delay on the way makes a point later), the middle one of points
    // all timed by the sender's clock (their scatter lies on both sides).
    static constexpr size_t levelRank(size_t n, bool senderTimed) {
        if (n == 0) return 0;
        if (senderTimed) return n / 2;
        return std::min(n - 1, n * kLevelRank / kLevelPoints);
    }

    void configure(int nominalRate) {
        nominal_ = nominalRate > 0 ? 1.0 / nominalRate : 1.0 / 44100;
        known_ = 0;
        estimate_ = {};
        restart();
    }
    // Forgets the points, keeps the rate measured so far (the same sender's clock).
    void restart() {
        if (slopeFitted_ || early_) known_ = spf_;
        count_ = next_ = 0;
        pendingCount_ = 0;
        moved_ = false;
        spf_ = known_ > 0 ? known_ : nominal_;
        slopeFitted_ = early_ = false;
        level_ = 0;
        refPos_ = 0;
        lastTime_ = 0;
    }

    // Returns true when the point started the line afresh: `moved` (the sender says its
    // listener moved) starts it there at once, believed from that one point on.
    bool add(double time, double position, bool moved = false, SenderTiming clock = {}) {
        if (clock.timed) estimate_ = {true, clock.offset, clock.slope, time};
        const Point point{time, position, clock.timed ? clock.offset : 0.0, clock.timed};
        if (moved && count_ > 0) {
            restart();
            moved_ = true;
            store(point);
            refit();
            return true;
        }
        if (count_ >= kMinPoints) {
            const double off = time - timeAt(position);
            if (std::fabs(off) > kJumpS) {
                pending_[static_cast<size_t>(pendingCount_++)] = point;
                if (pendingCount_ < kJumpPoints) return false;
                if (!pendingAgree()) {
                    // Scattered: drop the oldest and wait for agreement.
                    for (int i = 1; i < pendingCount_; ++i) pending_[i - 1] = pending_[i];
                    --pendingCount_;
                    return false;
                }
                const int n = pendingCount_;
                const std::array<Point, kJumpPoints> agreed = pending_;
                restart();
                for (int i = 0; i < n; ++i) store(agreed[static_cast<size_t>(i)]);
                refit();
                return true;
            }
        }
        pendingCount_ = 0;
        store(point);
        refit();
        return false;
    }

    bool valid(double now) const {
        return count_ >= (moved_ ? 1 : kMinPoints) && lastTime_ > 0 && now - lastTime_ <= kStaleS &&
               now - lastTime_ >= -kStaleS;
    }
    size_t points() const { return count_; }
    // The ring frame the sender's listener hears at `time`.
    double positionAt(double time) const { return refPos_ + (time - level_) / spf_; }
    // When it hears ring frame `position`.
    double timeAt(double position) const { return level_ + (position - refPos_) * spf_; }
    // Frames a second of the sender's listener on this clock.
    double rate() const { return 1.0 / spf_; }
    // Measured well enough to play on: fitted, told, or early from points of little scatter.
    bool rateMeasured() const { return slopeFitted_ || early_ || known_ > 0; }
    // The rate an earlier receiver of the same sender measured (seconds a frame): taken as
    // known where none was measured here yet, if it is one a sender's clock can have.
    void know(double secondsPerFrame) {
        if (known_ > 0 || slopeFitted_ || early_ ||
            !(std::fabs(secondsPerFrame / nominal_ - 1) <= kMaxRateOffset))
            return;
        known_ = spf_ = secondsPerFrame;
    }
    // The rate the line's slope measured, against the nominal one; 0 before it has one.
    double measuredRatio() const { return slopeFitted_ ? spf_ / nominal_ : 0.0; }
    double nominalSecondsPerFrame() const { return nominal_; }

private:
    struct Point {
        double time = 0, position = 0;
        double offset = 0;  // of the estimate that timed it by the sender's clock
        bool timed = false;
    };
    struct Estimate {
        bool valid = false;
        double offset = 0, slope = 0, at = 0;
    };

    // A point's time by the newest estimate of the sender's clock.
    double placed(const Point& p) const {
        if (!p.timed || !estimate_.valid) return p.time;
        return p.time + p.offset - (estimate_.offset + estimate_.slope * (p.time - estimate_.at));
    }

    void store(const Point& p) {
        points_[next_] = p;
        next_ = (next_ + 1) % kPoints;
        count_ = std::min(count_ + 1, kPoints);
        lastTime_ = p.time;
    }
    const Point& newest(size_t back) const {
        return points_[(next_ + kPoints - 1 - back) % kPoints];
    }

    bool pendingAgree() const {
        double lo = 1e300, hi = -1e300;
        for (int i = 0; i < pendingCount_; ++i) {
            const Point& p = pending_[static_cast<size_t>(i)];
            const double off = placed(p) - timeAt(p.position);
            lo = std::min(lo, off);
            hi = std::max(hi, off);
        }
        return hi - lo <= kAgreeS;
    }

    void refit() {
        fitSlope();
        // The level: a low quantile of the newest points against the slope, at the newest.
        refPos_ = newest(0).position;
        const size_t n = std::min(count_, kLevelPoints);
        std::array<double, kLevelPoints> offs{};
        bool allTimed = true;
        for (size_t i = 0; i < n; ++i) {
            const Point& p = newest(i);
            offs[i] = placed(p) - (p.position - refPos_) * spf_;
            allTimed = allTimed && p.timed;
        }
        const size_t rank = levelRank(n, allTimed);
        std::nth_element(offs.begin(), offs.begin() + static_cast<std::ptrdiff_t>(rank),
                         offs.begin() + static_cast<std::ptrdiff_t>(n));
        level_ = offs[rank];
    }

    void fitSlope() {
        const Point& first = newest(count_ - 1);
        const Point& last = newest(0);
        const double prior = known_ > 0 ? known_ : nominal_;
        if (count_ / kBlockPoints >= kMinSlopeBlocks && last.time - first.time >= kMinSlopeSpanS) {
            const player::LineFit fit = fitLows(kBlockPoints);
            if (!fit.ok) return;
            spf_ = believedRate(fit, prior);
            slopeFitted_ = true;
            return;
        }
        // A rate measured before (the same sender's clock) is worth more than an early one.
        if (known_ == 0 && count_ / kEarlyBlockPoints >= kMinEarlyBlocks) {
            // Once played on, the early rate goes on from each fit, the scatter deciding how
            // far it may leave the prior; before, only a fit that tells it closely enough.
            const player::LineFit fit = fitLows(kEarlyBlockPoints);
            if (fit.ok && (early_ || fit.slopeError <= kEarlyRateError * nominal_)) {
                spf_ = believedRate(fit, prior);
                early_ = true;
                return;
            }
        }
        if (!early_) spf_ = prior;
    }

    // A line through each block's earliest point (against the rate the line had), newest
    // blocks of `blockPoints` first.
    player::LineFit fitLows(size_t blockPoints) const {
        const size_t blocks = std::min(count_ / blockPoints, kPoints / kBlockPoints);
        std::array<Point, kPoints / kBlockPoints> lows{};
        for (size_t b = 0; b < blocks; ++b) {
            Point low = newest(b * blockPoints);
            double lowOff = placed(low) - low.position * spf_;
            for (size_t i = 1; i < blockPoints; ++i) {
                const Point& p = newest(b * blockPoints + i);
                const double off = placed(p) - p.position * spf_;
                if (off < lowOff) low = p, lowOff = off;
            }
            lows[b] = {placed(low), low.position};
        }
        return player::fitLine(
            blocks, [&](size_t b) { return lows[b].position; },
            [&](size_t b) { return lows[b].time; });
    }
    double believedRate(const player::LineFit& fit, double prior) const {
        return std::clamp(fit.believed(prior), nominal_ * (1 - kMaxRateOffset),
                          nominal_ * (1 + kMaxRateOffset));
    }

    std::array<Point, kPoints> points_{};
    Estimate estimate_;
    size_t count_ = 0, next_ = 0;
    std::array<Point, kJumpPoints> pending_{};
    int pendingCount_ = 0;
    bool moved_ = false;  // started afresh where the sender said its listener moved
    double nominal_ = 1.0 / 44100;
    double known_ = 0;  // seconds a frame, measured before the last restart (0: none)
    double spf_ = 1.0 / 44100;
    bool slopeFitted_ = false;
    bool early_ = false;  // the rate from the early fit, before the full one
    double level_ = 0;    // the time at refPos_
    double refPos_ = 0;   // the newest point's position
    double lastTime_ = 0;
};

}  // namespace ovra
