#include "engine/ovra/clock_recovery_engine.h"

#include <algorithm>
#include <cmath>

#include "engine/ovra/ovra_log.h"

namespace ovra {
namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kErrorSmoothing = 0.048770575499285984;  // 1 - exp(-0.05)
constexpr double kRatioSmoothing = 0.009950166250831893;  // 1 - exp(-0.01)
}  // namespace

const char* recovery_state_name(int state) {
    static const char* names[] = {"Idle", "Waiting", "Syncing", "Tracking", "Locked"};
    return state >= 0 && state <= 4 ? names[state] : "?";
}

void ClockRecoveryEngine::setGains(double x) {
    b_ = 3.0 * x;
    c_ = x * x;
}

void ClockRecoveryEngine::configure(int sourceRate, int outputRate, int period, int channels,
                                    int targetFrames) {
    sourceRate_ = sourceRate;
    outputRate_ = outputRate;
    period_ = period;
    channels_ = channels;
    target_ = targetFrames;
    rho0_ = sourceRate > 0 ? static_cast<double>(outputRate) / sourceRate : 1.0;
    t0_ = 0;
    T_ = sourceRate > 0 ? static_cast<double>(period) / sourceRate : 0.0;
    setGains(kPi * T_);
    timingInitialized_ = false;
    seedCount_ = 0;
    snapshotCount_ = 0;
    havePrevious_ = haveLatest_ = false;
    bandwidth_ = kInitialBandwidth;
    i1_ = i2_ = i3_ = 0;
    framesInLock_ = syncFrames_ = 0;
    e_ = 0;
    error_.store(0, std::memory_order_relaxed);
    smoothed_ = rho0_;
    rawRatio_.store(rho0_, std::memory_order_relaxed);
    consecutiveUnderrun_ = phaseDebt_ = framesSinceTracking_ = 0;
    skip_ = 0;
    setState(RecoveryState::Waiting);
}

void ClockRecoveryEngine::relock() {
    i1_ = i2_ = i3_ = 0;
    framesInLock_ = 0;
    bandwidth_ = kInitialBandwidth;
    T_ = sourceRate_ > 0 ? static_cast<double>(period_) / sourceRate_ : 0.0;
    setGains(kPi * T_);
    timingInitialized_ = false;
    seedCount_ = 0;
    havePrevious_ = haveLatest_ = false;
    smoothed_ = rho0_;
    e_ = 0;
    error_.store(0, std::memory_order_relaxed);
    consecutiveUnderrun_ = 0;
    setState(RecoveryState::Waiting);
}

void ClockRecoveryEngine::seedPhase(const TimingSnapshot& snap) {
    // The loop's first phase comes from the median of several period starts, each taken
    // back to the first by whole periods (counted from the ring positions, so a lost
    // period does not shift it): one late or early packet at the start would otherwise
    // pull the measured period far off, and the ratio with it, for seconds.
    if (seedCount_ == 0) seedRing0_ = snap.ringPosition;
    const double periods =
        period_ > 0 ? std::round(static_cast<double>(snap.ringPosition - seedRing0_) / period_)
                    : 0.0;
    seedResidual_[static_cast<size_t>(seedCount_++)] = snap.time - periods * T_;
    if (seedCount_ < kSeedSnapshots) return;
    std::array<double, kSeedSnapshots> sorted = seedResidual_;
    std::sort(sorted.begin(), sorted.end());
    const double median = 0.5 * (sorted[kSeedSnapshots / 2 - 1] + sorted[kSeedSnapshots / 2]);
    t0_ = median + periods * T_;
    timingInitialized_ = true;
    seedCount_ = 0;
}

void ClockRecoveryEngine::drain_timing(TimingQueue& queue) {
    const RecoveryState s = state();
    const bool tracking = s == RecoveryState::Tracking || s == RecoveryState::Locked;
    int popped = 0;
    TimingSnapshot snap;
    while (queue.pop(snap)) {
        ++popped;
        previous_ = latest_;
        havePrevious_ = haveLatest_;
        latest_ = snap;
        haveLatest_ = true;
        if (!tracking || snap.time <= 0) continue;
        ++snapshotCount_;
        if (!timingInitialized_) {
            seedPhase(snap);
        } else {
            const double predicted = t0_ + T_;
            const double err = std::clamp(snap.time - predicted, -T_, T_);
            t0_ = predicted + b_ * err;
            T_ = T_ + c_ * err;
        }
    }
    if (tracking && popped >= 33) {
        log("Timing queue overflow (%d snapshots), resetting", popped);
        relock();
    }
}

double ClockRecoveryEngine::process(int fill, int outFrames, TimingQueue& queue) {
    drain_timing(queue);
    framesSinceTracking_ += outFrames;
    double aim = rho0_;
    switch (state()) {
        case RecoveryState::Idle:
            return 0.0;
        case RecoveryState::Waiting: {
            if (fill < target_) return 0.0;
            TimingSnapshot drop;
            while (queue.pop(drop)) {
            }
            havePrevious_ = haveLatest_ = false;
            T_ = static_cast<double>(period_) / sourceRate_;
            setGains(kPi * T_);
            timingInitialized_ = false;
            seedCount_ = 0;
            syncFrames_ = outFrames;
            setState(RecoveryState::Syncing);
            break;
        }
        case RecoveryState::Syncing: {
            syncFrames_ += outFrames;
            if (havePrevious_ && haveLatest_ && syncFrames_ > outputRate_ / 16) {
                const double err = static_cast<double>(fill - target_);
                skip_ = err > 0.5 ? static_cast<int>(std::floor(err + 0.5)) : 0;
                // The skip removes the excess before the next conversion; the fill loop
                // starts from what is left, or it would steer against an error that is gone
                // (a pitch dip of several per cent at every lock).
                e_ = err - skip_;
                error_.store(e_, std::memory_order_relaxed);
                phaseDebt_ = 0;
                framesSinceTracking_ = 0;
                setState(RecoveryState::Tracking);
            }
            break;
        }
        case RecoveryState::Tracking:
        case RecoveryState::Locked: {
            e_ += (static_cast<double>(fill - target_) - e_) * kErrorSmoothing;
            error_.store(e_, std::memory_order_relaxed);
            const double rhoC =
                timingInitialized_ ? static_cast<double>(outputRate_) * T_ / period_ : rho0_;
            framesInLock_ += outFrames;
            if (framesInLock_ > 4LL * outputRate_ && bandwidth_ > kFinalBandwidth)
                bandwidth_ = kFinalBandwidth;
            const double w = 2.0 * kPi * bandwidth_ * outFrames / outputRate_;
            const double k = 1.0 - std::exp(-20.0 * w);
            i1_ += (2.0 * w * rho0_ * e_ / outFrames - i1_) * k;
            i2_ += (i1_ - i2_) * k;
            const double corr = std::clamp(1.0 - (i3_ + i2_), 0.95, 1.05);
            if (corr > 0.95 && corr < 1.05) i3_ += 0.5 * w * i2_;
            const double raw = std::clamp(corr * rhoC, 0.95 * rhoC, 1.05 * rhoC);
            rawRatio_.store(raw, std::memory_order_relaxed);
            if (std::fabs(i3_) > 0.1) {
                log("Clock recovery runaway detected, resetting");
                relock();
                return 0.0;
            }
            if (framesInLock_ > 4LL * outputRate_ && state() == RecoveryState::Tracking) {
                setGains(2.0 * kPi * 0.02 * T_);
                setState(RecoveryState::Locked);
            }
            aim = raw;
            break;
        }
    }
    smoothed_ += (aim - smoothed_) * kRatioSmoothing;
    return smoothed_;
}

bool ClockRecoveryEngine::report_underrun(int outFrames) {
    consecutiveUnderrun_ += outFrames;
    phaseDebt_ += outFrames;
    const RecoveryState s = state();
    if (s != RecoveryState::Tracking && s != RecoveryState::Locked) return false;
    if (consecutiveUnderrun_ > outputRate_ / 2) {
        log("Underrun (%lld frames), resetting clock recovery",
            static_cast<long long>(consecutiveUnderrun_));
        relock();
        return true;
    }
    if (phaseDebt_ > outputRate_ / 10 &&
        (framesSinceTracking_ > 45LL * outputRate_ || phaseDebt_ > 0.4 * outputRate_)) {
        log("Phase debt %lld frames (%.0fms) from scattered underruns, re-locking to realign",
            static_cast<long long>(phaseDebt_), phaseDebt_ * 1000.0 / outputRate_);
        relock();
        return true;
    }
    return false;
}

}  // namespace ovra
