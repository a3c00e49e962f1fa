#include "engine/ovra/clock_recovery_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/ovra/arrival_fill_rules.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/render_log.h"
#include "engine/ovra/timing_loop_rules.h"

namespace ovra {
namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kErrorSmoothing = 0.048770575499285984;  // 1 - exp(-0.05)
constexpr double kRatioSmoothing = 0.009950166250831893;  // 1 - exp(-0.01)
// A sender's period is believed within 1 % of its nominal length.
constexpr double kMaxPeriodOffset = 0.01;
// Behind the arrivals by more than this after underruns, the stream skips ahead.
constexpr double kRealignS = 0.005;
// Following the sender's listener: the heard error is trimmed over kHeardTauS and what the
// line's rate leaves of it over kHeardIntegralS; an error beyond kHeardRealignS is put right
// at once (the listener there moved). Locked once the error stayed small for kHeardLockS.
constexpr double kHeardTauS = 4.0;
constexpr double kHeardIntegralS = 40.0;
constexpr double kHeardIntegralMaxS = 0.0005;  // what the line's rate may leave, at most
constexpr double kHeardRealignS = 0.003;
constexpr double kHeardMaxTrim = 0.002;
constexpr double kHeardLockS = 2.0;
constexpr double kHeardLockErrorS = 0.0005;
// Without the line for this long the lock is started again.
constexpr double kHeardLostS = 2.0;
// A sender seen saying when its listener hears is waited for this long before the stream
// is played by the fill instead.
constexpr double kHeardWaitS = 2.0;
// Ring frames kept beyond those a start needs: what the converter takes in ahead.
constexpr int kHeardMarginFrames = 256;
}  // namespace

const char* recovery_state_name(int state) {
    static const char* names[] = {"Idle", "Waiting", "Syncing", "Tracking", "Locked"};
    return state >= 0 && state <= 4 ? names[state] : "?";
}

void ClockRecoveryEngine::setGains(double x) {
    b_ = 3.0 * x;
    c_ = x * x;
}

void ClockRecoveryEngine::rememberArrival(const TimingSnapshot& snap) {
    recent_[recentNext_] = snap;
    recentNext_ = (recentNext_ + 1) % recent_.size();
    recentCount_ = std::min(recentCount_ + 1, recent_.size());
}

void ClockRecoveryEngine::forgetArrivals() { recentCount_ = recentNext_ = 0; }

void ClockRecoveryEngine::configure(int sourceRate, int outputRate, int period, int channels,
                                    int targetFrames) {
    sourceRate_ = sourceRate;
    outputRate_ = outputRate;
    period_ = period;
    channels_ = channels;
    target_ = targetFrames;
    rho0_ = sourceRate > 0 ? static_cast<double>(outputRate) / sourceRate : 1.0;
    timeline_.configure(outputRate);
    heard_.configure(sourceRate);
    heardMode_ = heardMoved_ = false;
    heardSeenAt_ = -1e300;
    heardLostAt_ = 0;
    integral_ = 0;
    align_ = 0;
    framesRendered_ = 0;
    t0_ = 0;
    p0_ = 0;
    lastTimed_ = std::numeric_limits<int64_t>::min();
    T_ = sourceRate > 0 ? static_cast<double>(period) / sourceRate : 0.0;
    knownPeriod_ = 0;
    setGains(kPi * T_);
    timingInitialized_ = false;
    seedCount_ = 0;
    snapshotCount_ = 0;
    havePrevious_ = haveLatest_ = false;
    forgetArrivals();
    bandwidth_ = kInitialBandwidth;
    i1_ = i2_ = i3_ = 0;
    framesInLock_ = syncFrames_ = 0;
    e_ = 0;
    error_.store(0, std::memory_order_relaxed);
    smoothed_ = rho0_;
    rawRatio_.store(rho0_, std::memory_order_relaxed);
    heardRatio_.store(0, std::memory_order_relaxed);
    deviceSlopeFitted_.store(false, std::memory_order_relaxed);
    consecutiveUnderrun_ = phaseDebt_ = framesSinceTracking_ = 0;
    skip_ = 0;
    setState(RecoveryState::Waiting);
}

double ClockRecoveryEngine::startPeriod() const {
    const double nominal = sourceRate_ > 0 ? static_cast<double>(period_) / sourceRate_ : 0.0;
    return knownPeriod_ > 0 && std::fabs(knownPeriod_ / nominal - 1.0) < kMaxPeriodOffset
               ? knownPeriod_
               : nominal;
}

double ClockRecoveryEngine::periodRatio() const {
    return period_ > 0 && T_ > 0 ? static_cast<double>(outputRate_) * T_ / period_ : rho0_;
}

void ClockRecoveryEngine::relock() {
    // The sender's period as measured so far outlives the re-lock: the same sender's clock
    // has not changed. Started again from the nominal one, the loops would take tens of
    // seconds and move this receiver's output by a millisecond and more to measure it
    // again, where the other receivers of the sender, still locked, stay put.
    if (timingInitialized_) knownPeriod_ = T_;
    i1_ = i2_ = i3_ = 0;
    framesInLock_ = 0;
    bandwidth_ = kInitialBandwidth;
    T_ = startPeriod();
    setGains(kPi * T_);
    timingInitialized_ = false;
    seedCount_ = 0;
    lastTimed_ = std::numeric_limits<int64_t>::min();
    havePrevious_ = haveLatest_ = false;
    forgetArrivals();
    smoothed_ = periodRatio();
    e_ = 0;
    error_.store(0, std::memory_order_relaxed);
    consecutiveUnderrun_ = 0;
    // The line through the sender's listener stays: it is the sender's, not this output's.
    heardMode_ = heardMoved_ = false;
    heardLostAt_ = 0;
    integral_ = 0;
    align_ = 0;
    setState(RecoveryState::Waiting);
}

void ClockRecoveryEngine::seedPhase(const TimingSnapshot& snap) {
    // The loop's first phase comes from the median of several period starts, each taken
    // back to the first by its distance in the ring (so a lost period does not shift it):
    // one late or early packet at the start would otherwise pull the measured period far
    // off, and the ratio with it, for seconds.
    if (seedCount_ == 0) seedRing0_ = snap.ringPosition;
    const double periods =
        period_ > 0 ? static_cast<double>(snap.ringPosition - seedRing0_) / period_ : 0.0;
    seedResidual_[static_cast<size_t>(seedCount_++)] = snap.time - periods * T_;
    if (seedCount_ < kSeedSnapshots) return;
    std::array<double, kSeedSnapshots> sorted = seedResidual_;
    std::sort(sorted.begin(), sorted.end());
    const double median = 0.5 * (sorted[kSeedSnapshots / 2 - 1] + sorted[kSeedSnapshots / 2]);
    t0_ = median + periods * T_;
    p0_ = snap.ringPosition;
    // The seeds' spread about their median is the first typical error.
    double spread = 0;
    for (double r : seedResidual_) spread += std::fabs(r - median);
    typicalError_ = spread / kSeedSnapshots;
    fit_ = {};
    fitPosition0_ = p0_;
    fitTime0_ = t0_;
    fit_.add(0.0, 0.0);
    timingInitialized_ = true;
    seedCount_ = 0;
}

void ClockRecoveryEngine::timeSnapshot(const TimingSnapshot& snap, RecoveryState s) {
    // Each period start once, in ring order, whenever it is read.
    if (snap.ringPosition <= lastTimed_) return;
    lastTimed_ = snap.ringPosition;
    ++snapshotCount_;
    if (!timingInitialized_) {
        seedPhase(snap);
        return;
    }
    // Predicted by the ring distance, so that a period start that never came (its packet
    // lost, the gap filled with silence) is not taken for a period late.
    const double periods =
        period_ > 0 ? static_cast<double>(snap.ringPosition - p0_) / period_ : 1.0;
    if (periods <= 0) return;
    const double predicted = t0_ + periods * T_;
    const BoundedTimingError bounded =
        bound_timing_error(std::clamp(snap.time - predicted, -T_, T_), typicalError_);
    typicalError_ = bounded.typical;
    const double err = bounded.used;
    t0_ = predicted + b_ * err;
    p0_ = snap.ringPosition;
    T_ = T_ + c_ * err / std::max(1.0, periods);
    if (s == RecoveryState::Tracking && period_ > 0)
        fit_.add(static_cast<double>(snap.ringPosition - fitPosition0_) / period_,
                 predicted + err - fitTime0_);
}

size_t ClockRecoveryEngine::settledArrivals(double renderTime) const {
    size_t n = 0;
    for (size_t i = 0; i < recentCount_; ++i) {
        const double age = renderTime - recent_[i].time;
        n += age >= kAnchorSettleS && age <= kMaxFillExtrapolationS;
    }
    return n;
}

bool ClockRecoveryEngine::onRenderAxis(double renderTime) const {
    if (renderTime <= 0 || recentCount_ == 0) return false;
    const TimingSnapshot& newest = recent_[(recentNext_ + recent_.size() - 1) % recent_.size()];
    return std::fabs(renderTime - newest.time) <= kMaxFillExtrapolationS;
}

void ClockRecoveryEngine::startTiming(double renderTime) {
    // With a render clock the timing loop starts with the newest period start that has
    // settled; without one, with the next one read.
    const bool axis = onRenderAxis(renderTime);
    int64_t newest = std::numeric_limits<int64_t>::min(), settled = newest;
    for (size_t i = 0; i < recentCount_; ++i) {
        newest = std::max(newest, recent_[i].ringPosition);
        if (axis && recent_[i].time <= renderTime - kAnchorSettleS)
            settled = std::max(settled, recent_[i].ringPosition);
    }
    if (!axis || settled == std::numeric_limits<int64_t>::min()) {
        lastTimed_ = newest;
        return;
    }
    lastTimed_ = settled - 1;
    timeSettled(renderTime, RecoveryState::Tracking);
}

void ClockRecoveryEngine::timeSettled(double renderTime, RecoveryState s) {
    // A period start goes into the timing loop once it has settled: every receiver of the
    // sender has read it by then, however late, so all of them measure the sender's period
    // the same way at the same moment. (Taken in as each was read, the wide loop's estimate
    // of a jittery sender would move the ratio a callback earlier in one receiver than in
    // another, again and again, and their outputs apart.)
    for (size_t i = 0; i < recentCount_; ++i) {
        const TimingSnapshot& snap =
            recent_[(recentNext_ + recent_.size() - recentCount_ + i) % recent_.size()];
        if (renderTime - snap.time < kAnchorSettleS) break;
        timeSnapshot(snap, s);
    }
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
        if (snap.time <= 0) continue;
        rememberArrival(snap);
        if (snap.heardLead > 0) {
            heardSeenAt_ = snap.time;
            if (heard_.add(snap.time, static_cast<double>(snap.ringPosition - snap.heardLead),
                           (snap.flags & FL_LISTENER_MOVED) != 0,
                           {snap.senderTimed, snap.clockOffset, snap.clockSlope}))
                heardMoved_ = true;
            if (const double r = heard_.measuredRatio(); r > 0)
                heardRatio_.store(r, std::memory_order_relaxed);
        }
    }
    // Without a render clock on the period starts' axis, each is taken in as it is read.
    if (tracking)
        timeSettled(onRenderAxis(renderTime_) ? renderTime_ : std::numeric_limits<double>::max(),
                    s);
    if (tracking && popped >= 33) {
        render_log(lines_, "Timing queue overflow (%d snapshots), resetting", popped);
        relock();
    }
}

std::optional<double> ClockRecoveryEngine::arrivalFill(const RenderReading& r) const {
    if (r.time <= 0) return std::nullopt;
    // The measured period, or the one kept over a re-lock, or the nominal one.
    const double period = T_;
    const std::optional<FillAnchor> anchor = arrival_anchor(
        std::span<const TimingSnapshot>(recent_.data(), recentCount_), r.time, period, period_);
    return anchor ? arrival_fill(*anchor, r.time, r.consumed, period_) : std::nullopt;
}

double ClockRecoveryEngine::delay_fill(const RenderReading& r) const {
    return arrivalFill(r).value_or(static_cast<double>(r.fill));
}

double ClockRecoveryEngine::process(const RenderReading& read, int outFrames, TimingQueue& queue) {
    // The callback's moment in the output, not how late its thread ran: the delay the
    // loops hold is the device's.
    RenderReading reading = read;
    reading.time = timeline_.place(read.time, framesRendered_);
    if (timeline_.fitted()) {
        deviceSlope_.store(timeline_.slope(), std::memory_order_relaxed);
        deviceSlopeFitted_.store(true, std::memory_order_release);
    }
    framesRendered_ += std::max(outFrames, 0);
    const int fill = reading.fill;
    renderTime_ = reading.time;
    drain_timing(queue);
    framesSinceTracking_ += outFrames;
    if (state() == RecoveryState::Idle) return 0.0;
    // A sender that says when its listener hears is followed by that.
    const bool heardNow = heard_.valid(reading.time);
    if (heardMode_ || (state() == RecoveryState::Waiting && heardNow))
        return processHeard(reading, outFrames);
    if (heardNow) {
        render_log(lines_, "The sender now says when its listener hears: following that");
        relock();
        return processHeard(reading, outFrames);
    }
    // Such a sender's line is not yet believed: waited for, rather than started by the fill.
    if (state() == RecoveryState::Waiting && reading.time > 0 &&
        reading.time - heardSeenAt_ < kHeardWaitS)
        return 0.0;
    // The ratio the sender's period implies: the nominal one until it has been measured.
    double aim = periodRatio();
    switch (state()) {
        case RecoveryState::Idle:
            return 0.0;
        case RecoveryState::Waiting: {
            // Played from when the delay measured by the arrivals reaches the target, so
            // that receivers of one sender start together however late each reads; with
            // half the target in the ring at least, or the start would run dry.
            const double delay = delay_fill(reading);
            if (fill < target_ / 2 || delay < target_) return 0.0;
            syncErrorSum_ = delay - target_;
            syncErrorCount_ = 1;
            TimingSnapshot drop;
            while (queue.pop(drop)) {
            }
            havePrevious_ = haveLatest_ = false;
            T_ = startPeriod();
            setGains(kPi * T_);
            timingInitialized_ = false;
            seedCount_ = 0;
            syncFrames_ = outFrames;
            setState(RecoveryState::Syncing);
            break;
        }
        case RecoveryState::Syncing: {
            syncFrames_ += outFrames;
            syncErrorSum_ += delay_fill(reading) - target_;
            ++syncErrorCount_;
            // Two period starts in: with a render clock on their axis, settled (so that every
            // receiver of the sender counts them at the same moment); else read since
            // Syncing began.
            const bool timed = onRenderAxis(reading.time) ? settledArrivals(reading.time) >= 2
                                                          : havePrevious_ && haveLatest_;
            if (timed && syncFrames_ > outputRate_ / 16) {
                // The excess as measured over all of Syncing: one callback's reading carries
                // how late that callback ran, and the skip would keep it for good.
                const double err = syncErrorSum_ / syncErrorCount_;
                skip_ = err > 0.5 ? static_cast<int>(std::floor(err + 0.5)) : 0;
                // The skip removes the excess before the next conversion; the fill loop
                // starts from what is left, or it would steer against an error that is gone
                // (a pitch dip of several per cent at every lock).
                e_ = err - skip_;
                error_.store(e_, std::memory_order_relaxed);
                phaseDebt_ = 0;
                framesSinceTracking_ = 0;
                startTiming(reading.time);
                setState(RecoveryState::Tracking);
            }
            break;
        }
        case RecoveryState::Tracking:
        case RecoveryState::Locked: {
            const std::optional<double> placed = arrivalFill(reading);
            const double delay = placed.value_or(static_cast<double>(fill)) - target_;
            e_ += (delay - e_) * kErrorSmoothing;
            // Behind the arrivals after underruns (the output fell silent while the stream
            // went on): the input the silence stood for is dropped at once, as on entering
            // Tracking, where the fill loop would take seconds to make it up. Which receivers
            // of a sender run dry depends on when each happened to read, so otherwise they
            // would stay apart by their silences for as long. Until then the fill loop holds
            // its course: the error is the silence, not the clocks, and steering against it
            // would leave the ratio off afterwards.
            const bool owing = placed && phaseDebt_ > 0 && e_ > kRealignS * sourceRate_;
            const double owed = static_cast<double>(phaseDebt_) / smoothed_;
            // Once the audio is back: the ring holds what is dropped and enough to go on.
            if (owing && owed >= 1 && fill - owed >= target_ / 2) {
                skip_ = static_cast<int>(std::floor(owed + 0.5));
                phaseDebt_ = 0;
                e_ = delay - skip_;
                render_log(lines_, "Behind the stream by %.1fms after underruns, skipping ahead",
                           owed * 1000.0 / sourceRate_);
            }
            error_.store(e_, std::memory_order_relaxed);
            const double rhoC = periodRatio();
            framesInLock_ += outFrames;
            if (framesInLock_ > 4LL * outputRate_ && bandwidth_ > kFinalBandwidth)
                bandwidth_ = kFinalBandwidth;
            const double w = 2.0 * kPi * bandwidth_ * outFrames / outputRate_;
            const double k = 1.0 - std::exp(-20.0 * w);
            if (!owing) {
                i1_ += (2.0 * w * rho0_ * e_ / outFrames - i1_) * k;
                i2_ += (i1_ - i2_) * k;
            }
            const double corr = std::clamp(1.0 - (i3_ + i2_), 0.95, 1.05);
            if (!owing && corr > 0.95 && corr < 1.05) i3_ += 0.5 * w * i2_;
            const double raw = std::clamp(corr * rhoC, 0.95 * rhoC, 1.05 * rhoC);
            rawRatio_.store(raw, std::memory_order_relaxed);
            if (std::fabs(i3_) > 0.1) {
                render_log(lines_, "Clock recovery runaway detected, resetting");
                relock();
                return 0.0;
            }
            if (framesInLock_ > 4LL * outputRate_ && state() == RecoveryState::Tracking) {
                // The narrow loop starts from the period measured over the whole of
                // Tracking (when it is plausible), not from the wide loop's latest.
                const std::optional<double> measured = fit_.slope();
                const double nominal = static_cast<double>(period_) / sourceRate_;
                if (measured && std::fabs(*measured / nominal - 1.0) < kMaxPeriodOffset)
                    T_ = *measured;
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

double ClockRecoveryEngine::processHeard(const RenderReading& reading, int outFrames) {
    const double now = reading.time;
    if (!heardMode_) {
        heardMode_ = true;
        e_ = 0;
        integral_ = 0;
        setState(RecoveryState::Waiting);
    }
    if (!heard_.valid(now)) {
        if (state() == RecoveryState::Waiting) return 0.0;
        // The period starts stopped for a moment: the course is held, for a while.
        if (heardLostAt_ == 0) heardLostAt_ = now;
        if (now - heardLostAt_ > kHeardLostS || now <= 0) {
            render_log(lines_, "No word of the sender's listener for %.1fs, re-locking",
                       now - heardLostAt_);
            relock();
            return 0.0;
        }
        return smoothed_;
    }
    heardLostAt_ = 0;
    // The ring frame the sender's listener hears as this callback's first frame is heard here.
    const double slope = timeline_.slope();
    const double latency = reading.latencyFrames * (1.0 + slope) / std::max(1, outputRate_);
    const double target = heard_.positionAt(now + latency);
    const double error = reading.consumed - target;  // > 0: ahead of the sender's listener
    const double end = reading.consumed + reading.fill;
    const double ff =
        std::clamp(static_cast<double>(outputRate_) / ((1.0 + slope) * heard_.rate()),
                   rho0_ * (1.0 - kMaxPeriodOffset), rho0_ * (1.0 + kMaxPeriodOffset));
    const double need = static_cast<double>(outFrames) / ff + kHeardMarginFrames;
    if (state() == RecoveryState::Waiting) {
        // Not before the ring holds what is heard there now and a callback beyond it, nor
        // before the rate of the sender's listener is known (or the pitch would slide to it).
        // Nor while this output's own line is in doubt (callbacks late against it: the
        // device may have moved) or rests on too few callbacks to know how late they ran.
        if (target + need > end || !heard_.rateMeasured() || !timeline_.settled() ||
            !timeline_.founded())
            return 0.0;
        align_ = std::llround(-error);
        heardMoved_ = false;
        e_ = 0;
        integral_ = 0;
        error_.store(0, std::memory_order_relaxed);
        alignedAt_ = now;
        consecutiveUnderrun_ = phaseDebt_ = 0;
        framesSinceTracking_ = 0;
        render_log(
            lines_,
            "In place with the sender's listener: %s %.1fms (heard %.1fms after the callback)",
            error < 0 ? "dropping" : "holding", std::fabs(error) * 1000.0 / sourceRate_,
            latency * 1000.0);
        setState(RecoveryState::Tracking);
        smoothed_ = ff;
        rawRatio_.store(ff, std::memory_order_relaxed);
        return ff;
    }
    // The sender's listener moved, or this output is far off it (it fell silent): put right
    // at once (dropping only what the ring holds), never by the pitch.
    const bool moved = std::exchange(heardMoved_, false) && std::fabs(error) >= 0.5;
    // The ring does not hold what is heard there now and a callback on: the audio is late
    // (or the sender paused); the course is held until it is back, the error being the
    // audio's, not the clocks'.
    const bool starving = target + need > end;
    const bool far = std::fabs(error) > kHeardRealignS * sourceRate_ && timeline_.settled();
    if ((moved || far) && (error > 0 || !starving)) {
        if (moved)
            render_log(lines_, "The sender's listener moved by %+.1fms: following it",
                       -error * 1000.0 / sourceRate_);
        else
            render_log(lines_, "Off the sender's listener by %+.1fms, putting it right",
                       error * 1000.0 / sourceRate_);
        align_ = std::llround(-error);
        e_ = 0;
        alignedAt_ = now;
        smoothed_ = ff;
        rawRatio_.store(ff, std::memory_order_relaxed);
        return ff;
    }
    if (starving || std::fabs(error) > kHeardRealignS * sourceRate_) return smoothed_;
    e_ += (error - e_) * kErrorSmoothing;
    error_.store(e_, std::memory_order_relaxed);
    const double dt = static_cast<double>(outFrames) / outputRate_;
    const double bound = kHeardIntegralMaxS * sourceRate_;
    integral_ = std::clamp(integral_ + e_ * dt / kHeardIntegralS, -bound, bound);
    const double trim =
        std::clamp((e_ + integral_) / (sourceRate_ * kHeardTauS), -kHeardMaxTrim, kHeardMaxTrim);
    const double ratio = ff * (1.0 + trim);
    if (state() == RecoveryState::Tracking && now - alignedAt_ >= kHeardLockS &&
        std::fabs(e_) < kHeardLockErrorS * sourceRate_ && heard_.rateMeasured())
        setState(RecoveryState::Locked);
    smoothed_ = ratio;
    rawRatio_.store(ratio, std::memory_order_relaxed);
    return ratio;
}

bool ClockRecoveryEngine::report_underrun(int outFrames) {
    consecutiveUnderrun_ += outFrames;
    phaseDebt_ += outFrames;
    const RecoveryState s = state();
    if (s != RecoveryState::Tracking && s != RecoveryState::Locked) return false;
    if (heardMode_) {
        // Behind the sender's listener afterwards: the next reading puts it right.
        phaseDebt_ = 0;
        if (consecutiveUnderrun_ <= outputRate_ / 2) return false;
        render_log(lines_, "Underrun (%lld frames), re-locking",
                   static_cast<long long>(consecutiveUnderrun_));
        relock();
        return true;
    }
    if (consecutiveUnderrun_ > outputRate_ / 2) {
        render_log(lines_, "Underrun (%lld frames), resetting clock recovery",
                   static_cast<long long>(consecutiveUnderrun_));
        relock();
        return true;
    }
    if (phaseDebt_ > outputRate_ / 10 &&
        (framesSinceTracking_ > 45LL * outputRate_ || phaseDebt_ > 0.4 * outputRate_)) {
        render_log(
            lines_,
            "Phase debt %lld frames (%.0fms) from scattered underruns, re-locking to realign",
            static_cast<long long>(phaseDebt_), phaseDebt_ * 1000.0 / outputRate_);
        relock();
        return true;
    }
    return false;
}

}  // namespace ovra
