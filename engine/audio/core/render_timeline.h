#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/audio/core/line_fit.h"

namespace player {

// A render callback reads the clock as it starts: its moment in the output (when the device
// wants its first frame) plus however long the render thread took to run. Never earlier,
// often a little later, and now and then much later: a loaded host holds the thread up for
// tens of milliseconds, and the callbacks that fell due meanwhile run back to back. The
// device plays on by its own clock all the same, out of what it holds. Taken for the
// callback's moment, such a reading says the output is further on than it is, the delay
// looks too long by the hold-up, and the stream speeds up, skips or runs dry for it.
//
// So a callback is placed on the device's line instead: output frames against time, at the
// device's own rate, through the earliest readings. Its slope is fitted through the earliest
// reading of each block of callbacks (a device clock runs a little off the receiver's), from
// a couple of seconds on, and taken as the one known before (none at first) as far as their
// scatter could explain the difference; the line lies on the earliest of the last second or so.
// (Held on the earliest of a longer stretch, or without the slope for long, a device a few tens of
// ppm off would be placed a fraction of a millisecond early.) Two blocks in a row that agree on a
// line later than this one by more than a millisecond mean the device moved later (it ran
// dry, or restarted): the line starts afresh there, keeping its slope; so do the last few of a run
// of late callbacks that agree on how late (through the earliest of them). One such block alone is
// left out, as a stretch where every callback ran late. A whole block off the line, or one reading
// far later than any device holds, means the output itself moved (the device ran dry and started
// again, the stream was away from the mixer): the line starts afresh there.
//
// Threads: the render thread only (it lives in the live stream's clock recovery and in the
// mixer's heard clock).
class RenderTimeline {
public:
    static constexpr int kBlockCallbacks = 8;   // a block has at least these
    static constexpr double kBlockS = 0.25;     // and this much output
    static constexpr size_t kFitBlocks = 64;    // the slope's span, in blocks
    static constexpr size_t kFloorBlocks = 4;   // the blocks the line's level is taken from
    static constexpr size_t kMinFitBlocks = 6;  // fewer: the nominal rate
    static constexpr double kMaxSlope = 0.001;  // a device clock within 1000 ppm
    static constexpr double kShiftS = 0.001;    // blocks this far later: the output moved
    static constexpr double kGapS = 0.2;        // one reading this late: the same, at once
    static constexpr int kShiftCallbacks = 4;   // or this many in a row later by kShiftS,
    static constexpr double kAgreeS = 0.001;    // all within this of each other

    void configure(int outputRate) {
        rate_ = outputRate > 0 ? outputRate : 48000;
        knownSlope_ = 0;
        fitted_ = false;
        restart();
    }
    // The device's slope as an earlier line through the same device's callbacks fitted it:
    // taken where none was fitted here yet, as the slope known before (a device plays at its
    // own rate from its first callback, and a line on the nominal one would place it off by
    // that rate until its blocks can tell). One no device clock has is not taken.
    void know(double slope) {
        if (fitted_ || !(std::fabs(slope) <= kMaxSlope)) return;
        slope_ = prior_ = knownSlope_ = slope;
    }
    // The line rests on a block of callbacks at least: through fewer it has their lateness
    // (a start placed on the first two readings is late by however late they ran).
    bool founded() const { return count_ > 0 || blockCount_ >= kBlockCallbacks; }
    // Whether slope() was fitted through this line's own callbacks.
    bool fitted() const { return fitted_; }

    // The moment of the callback that read `reading` (seconds) with `frames` output frames
    // rendered before it. A reading of 0 or less (no clock) stands.
    double place(double reading, int64_t frames) {
        if (reading <= 0) return reading;
        const double x = static_cast<double>(frames) / rate_;
        const double r = reading - x;  // against the nominal rate
        if (count_ + blockCount_ > 0) {
            const double off = r - level(x);
            if (off > kGapS) {
                restart();
            } else if (off > kShiftS) {
                // Late callbacks in a row, the last few all by the same: the device itself
                // moved later. The line starts again through the earliest of them.
                late_[static_cast<size_t>(lateRun_ % kShiftCallbacks)] = {x, r, off};
                if (++lateRun_ >= kShiftCallbacks && lateAgree()) {
                    const Late earliest = earliestLate();
                    restart();
                    blockCount_ = 1;
                    blockStart_ = earliest.x;
                    blockMin_ = {earliest.x, earliest.r};
                }
            } else {
                lateRun_ = 0;
            }
        }
        if (blockCount_ == 0) blockStart_ = x;
        if (blockCount_ == 0 || r - slope_ * x < blockMin_.y - slope_ * blockMin_.x)
            blockMin_ = {x, r};
        ++blockCount_;
        const double placed = x + level(x);
        if (blockCount_ >= kBlockCallbacks && x - blockStart_ >= kBlockS) closeBlock();
        return placed;
    }

    double slope() const { return slope_; }
    // No callbacks late against the line lately, nor a late block waiting for a second: the
    // line is not in doubt.
    bool settled() const { return lateRun_ == 0 && !pendingShift_; }

private:
    struct Point {
        double x = 0, y = 0;  // output seconds, reading less them
    };
    struct Late {
        double x = 0, r = 0, off = 0;
    };
    bool lateAgree() const {
        double lo = 1e300, hi = -1e300;
        for (const Late& l : late_) lo = std::min(lo, l.off), hi = std::max(hi, l.off);
        return hi - lo <= kAgreeS;
    }
    Late earliestLate() const {
        Late e = late_[0];
        for (const Late& l : late_)
            if (l.r - slope_ * l.x < e.r - slope_ * e.x) e = l;
        return e;
    }

    void restart() {
        count_ = next_ = 0;
        blockCount_ = 0;
        lateRun_ = 0;
        pendingShift_ = false;
        slope_ = prior_ = knownSlope_;
    }
    const Point& stored(size_t newestFirst) const {
        return points_[(next_ + points_.size() - 1 - newestFirst) % points_.size()];
    }
    // The line's value less x at x: on the earliest of the recent blocks and the current one.
    double level(double x) const {
        double lowest = blockCount_ > 0 ? blockMin_.y - slope_ * blockMin_.x : 1e300;
        for (size_t i = 0; i < std::min(count_, kFloorBlocks); ++i)
            lowest = std::min(lowest, stored(i).y - slope_ * stored(i).x);
        return lowest + slope_ * x;
    }
    void closeBlock() {
        const Point p = blockMin_;
        blockCount_ = 0;
        if (count_ > 0) {
            const double off = p.y - level(p.x);
            if (off < -kShiftS) {
                restart();
            } else if (off > kShiftS) {
                const bool agrees = pendingShift_ && std::fabs(off - pendingOff_) <= kShiftS;
                if (!agrees) {
                    pendingShift_ = true;
                    pendingOff_ = off;
                    pending_ = p;
                    return;
                }
                const Point first = pending_;
                restart();
                store(first);
            } else {
                pendingShift_ = false;
            }
        }
        store(p);
        fitSlope();
    }
    void store(const Point& p) {
        points_[next_] = p;
        next_ = (next_ + 1) % points_.size();
        count_ = std::min(count_ + 1, points_.size());
    }
    void fitSlope() {
        slope_ = knownSlope_;
        if (count_ < kMinFitBlocks) return;
        const LineFit fit = fitLine(
            count_, [&](size_t i) { return stored(i).x; }, [&](size_t i) { return stored(i).y; });
        if (!fit.ok) return;
        slope_ = knownSlope_ = std::clamp(fit.believed(prior_), -kMaxSlope, kMaxSlope);
        fitted_ = true;
    }

    int rate_ = 48000;
    std::array<Point, kFitBlocks> points_{};
    size_t count_ = 0, next_ = 0;
    Point blockMin_;
    double blockStart_ = 0;
    int blockCount_ = 0;
    double slope_ = 0;
    double knownSlope_ = 0;  // the device's, as last fitted (it outlives a restart)
    double prior_ = 0;       // the slope taken where the blocks cannot tell theirs from it
    bool fitted_ = false;    // knownSlope_ fitted here, not told
    bool pendingShift_ = false;
    int lateRun_ = 0;                           // callbacks in a row later than the line by kShiftS
    std::array<Late, kShiftCallbacks> late_{};  // the last of them
    double pendingOff_ = 0;
    Point pending_;
};

}  // namespace player
