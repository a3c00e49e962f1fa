#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "engine/audio/core/render_timeline.h"
#include "engine/ovra/arrival_fill_rules.h"
#include "engine/ovra/heard_line.h"
#include "engine/ovra/render_log.h"
#include "engine/ovra/timing_loop_rules.h"
#include "engine/ovra/timing_queue.h"

namespace ovra {

enum class RecoveryState : uint8_t { Idle = 0, Waiting = 1, Syncing = 2, Tracking = 3, Locked = 4 };
const char* recovery_state_name(int state);

// What a render callback knows as it asks for a ratio: the ring's fill (with the frames
// waiting in the converter), where in the ring the output has got to (in ring frames,
// fractions included), and when, on the receiver's steady clock in seconds (0: no render
// clock; the ring's fill then stands for the delay). The time is the clock as the callback
// read it; the engine places the callback on the device's line from it (RenderTimeline).
// The latency is what the device holds beyond the callback's first frame, in output frames
// (0 when unknown): the listener hears that frame once the device has played them, at the
// device's own pace (the line's slope), not the nominal rate's.
struct RenderReading {
    int fill = 0;
    double consumed = 0.0;
    double time = 0.0;
    double latencyFrames = 0.0;
};

// A sender that says when its own listener hears each period (the period starts carry a
// heard lead) is followed by that instead: the engine lays a line through the sender's
// listener (HeardLine) and plays each ring frame when the line says it is heard there, as
// heard here (the callback's placed moment plus the device's latency). It starts, and after
// a jump of the sender's listener starts again, exactly in place by dropping ring frames or
// playing silence (take_align), never by bending the pitch; from there the ratio is the rate
// of the line against the device's, trimmed by the heard error over a few seconds.
//
// Otherwise it steers the resampling ratio so that the receive ring holds a constant delay although
// the sender's and the receiver's clocks drift apart: a timing loop on the sender's
// period starts measures the sender clock, a fill loop removes what delay error remains.
// The delay the fill loop holds is measured from the period starts' arrival times to where
// the output has got to, not by what the receive thread has written so far: how late that
// thread reads, and how much input the converter holds, do not move the output; nor does how
// late the render thread itself runs (each callback is placed on the device's line). Once
// Tracking has run its course the narrow timing loop starts from the period measured over
// all of it. It re-locks (back to Waiting) after runaways, timing floods and long underruns.
//
// Threads: configure() before the render thread uses it; process, report_underrun,
// drain_timing and relock on the render thread only; the display readers (state, ratios,
// error) from any thread.
class ClockRecoveryEngine {
public:
    void configure(int sourceRate, int outputRate, int period, int channels, int targetFrames);

    // 0 means: output silence this callback.
    double process(const RenderReading& reading, int outFrames, TimingQueue& queue);
    // Without a render clock: the ring's fill is the delay.
    double process(int fill, int outFrames, TimingQueue& queue) {
        return process(RenderReading{fill, 0, 0.0}, outFrames, queue);
    }
    // True when it re-locked.
    bool report_underrun(int outFrames);
    void drain_timing(TimingQueue& queue);
    void relock();
    // The reader got audio again: the run of consecutive underruns is over.
    void note_data() { consecutiveUnderrun_ = 0; }
    // Output that the device played without a process call (the stream cut an overrun
    // ring back and rendered silence): the render line counts it all the same.
    void note_rendered_elsewhere(int outFrames) { framesRendered_ += outFrames; }

    int target() const { return target_; }
    void set_target(int frames) { target_ = frames; }
    int take_skip() {
        const int s = skip_;
        skip_ = 0;
        return s;
    }
    int skip() const { return skip_; }
    // Following the sender's listener: ring frames to move the output by before the next
    // conversion, + dropping them, − holding back by that much silence; 0 none.
    int64_t take_align() {
        const int64_t a = align_;
        align_ = 0;
        return a;
    }
    bool follows_heard() const { return heardMode_; }
    // Render thread: the rate of the sender's listener an earlier receiver of it measured,
    // against the nominal one (0: none). A stream started again then plays as soon as its
    // ring holds enough, instead of after the seconds a rate takes to measure.
    void know_heard_ratio(double ratio) {
        if (ratio > 0 && !heard_.rateMeasured())
            heard_.know(ratio * heard_.nominalSecondsPerFrame());
    }
    // Any thread: the rate of the sender's listener as measured here, against the nominal
    // one; 0 before it has been.
    double heard_ratio() const { return heardRatio_.load(std::memory_order_relaxed); }
    // Render thread: the slope of the output device's line (its rate less the steady clock's,
    // RenderTimeline) as an earlier stream into the same device fitted it, so that the first
    // seconds play at the device's rate rather than the nominal one.
    void know_device_slope(double slope) {
        if (!timeline_.fitted()) timeline_.know(slope);
    }
    // Any thread: the device's slope as fitted here; false before it has been.
    bool device_slope(double& slope) const {
        if (!deviceSlopeFitted_.load(std::memory_order_acquire)) return false;
        slope = deviceSlope_.load(std::memory_order_relaxed);
        return true;
    }

    RecoveryState state() const { return state_.load(std::memory_order_relaxed); }
    double raw_ratio() const { return rawRatio_.load(std::memory_order_relaxed); }
    double smoothed_ratio() const { return smoothed_; }
    double nominal_ratio() const { return rho0_; }
    double delay_error() const { return error_.load(std::memory_order_relaxed); }
    int64_t phase_debt() const { return phaseDebt_; }
    double measured_period() const { return T_; }
    // The fill the delay is measured by at this reading (the ring's own without an anchor).
    double delay_fill(const RenderReading& reading) const;
    int snapshot_count() const { return snapshotCount_; }

private:
    void setGains(double x);
    // The period the timing loop starts from: the one measured before a re-lock, or the
    // nominal one.
    double startPeriod() const;
    // The ratio the timing loop's period implies.
    double periodRatio() const;
    void rememberArrival(const TimingSnapshot& snap);
    void forgetArrivals();
    // Period starts in the recent ring that arrived kAnchorSettleS before the render, and
    // not so long before that the fill estimate would no longer be placed by them.
    size_t settledArrivals(double renderTime) const;
    // The fill by the arrivals; empty without a render clock or a believable anchor.
    std::optional<double> arrivalFill(const RenderReading& r) const;
    // Whether the render clock reads on the period starts' axis (a test may time them
    // on another).
    bool onRenderAxis(double renderTime) const;
    void startTiming(double renderTime);
    void timeSettled(double renderTime, RecoveryState s);
    void timeSnapshot(const TimingSnapshot& snap, RecoveryState s);
    void seedPhase(const TimingSnapshot& snap);
    void setState(RecoveryState s) { state_.store(s, std::memory_order_relaxed); }
    // The process step while following the sender's listener.
    double processHeard(const RenderReading& reading, int outFrames);

    RenderLogThrottle lines_;  // what it says goes out off the render thread, a few a minute
    int sourceRate_ = 48000, outputRate_ = 48000, period_ = 1024, channels_ = 2;
    int target_ = 0;
    double rho0_ = 1.0;
    std::atomic<RecoveryState> state_{RecoveryState::Idle};
    double t0_ = 0, T_ = 0, b_ = 0, c_ = 0;
    double knownPeriod_ = 0;  // measured before the last re-lock (0: none)
    int64_t p0_ = 0;          // ring position of the period start at t0_
    int64_t lastTimed_ = 0;   // ring position of the last period start timed
    double renderTime_ = 0;   // of the callback in process, placed (0: none)
    player::RenderTimeline timeline_;
    int64_t framesRendered_ = 0;  // output frames of every callback, on the render line
    double typicalError_ = 0;     // of the period starts against the loop, seconds
    PeriodFit fit_;               // the period starts taken in while Tracking
    int64_t fitPosition0_ = 0;
    double fitTime0_ = 0;
    bool timingInitialized_ = false;
    static constexpr int kSeedSnapshots = 8;
    std::array<double, kSeedSnapshots> seedResidual_{};
    int seedCount_ = 0;
    int64_t seedRing0_ = 0;
    int snapshotCount_ = 0;
    // The recent period starts, a ring, that the fill estimate is placed by.
    std::array<TimingSnapshot, kRecentSnapshots> recent_{};
    size_t recentCount_ = 0, recentNext_ = 0;
    TimingSnapshot previous_{}, latest_{};
    bool havePrevious_ = false, haveLatest_ = false;
    double bandwidth_ = 0.1;
    static constexpr double kInitialBandwidth = 0.1;
    static constexpr double kFinalBandwidth = 0.02;
    double i1_ = 0, i2_ = 0, i3_ = 0;
    int64_t framesInLock_ = 0, syncFrames_ = 0;
    double syncErrorSum_ = 0;  // the delay error over the Syncing callbacks
    int syncErrorCount_ = 0;
    double e_ = 0;
    std::atomic<double> error_{0};
    double smoothed_ = 1.0;
    std::atomic<double> rawRatio_{1.0};
    std::atomic<double> heardRatio_{0};
    std::atomic<double> deviceSlope_{0};
    std::atomic<bool> deviceSlopeFitted_{false};
    int64_t consecutiveUnderrun_ = 0, phaseDebt_ = 0, framesSinceTracking_ = 0;
    int skip_ = 0;
    // Following the sender's listener.
    HeardLine heard_;
    bool heardMode_ = false;
    bool heardMoved_ = false;      // the line started afresh since the last callback
    double heardSeenAt_ = -1e300;  // the newest period start with a heard lead
    double heardLostAt_ = 0;       // since when the line is not believed (0: it is)
    double alignedAt_ = 0;
    double integral_ = 0;  // ring frames
    int64_t align_ = 0;
};

}  // namespace ovra
