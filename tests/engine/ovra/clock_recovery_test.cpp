#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "engine/audio/core/render_timeline.h"
#include "engine/ovra/arrival_fill_rules.h"
#include "engine/ovra/clock_recovery_engine.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/timing_loop_rules.h"
#include "tests/engine/ovra/quiet_log.h"

using namespace ovra;
using player::RenderTimeline;

namespace {

// A sender whose clock runs `ppm` fast against the receiver's, delivering one period at a
// time with arrival jitter, and a receiver that pulls `block` output frames per callback
// and consumes input at the ratio the engine returns. Time is the receiver's clock,
// advanced by the callbacks, so the run is deterministic and independent of the machine.
// With `renderClock` the engine is told when each callback runs and where the output has
// got to; `readLate` then holds each period back from the ring (not from its snapshot's
// time, which is its arrival) by that long, as a receive thread that reads late would.
struct DriftSim {
    int sourceRate = 48000, outputRate = 48000, period = 1024, block = 512;
    double ppm = 0;
    double jitterS = 0.002;
    int targetFrames = 7200;
    bool renderClock = false;
    std::function<double()> readLate = [] { return 0.0; };
    // How late each callback runs after its moment in the output (what the render clock adds).
    std::function<double()> renderLate = [] { return 0.0; };
    // Decides each period start's snapshot as it is taken (a test holds one up, or drops it).
    std::function<bool(TimingSnapshot&)> alter = [](TimingSnapshot&) { return true; };
    ClockRecoveryEngine engine;
    TimingQueue queue;
    double now = 1000.0;  // receiver seconds
    double nextPeriod = 1000.0;
    double written = 0;  // sender frames in the ring, ever
    double read = 0;     // sender frames consumed, ever
    int64_t sent = 0;    // sender frames that arrived, ever
    uint32_t lcg = 12345;
    // Added to the first period start the timing loop takes in (a packet held up once).
    double firstTrackedLateS = 0;
    bool firstTrackedSent = false;
    double seenFill = 0;  // the fill the engine saw at the last callback
    int underruns = 0;
    struct InFlight {
        double readAt;
        TimingSnapshot snap;
        bool keep;
    };
    std::deque<InFlight> inFlight;

    void configure() { engine.configure(sourceRate, outputRate, period, 2, targetFrames); }
    double jitter() {
        lcg = lcg * 1664525u + 1013904223u;
        return ((lcg >> 8) / double(1 << 24) - 0.5) * 2 * jitterS;
    }
    double fill() const { return written - read; }
    // One render callback: periods that arrived (and were read) before now, then one
    // process call.
    double step() {
        const double senderPeriodS = period / (sourceRate * (1.0 + ppm * 1e-6));
        while (nextPeriod <= now) {
            TimingSnapshot s;
            s.ringPosition = sent;
            s.time = nextPeriod + jitter();
            if (!firstTrackedSent && engine.state() == RecoveryState::Tracking &&
                engine.snapshot_count() == 0) {
                s.time += firstTrackedLateS;
                firstTrackedSent = true;
            }
            s.flags = 1;
            const bool keep = alter(s);
            // A receive thread reads in order: never before the period ahead of it.
            double readAt = s.time + readLate();
            if (!inFlight.empty()) readAt = std::max(readAt, inFlight.back().readAt);
            inFlight.push_back({readAt, s, keep});
            sent += period;
            nextPeriod += senderPeriodS;
        }
        while (!inFlight.empty() && inFlight.front().readAt <= now) {
            if (inFlight.front().keep) (void)queue.push(inFlight.front().snap);
            written += period;
            inFlight.pop_front();
        }
        seenFill = fill();
        const double ratio =
            renderClock
                ? engine.process(RenderReading{static_cast<int>(fill()), read, now + renderLate()},
                                 block, queue)
                : engine.process(static_cast<int>(fill()), block, queue);
        if (ratio > 0) {
            const int skip = engine.take_skip();
            read += std::min<double>(skip, std::max(0.0, fill()));
            // A callback the ring cannot fill plays silence, as the stream does.
            if (fill() < block / ratio) {
                engine.report_underrun(block);
                ++underruns;
            } else {
                engine.note_data();
                read += block / ratio;
            }
        }
        now += static_cast<double>(block) / outputRate;
        return ratio;
    }
    void runSeconds(double s) {
        const double end = now + s;
        while (now < end) step();
    }
    bool runUntilLocked(double limitS) {
        const double end = now + limitS;
        while (now < end && engine.state() != RecoveryState::Locked) step();
        return engine.state() == RecoveryState::Locked;
    }
    double ppmOfRatio() const { return (engine.raw_ratio() / engine.nominal_ratio() - 1.0) * 1e6; }
};

}  // namespace

TEST(OvraClockRecovery, LocksOnToDriftingSendersWithJitter) {
    for (double ppm : {200.0, -200.0, 0.0}) {
        QuietLog log;
        DriftSim sim;
        sim.ppm = ppm;
        sim.configure();
        EXPECT_EQ(sim.engine.state(), RecoveryState::Waiting);
        double lockedAt = -1;
        const double start = sim.now;
        while (sim.now - start < 10 && lockedAt < 0) {
            sim.step();
            if (sim.engine.state() == RecoveryState::Locked) lockedAt = sim.now - start;
        }
        ASSERT_GT(lockedAt, 0) << ppm;
        EXPECT_LT(lockedAt, 5.5) << ppm;
        sim.runSeconds(300);
        // Over a long window (the sender's periods and the callbacks beat against each
        // other, so single samples of the fill are a saw tooth) the stream consumes what
        // the sender produces: a sender 200 ppm fast is read with a ratio 200 ppm low.
        double ratioSum = 0, fillSum = 0, fillMin = 1e9, fillMax = -1e9;
        int calls = 0;
        const double windowStart = sim.now;
        while (sim.now - windowStart < 600) {
            ratioSum += sim.step();
            fillSum += sim.seenFill;
            fillMin = std::min(fillMin, sim.seenFill);
            fillMax = std::max(fillMax, sim.seenFill);
            ++calls;
        }
        EXPECT_EQ(sim.engine.state(), RecoveryState::Locked) << ppm;
        EXPECT_NEAR((ratioSum / calls - 1.0) * 1e6, -ppm, 10.0) << ppm;
        // The ring holds the target delay: within 2 ms on average, and the fill never
        // strays further than a sender period and 10 ms from it.
        EXPECT_NEAR(fillSum / calls, sim.targetFrames, 96.0) << ppm;
        EXPECT_GT(fillMin, sim.targetFrames - sim.period - 480) << ppm;
        EXPECT_LT(fillMax, sim.targetFrames + sim.period + 480) << ppm;
        EXPECT_EQ(log.count("resetting"), 0) << ppm;
    }
}

// The timing loop's first phase is not one packet's: a period start held up by 5 ms (or
// early by 5 ms) as the loop begins leaves the measured period where exact arrivals put it,
// where a loop seeded from that one packet would run more than 1000 ppm off.
TEST(OvraClockRecovery, OneOddPacketAtTheStartDoesNotPullTheMeasuredPeriod) {
    for (double late : {0.005, -0.005}) {
        DriftSim sim;
        sim.jitterS = 0;
        sim.firstTrackedLateS = late;
        sim.configure();
        const double nominal = static_cast<double>(sim.period) / sim.sourceRate;
        double worstPpm = 0;
        const double start = sim.now;
        while (sim.now - start < 4) {
            sim.step();
            if (sim.engine.state() == RecoveryState::Tracking)
                worstPpm =
                    std::max(worstPpm, std::fabs(sim.engine.measured_period() / nominal - 1) * 1e6);
        }
        ASSERT_TRUE(sim.firstTrackedSent) << late;
        EXPECT_GT(sim.engine.snapshot_count(), 100) << late;
        EXPECT_LT(worstPpm, 1.0) << late;
    }
}

TEST(OvraClockRecovery, SilentUntilTheTargetThenSyncsAndDropsTheExcessOnce) {
    DriftSim sim;
    sim.configure();
    EXPECT_EQ(sim.engine.process(7199, 512, sim.queue), 0.0);
    EXPECT_EQ(sim.engine.state(), RecoveryState::Waiting);
    const double r = sim.engine.process(9000, 512, sim.queue);
    EXPECT_EQ(sim.engine.state(), RecoveryState::Syncing);
    EXPECT_DOUBLE_EQ(r, 1.0) << "from rho0 towards rho0";
    TimingSnapshot s{0, 1.0, 1};
    (void)sim.queue.push(s);
    s.time = 1.02;
    (void)sim.queue.push(s);
    for (int i = 0; i < 6 && sim.engine.state() == RecoveryState::Syncing; ++i)
        (void)sim.engine.process(9000, 512, sim.queue);
    EXPECT_EQ(sim.engine.state(), RecoveryState::Tracking);
    EXPECT_EQ(sim.engine.skip(), 1800);
}

TEST(OvraClockRecovery, RatioMovesSmoothlyAndStaysWithinFivePercent) {
    DriftSim sim;
    sim.sourceRate = 48000;
    sim.outputRate = 44100;
    sim.configure();
    EXPECT_DOUBLE_EQ(sim.engine.nominal_ratio(), 0.91875);
    sim.runSeconds(2);
    ASSERT_EQ(sim.engine.state(), RecoveryState::Tracking);
    // A huge, sudden error: the raw ratio is clamped to ±5 % of the measured ratio and the
    // returned ratio moves by 0.995 % of the distance per call.
    double prev = sim.engine.smoothed_ratio();
    for (int i = 0; i < 50; ++i) {
        const double r = sim.engine.process(sim.targetFrames + 40000, 512, sim.queue);
        if (r == 0) break;
        const double raw = sim.engine.raw_ratio();
        EXPECT_LE(raw, 0.91875 * 1.05 * 1.001);
        EXPECT_GE(raw, 0.91875 * 0.95 * 0.999);
        EXPECT_NEAR(r - prev, (raw - prev) * 0.009950166250831893, 1e-12);
        prev = r;
    }
}

TEST(OvraClockRecovery, UnderrunsAndPhaseDebtRelock) {
    QuietLog log;
    DriftSim sim;
    sim.configure();
    sim.runSeconds(2);
    ASSERT_EQ(sim.engine.state(), RecoveryState::Tracking);
    EXPECT_FALSE(sim.engine.report_underrun(4000));
    sim.engine.note_data();
    EXPECT_TRUE(sim.engine.report_underrun(30000)) << "30000 in a row > 24000";
    EXPECT_EQ(sim.engine.state(), RecoveryState::Waiting);
    EXPECT_EQ(log.count("Underrun (30000 frames), resetting clock recovery"), 1);

    // Scattered underruns: 5000 frames of debt early in Tracking stay (below 0.4 s)...
    DriftSim early;
    early.configure();
    early.runSeconds(2);
    ASSERT_EQ(early.engine.state(), RecoveryState::Tracking);
    bool relocked = false;
    for (int i = 0; i < 10; ++i) {
        relocked |= early.engine.report_underrun(500);
        early.engine.note_data();
    }
    EXPECT_FALSE(relocked);
    // ...but re-lock once Tracking has run for more than 45 s.
    DriftSim late;
    late.configure();
    late.runSeconds(50);
    ASSERT_EQ(late.engine.state(), RecoveryState::Locked);
    for (int i = 0; i < 10 && !relocked; ++i) {
        relocked = late.engine.report_underrun(500);
        late.engine.note_data();
    }
    EXPECT_TRUE(relocked);
    EXPECT_EQ(log.count("from scattered underruns, re-locking to realign"), 1);
}

TEST(OvraClockRecovery, TimingFloodRelocks) {
    QuietLog log;
    DriftSim sim;
    sim.configure();
    sim.runSeconds(2);
    ASSERT_EQ(sim.engine.state(), RecoveryState::Tracking);
    for (int i = 0; i < 40; ++i) (void)sim.queue.push({0, sim.now + i * 0.02, 1});
    (void)sim.engine.process(static_cast<int>(sim.fill()), 512, sim.queue);
    EXPECT_EQ(log.count("Timing queue overflow (40 snapshots), resetting"), 1);
    EXPECT_EQ(sim.engine.state(), RecoveryState::Waiting);
    // It locks again on its own.
    sim.runSeconds(8);
    EXPECT_EQ(sim.engine.state(), RecoveryState::Locked);
}

TEST(OvraTimingQueue, PushBeyondCapacityDropsAndAFlushDiscardsEverythingBefore) {
    TimingQueue q;
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(q.push({i, 1.0, 0}));
    EXPECT_FALSE(q.push({64, 1.0, 0}));
    TimingSnapshot s;
    ASSERT_TRUE(q.pop(s));
    EXPECT_EQ(s.ringPosition, 0);
    q.request_flush();
    EXPECT_TRUE(q.push({100, 1.0, 0}));
    ASSERT_TRUE(q.pop(s));
    EXPECT_EQ(s.ringPosition, 100);
    EXPECT_FALSE(q.pop(s));
}

// The fill a render callback is measured by, placed on the line through the period starts:
// at an anchor 7200 frames ahead of the output and 48000 frames per second.
TEST(OvraArrivalFill, Table) {
    const FillAnchor anchor{100000, 50.0, 48000.0};
    struct Row {
        double renderTime;
        double consumed;
        std::optional<double> expected;
        const char* what;
    } rows[] = {
        {50.0, 92800, 7200 + 512, "at the period start: half a period above the line"},
        {50.010, 92800, 7200 + 480 + 512, "10 ms on: 480 frames more have arrived"},
        {50.010, 93280, 7200 + 512, "and as many played"},
        {49.990, 92800, 7200 - 480 + 512, "a render just before the anchor's own arrival"},
        {50.0 + kMaxFillExtrapolationS, 92800, 7200 + kMaxFillExtrapolationS * 48000 + 512,
         "the furthest believed"},
        {50.0 + kMaxFillExtrapolationS + 0.001, 92800, std::nullopt, "a stalled stream"},
        {50.0 - kMaxFillExtrapolationS - 0.001, 92800, std::nullopt, "another clock"},
        {0.0, 92800, std::nullopt, "no render clock"},
    };
    for (const Row& r : rows) {
        const std::optional<double> got = arrival_fill(anchor, r.renderTime, r.consumed, 1024);
        ASSERT_EQ(got.has_value(), r.expected.has_value()) << r.what;
        if (got) EXPECT_NEAR(*got, *r.expected, 1e-6) << r.what;
    }
    EXPECT_FALSE(arrival_fill({100000, 0.0, 48000.0}, 50.0, 0, 1024)) << "an unstamped anchor";
    EXPECT_FALSE(arrival_fill({100000, 50.0, 0.0}, 50.0, 0, 1024)) << "no rate";
}

// The anchor: the newest settled period start, at the median of what the recent settled
// ones say of it.
TEST(OvraArrivalFill, AnchorTable) {
    constexpr double T = 1024.0 / 48000;
    constexpr double kLater = 100.0;  // a render long after all of them
    auto onTime = [&](int k) { return TimingSnapshot{k * 1024, 10.0 + k * T, 1}; };
    std::vector<TimingSnapshot> line;
    for (int k = 0; k < 12; ++k) line.push_back(onTime(k));
    auto anchor = arrival_anchor(line, kLater, T, 1024);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->ringPosition, 11 * 1024);
    EXPECT_NEAR(anchor->time, 10.0 + 11 * T, 1e-9);
    EXPECT_NEAR(anchor->framesPerSecond, 48000.0, 1e-6);

    struct Row {
        int moved;      // which period start is moved
        double byS;     // and by how much
        double expect;  // the anchor's time less the newest on-time start
        const char* what;
    } rows[] = {
        {11, 0.005, 0.0, "the newest held up 5 ms"},
        {6, -0.005, 0.0, "an older one 5 ms early"},
        {0, 0.5, 0.0, "one older than the newest eight"},
        {11, 0.0, 0.0, "none"},
    };
    for (const Row& r : rows) {
        std::vector<TimingSnapshot> v = line;
        v[static_cast<size_t>(r.moved)].time += r.byS;
        std::reverse(v.begin(), v.end());  // any order
        anchor = arrival_anchor(v, kLater, T, 1024);
        ASSERT_TRUE(anchor) << r.what;
        EXPECT_NEAR(anchor->time - (10.0 + 11 * T), r.expect, 1e-9) << r.what;
    }
    // A render 10 ms after the newest arrival: the newest have not settled, so a receiver
    // that has not read them yet is placed by the same period starts.
    const double soon = 10.0 + 11 * T + 0.010;
    const int settled = static_cast<int>(std::floor((soon - kAnchorSettleS - 10.0) / T));
    ASSERT_GE(settled, 1);
    ASSERT_LT(settled, 10);
    anchor = arrival_anchor(line, soon, T, 1024);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->ringPosition, settled * 1024);
    std::vector<TimingSnapshot> unread(line.begin(), line.begin() + settled + 1);
    EXPECT_EQ(arrival_anchor(unread, soon, T, 1024)->ringPosition, settled * 1024);
    EXPECT_DOUBLE_EQ(arrival_anchor(unread, soon, T, 1024)->time, anchor->time);
    // None settled yet (the first of a stream): all of them.
    EXPECT_EQ(arrival_anchor(line, 10.0, T, 1024)->ringPosition, 11 * 1024);
    // All held up alike (the sender late, or the path longer): the anchor follows.
    std::vector<TimingSnapshot> later = line;
    for (TimingSnapshot& t : later) t.time += 0.003;
    EXPECT_NEAR(arrival_anchor(later, kLater, T, 1024)->time, 10.0 + 11 * T + 0.003, 1e-9);
    // A lost period start leaves a hole; the others still place the anchor.
    std::vector<TimingSnapshot> holed = {onTime(0), onTime(1), onTime(3), onTime(4)};
    EXPECT_NEAR(arrival_anchor(holed, kLater, T, 1024)->time, 10.0 + 4 * T, 1e-9);
    EXPECT_FALSE(arrival_anchor({}, kLater, T, 1024));
    EXPECT_FALSE(arrival_anchor(line, kLater, 0.0, 1024));
}

TEST(OvraTimingLoopRules, BoundedErrorTable) {
    struct Row {
        double err, typical;
        double used;
        const char* what;
    } rows[] = {
        {100e-6, 100e-6, 100e-6, "a usual error"},
        {-350e-6, 100e-6, -350e-6, "within four times the usual"},
        {5e-3, 100e-6, 400e-6, "one packet held up 5 ms"},
        {-5e-3, 100e-6, -400e-6, "or early"},
        {5e-3, 1e-6, 4 * kMinTypicalTimingErrorS, "on a wire exact to the microsecond"},
    };
    for (const Row& r : rows) {
        const BoundedTimingError b = bound_timing_error(r.err, r.typical);
        EXPECT_NEAR(b.used, r.used, 1e-12) << r.what;
        EXPECT_NEAR(b.typical, r.typical + (std::fabs(r.used) - r.typical) / 16, 1e-12) << r.what;
    }
    // A lasting change of 5 ms gets through in full within a few dozen periods.
    double typical = 100e-6;
    int periods = 0;
    for (; periods < 100; ++periods) {
        const BoundedTimingError b = bound_timing_error(5e-3, typical);
        typical = b.typical;
        if (b.used == 5e-3) break;
    }
    EXPECT_LT(periods, 40);
}

TEST(OvraTimingLoopRules, PeriodFit) {
    PeriodFit fit;
    for (int k = 0; k < kMinPeriodFitPoints - 1; ++k) fit.add(k, 0.021 * k);
    EXPECT_FALSE(fit.slope()) << "too few points";
    fit.add(kMinPeriodFitPoints - 1, 0.021 * (kMinPeriodFitPoints - 1));
    ASSERT_TRUE(fit.slope());
    EXPECT_NEAR(*fit.slope(), 0.021, 1e-12);
    // Jitter about the line averages out; one point far off moves it little.
    PeriodFit noisy;
    for (int k = 0; k < 200; ++k)
        noisy.add(k, 0.021 * k + (k % 2 ? 1e-3 : -1e-3) + (k == 100 ? 4e-4 : 0));
    EXPECT_NEAR(*noisy.slope(), 0.021, 0.021 * 20e-6);
    PeriodFit flat;
    for (int k = 0; k < 20; ++k) flat.add(5, 0.1 * k);
    EXPECT_FALSE(flat.slope()) << "no spread in periods";
}

// Two receivers of one sender: the same arrivals, but one receive thread reads each period
// up to 20 ms late. The output is placed by the arrivals, so both play the same frame at
// the same moment (within a tenth of a millisecond). Placed by what the ring holds, the
// late one would play several milliseconds behind the other.
TEST(OvraClockRecovery, HowLateTheReceiveThreadReadsDoesNotMoveTheOutput) {
    auto pair = [](bool renderClock) {
        QuietLog log;
        DriftSim onTime, late;
        uint32_t draw = 99;
        for (DriftSim* s : {&onTime, &late}) {
            s->ppm = 300;
            s->renderClock = renderClock;
            s->configure();
        }
        late.readLate = [&draw] {
            draw = draw * 1664525u + 1013904223u;
            return (draw >> 8) / double(1 << 24) * 0.020;
        };
        double worst = 0;
        for (int i = 0; i < 94 * 70; ++i) {
            onTime.step();
            late.step();
            if (i > 94 * 10) worst = std::max(worst, std::fabs(onTime.read - late.read));
        }
        EXPECT_EQ(onTime.engine.state(), RecoveryState::Locked);
        EXPECT_EQ(late.engine.state(), RecoveryState::Locked);
        EXPECT_EQ(log.count("resetting"), 0);
        return worst / 48.0;  // ms
    };
    EXPECT_LT(pair(true), 0.1);
    EXPECT_GT(pair(false), 1.0) << "the check would see the ring's own fill";
}

// The wide timing loop's period follows the last few period starts; the narrow one starts
// from the period measured over all of Tracking. Over eight draws of a sender jittering by
// up to 1 ms, the period the narrow loop starts from is off by less than half as much.
TEST(OvraClockRecovery, TheNarrowLoopStartsFromThePeriodMeasuredOverTracking) {
    double wideSquares = 0, startSquares = 0;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        DriftSim sim;
        sim.ppm = 300;
        sim.jitterS = 0.001;
        sim.renderClock = true;
        sim.lcg = seed;
        sim.configure();
        const double truth = sim.period / (sim.sourceRate * (1 + 300e-6));
        double wide = 0;
        while (sim.engine.state() != RecoveryState::Locked && sim.now < 1010) {
            wide = sim.engine.measured_period() / truth - 1;
            sim.step();
        }
        ASSERT_EQ(sim.engine.state(), RecoveryState::Locked) << seed;
        const double start = sim.engine.measured_period() / truth - 1;
        wideSquares += wide * wide;
        startSquares += start * start;
    }
    const double wideRms = std::sqrt(wideSquares / 8) * 1e6,
                 startRms = std::sqrt(startSquares / 8) * 1e6;
    EXPECT_LT(startRms, 0.5 * wideRms) << wideRms;
    EXPECT_LT(startRms, 50.0);
}

// A period start that never came (its packet lost) is not a period late, and one held up
// 5 ms moves the measured period by its bound only.
TEST(OvraClockRecovery, ALostOrHeldUpPeriodStartBarelyMovesTheMeasuredPeriod) {
    struct Case {
        bool drop;
        double lateS;
        double maxPpm;
    } cases[] = {{true, 0, 1.0}, {false, 0.005, 60.0}};
    for (const Case& c : cases) {
        DriftSim sim;
        sim.jitterS = 0;
        sim.renderClock = true;
        int tracked = 0;
        sim.alter = [&](TimingSnapshot& s) {
            if (sim.engine.state() != RecoveryState::Tracking || ++tracked != 40) return true;
            s.time += c.lateS;
            return !c.drop;
        };
        sim.configure();
        while (tracked < 30) sim.step();
        const double before = sim.engine.measured_period();
        while (tracked < 50) sim.step();
        EXPECT_LT(std::fabs(sim.engine.measured_period() / before - 1) * 1e6, c.maxPpm)
            << (c.drop ? "lost" : "held up");
    }
}

// Two receivers of one sender; one receive thread stalls for 200 ms once, longer than the
// 150 ms the ring holds, and that receiver plays silence for a while. Once the audio is
// back it drops what it owed and plays in step with the other again, where the fill loop
// alone would leave it tens of milliseconds behind for many seconds.
TEST(OvraClockRecovery, AfterUnderrunsTheStreamSkipsBackIntoStep) {
    QuietLog log;
    DriftSim steady, stalled;
    int periods = 0;
    for (DriftSim* s : {&steady, &stalled}) {
        s->ppm = 300;
        s->renderClock = true;
        s->configure();
    }
    stalled.readLate = [&periods] { return ++periods == 1500 ? 0.2 : 0.0; };  // at 32 s
    for (int i = 0; i < 94 * 33; ++i) {
        steady.step();
        stalled.step();
    }
    ASSERT_GT(stalled.underruns, 0);
    EXPECT_EQ(steady.underruns, 0);
    double worst = 0;
    for (int i = 0; i < 94 * 10; ++i) {
        steady.step();
        stalled.step();
        if (i > 94) worst = std::max(worst, std::fabs(steady.read - stalled.read));
    }
    EXPECT_LT(worst / 48.0, 0.2);
    EXPECT_EQ(log.count("after underruns, skipping ahead"), 1);
    EXPECT_EQ(stalled.engine.state(), RecoveryState::Locked);
}

// Two receivers whose render callbacks run a little late by turns (one thread serving both
// devices, the order alternating): one callback's reading is off by 0.3 ms either way. The
// excess dropped on entering Tracking is measured over all of Syncing, so neither keeps a
// callback's lateness: five seconds after the lock they play within 0.05 ms of each other.
TEST(OvraClockRecovery, TheExcessDroppedAtTrackingIsMeasuredOverSyncing) {
    DriftSim first, second;
    int callA = 0, callB = 0;
    first.renderLate = [&callA] { return ++callA % 2 ? 0.0003 : 0.0; };
    second.renderLate = [&callB] { return ++callB % 2 ? 0.0 : 0.0003; };
    for (DriftSim* s : {&first, &second}) {
        s->ppm = 300;
        s->renderClock = true;
        s->configure();
    }
    while (first.engine.state() != RecoveryState::Locked && first.now < 1010) {
        first.step();
        second.step();
    }
    ASSERT_EQ(second.engine.state(), RecoveryState::Locked);
    for (int i = 0; i < 94 * 5; ++i) {
        first.step();
        second.step();
    }
    EXPECT_LT(std::fabs(first.read - second.read) / 48.0, 0.05);
}

// Two receivers of one sender; one render thread reads its clock up to 0.5 ms after each
// callback's moment in the output, and every 2.5 s it stalls for 60 ms, after which the
// callbacks that fell due meanwhile run back to back. Its device plays on by its own clock
// all the same (it holds more than the stall), so the two outputs stay together: within
// 0.05 ms from the lock on, without an underrun or a skip. (What is left is how late the
// earliest of the few readings before Tracking still was.) Placed by each late reading as if
// it were the callback's moment, the late receiver plays over 2 ms off the other.
TEST(OvraClockRecovery, HowLateTheRenderCallbackRunsDoesNotMoveTheOutput) {
    QuietLog log;
    DriftSim onTime, late;
    uint32_t draw = 7;
    for (DriftSim* s : {&onTime, &late}) {
        s->ppm = 300;
        s->renderClock = true;
    }
    late.renderLate = [&late, &draw] {
        draw = draw * 1664525u + 1013904223u;
        const double jitter = (draw >> 8) / double(1 << 24) * 0.0005;
        const double inStall = std::fmod(late.now - 1000.0, 2.5);
        return jitter + (inStall < 0.060 ? 0.060 - inStall : 0.0);
    };
    for (DriftSim* s : {&onTime, &late}) s->configure();
    while ((onTime.engine.state() != RecoveryState::Locked ||
            late.engine.state() != RecoveryState::Locked) &&
           onTime.now < 1010) {
        onTime.step();
        late.step();
    }
    ASSERT_EQ(onTime.engine.state(), RecoveryState::Locked);
    ASSERT_EQ(late.engine.state(), RecoveryState::Locked);
    double worst = 0;
    for (int i = 0; i < 94 * 30; ++i) {
        onTime.step();
        late.step();
        worst = std::max(worst, std::fabs(onTime.read - late.read));
    }
    EXPECT_LT(worst / 48.0, 0.05);
    EXPECT_EQ(onTime.underruns, 0);
    EXPECT_EQ(late.underruns, 0);
    EXPECT_EQ(log.count("resetting"), 0);
    EXPECT_EQ(log.count("skipping ahead"), 0);
    EXPECT_EQ(late.engine.state(), RecoveryState::Locked);
}

// The render line against readings that run late: a callback every 512 frames at 48 kHz, its
// true moment on the receiver's clock, its reading that plus how late it ran. From `settle`
// callbacks on, every callback is placed within `within` of its moment, and none after its
// own reading.
TEST(OvraRenderTimeline, Table) {
    auto jitter = [](int k) { return (k * 7919 % 1000) * 0.5e-6; };  // 0 to 0.5 ms
    const int kBlock =
        std::max(RenderTimeline::kBlockCallbacks,
                 static_cast<int>(std::ceil(RenderTimeline::kBlockS * 48000 / 512)) + 1);
    struct Row {
        const char* what;
        double ppm;     // how much slower than nominal the device plays
        double movedS;  // the output moves this much later at callback 500
        std::function<double(int k, double truth)> late;
        int settle;
        double within;
    } rows[] = {
        {"on time", 0, 0, [](int, double) { return 0.0; }, 0, 1e-9},
        {"up to 0.5 ms late, 60 ms stalls every 2.5 s", 0, 0,
         [&](int k, double truth) {
             const double inStall = std::fmod(truth, 2.5);
             return jitter(k) + (inStall < 0.06 ? 0.06 - inStall : 0.0);
         },
         94, 0.02e-3},
        {"a device 200 ppm slow", 200, 0, [&](int k, double) { return jitter(k); }, 94 * 30,
         0.02e-3},
        {"a device 200 ppm fast", -200, 0, [&](int k, double) { return jitter(k); }, 94 * 30,
         0.02e-3},
        // The stream away from the mixer for a second: placed at once, within the reading's
        // own lateness.
        {"a gap of one second", 0, 1.0, [&](int k, double) { return jitter(k); }, 0, 0.5e-3},
        // The device ran dry once and plays 20 ms later from then on: within two blocks.
        {"20 ms later for good", 0, 0.02, [&](int k, double) { return jitter(k); },
         500 + 2 * kBlock, 0.02e-3},
        // A shift of a few ms, well within what a loaded host holds a callback up by: the same,
        // and the slope of a device that runs off is not bent by it.
        {"3 ms later for good", 0, 0.003, [&](int k, double) { return jitter(k); },
         500 + 2 * kBlock, 0.02e-3},
        {"a device 200 ppm slow, 3 ms later", 200, 0.003, [&](int k, double) { return jitter(k); },
         94 * 30, 0.02e-3},
        // The move comes with a stall the first callbacks after it catch up from: the line
        // follows once the last few agree, through the earliest of them, not blocks later.
        {"a stall, then 3 ms later for good", 0, 0.003,
         [&](int k, double) { return jitter(k) + (k >= 500 && k < 504 ? 0.004 * (504 - k) : 0); },
         500 + 8, 0.55e-3},
    };
    for (const Row& r : rows) {
        RenderTimeline line;
        line.configure(48000);
        double worst = 0;
        for (int k = 0; k < 94 * 60; ++k) {
            const double truth =
                100.0 + k * 512.0 / 48000 * (1 + r.ppm * 1e-6) + (k >= 500 ? r.movedS : 0.0);
            const double reading = truth + r.late(k, truth);
            const double placed = line.place(reading, int64_t{512} * k);
            ASSERT_LE(placed, reading + 1e-9) << r.what;
            if (k >= r.settle) worst = std::max(worst, std::fabs(placed - truth));
        }
        EXPECT_LT(worst, r.within) << r.what;
    }
    RenderTimeline none;
    none.configure(48000);
    EXPECT_EQ(none.place(0.0, 0), 0.0) << "no render clock";
    EXPECT_EQ(none.place(-1.0, 512), -1.0);
}

// Two receivers of one sender (arrivals within 0.2 ms); one receive thread stalls for 700 ms
// once, so that receiver runs dry for most of a second and starts again from Waiting. The
// sender's period it measured outlives the re-lock, so once it has locked again it plays
// within 0.15 ms of the other. Started again from the nominal period, its loops measured
// the 300 ppm afresh and moved its output by 0.7 ms for tens of seconds, while the other
// receiver stayed put.
TEST(OvraClockRecovery, AReceiverThatLocksAgainPlaysInStepWithTheOthers) {
    QuietLog log;
    DriftSim steady, stalled;
    int periods = 0;
    for (DriftSim* s : {&steady, &stalled}) {
        s->ppm = 300;
        s->renderClock = true;
        s->jitterS = 0.0002;
        s->configure();
    }
    stalled.readLate = [&periods] { return ++periods == 1500 ? 0.7 : 0.0; };  // at 32 s
    for (int i = 0; i < 94 * 33; ++i) {
        steady.step();
        stalled.step();
    }
    ASSERT_EQ(log.count("Underrun (") + log.count("Phase debt"), 1);
    while (stalled.engine.state() != RecoveryState::Locked && stalled.now < 1050) {
        steady.step();
        stalled.step();
    }
    ASSERT_EQ(stalled.engine.state(), RecoveryState::Locked);
    double worst = 0;
    for (int i = 0; i < 94 * 20; ++i) {
        steady.step();
        stalled.step();
        worst = std::max(worst, std::fabs(steady.read - stalled.read));
    }
    EXPECT_LT(worst / 48.0, 0.15);
    EXPECT_EQ(steady.engine.state(), RecoveryState::Locked);
    EXPECT_EQ(stalled.engine.state(), RecoveryState::Locked);
}
