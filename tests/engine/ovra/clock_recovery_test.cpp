#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/ovra/clock_recovery_engine.h"
#include "engine/ovra/ovra_log.h"

using namespace ovra;

namespace {

struct QuietLog {
    std::vector<std::string> lines;
    QuietLog() {
        set_log_hook([this](const char* l) { lines.emplace_back(l); });
    }
    ~QuietLog() { set_log_hook(nullptr); }
    int count(const std::string& f) const {
        int n = 0;
        for (const auto& l : lines) n += l.find(f) != std::string::npos;
        return n;
    }
};

// A sender whose clock runs `ppm` fast against the receiver's, delivering one period at a
// time with arrival jitter, and a receiver that pulls `block` output frames per callback
// and consumes input at the ratio the engine returns. Time is the receiver's clock,
// advanced by the callbacks, so the run is deterministic and independent of the machine.
struct DriftSim {
    int sourceRate = 48000, outputRate = 48000, period = 1024, block = 512;
    double ppm = 0;
    double jitterS = 0.002;
    int targetFrames = 7200;
    ClockRecoveryEngine engine;
    TimingQueue queue;
    double now = 1000.0;  // receiver seconds
    double nextPeriod = 1000.0;
    double written = 0;  // sender frames in the ring, ever
    double read = 0;     // sender frames consumed, ever
    uint32_t lcg = 12345;
    // Added to the first period start the timing loop takes in (a packet held up once).
    double firstTrackedLateS = 0;
    bool firstTrackedSent = false;
    double seenFill = 0;  // the fill the engine saw at the last callback

    void configure() { engine.configure(sourceRate, outputRate, period, 2, targetFrames); }
    double jitter() {
        lcg = lcg * 1664525u + 1013904223u;
        return ((lcg >> 8) / double(1 << 24) - 0.5) * 2 * jitterS;
    }
    double fill() const { return written - read; }
    // One render callback: periods that arrived before now, then one process call.
    double step() {
        const double senderPeriodS = period / (sourceRate * (1.0 + ppm * 1e-6));
        while (nextPeriod <= now) {
            TimingSnapshot s;
            s.ringPosition = static_cast<int64_t>(written);
            s.time = nextPeriod + jitter();
            if (!firstTrackedSent && engine.state() == RecoveryState::Tracking &&
                engine.snapshot_count() == 0) {
                s.time += firstTrackedLateS;
                firstTrackedSent = true;
            }
            s.flags = 1;
            (void)queue.push(s);
            written += period;
            nextPeriod += senderPeriodS;
        }
        seenFill = fill();
        const double ratio = engine.process(static_cast<int>(fill()), block, queue);
        if (ratio > 0) {
            const int skip = engine.take_skip();
            read += skip;
            read += block / ratio;
        }
        now += static_cast<double>(block) / outputRate;
        return ratio;
    }
    void runSeconds(double s) {
        const double end = now + s;
        while (now < end) step();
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
