#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/ovra/timing_queue.h"

namespace ovra {

enum class RecoveryState : uint8_t { Idle = 0, Waiting = 1, Syncing = 2, Tracking = 3, Locked = 4 };
const char* recovery_state_name(int state);

// Steers the resampling ratio so that the receive ring holds a constant delay although
// the sender's and the receiver's clocks drift apart: a timing loop on the sender's
// period starts measures the sender clock, a fill loop removes what delay error remains.
// It re-locks (back to Waiting) after runaways, timing floods and long underruns.
//
// Threads: configure() before the render thread uses it; process, report_underrun,
// drain_timing and relock on the render thread only; the display readers (state, ratios,
// error) from any thread.
class ClockRecoveryEngine {
public:
    void configure(int sourceRate, int outputRate, int period, int channels, int targetFrames);

    // 0 means: output silence this callback.
    double process(int fill, int outFrames, TimingQueue& queue);
    // True when it re-locked.
    bool report_underrun(int outFrames);
    void drain_timing(TimingQueue& queue);
    void relock();
    // The reader got audio again: the run of consecutive underruns is over.
    void note_data() { consecutiveUnderrun_ = 0; }

    int target() const { return target_; }
    void set_target(int frames) { target_ = frames; }
    int take_skip() {
        const int s = skip_;
        skip_ = 0;
        return s;
    }
    int skip() const { return skip_; }

    RecoveryState state() const { return state_.load(std::memory_order_relaxed); }
    double raw_ratio() const { return rawRatio_.load(std::memory_order_relaxed); }
    double smoothed_ratio() const { return smoothed_; }
    double nominal_ratio() const { return rho0_; }
    double delay_error() const { return error_.load(std::memory_order_relaxed); }
    int64_t phase_debt() const { return phaseDebt_; }
    double measured_period() const { return T_; }
    int snapshot_count() const { return snapshotCount_; }

private:
    void setGains(double x);
    void seedPhase(const TimingSnapshot& snap);
    void setState(RecoveryState s) { state_.store(s, std::memory_order_relaxed); }

    int sourceRate_ = 48000, outputRate_ = 48000, period_ = 1024, channels_ = 2;
    int target_ = 0;
    double rho0_ = 1.0;
    std::atomic<RecoveryState> state_{RecoveryState::Idle};
    double t0_ = 0, T_ = 0, b_ = 0, c_ = 0;
    bool timingInitialized_ = false;
    static constexpr int kSeedSnapshots = 8;
    std::array<double, kSeedSnapshots> seedResidual_{};
    int seedCount_ = 0;
    int64_t seedRing0_ = 0;
    int snapshotCount_ = 0;
    TimingSnapshot previous_{}, latest_{};
    bool havePrevious_ = false, haveLatest_ = false;
    double bandwidth_ = 0.1;
    static constexpr double kInitialBandwidth = 0.1;
    static constexpr double kFinalBandwidth = 0.02;
    double i1_ = 0, i2_ = 0, i3_ = 0;
    int64_t framesInLock_ = 0, syncFrames_ = 0;
    double e_ = 0;
    std::atomic<double> error_{0};
    double smoothed_ = 1.0;
    std::atomic<double> rawRatio_{1.0};
    int64_t consecutiveUnderrun_ = 0, phaseDebt_ = 0, framesSinceTracking_ = 0;
    int skip_ = 0;
};

}  // namespace ovra
