#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/audio/core/line_fit.h"
#include "engine/ovra/clock_recovery_engine.h"
#include "engine/ovra/heard_line.h"
#include "engine/ovra/heard_stamp_rules.h"
#include "tests/engine/ovra/quiet_log.h"

using namespace ovra;
using player::fitLine;
using player::LineFit;

namespace heard_clock_test {

uint32_t nextRandom(uint32_t& lcg) {
    lcg = lcg * 1664525u + 1013904223u;
    return lcg >> 8;
}
double uniform(uint32_t& lcg) { return nextRandom(lcg) / double(1 << 24); }
// Late by an exponential amount with mean `meanS`: what a network and a scheduler add.
double lateBy(uint32_t& lcg, double meanS) { return -meanS * std::log(1.0 - uniform(lcg)); }

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

}  // namespace heard_clock_test

using namespace heard_clock_test;

TEST(OvraHeardLine, RunsAlongTheEarlySideOfLatePointsAtTheSendersRate) {
    // A sender's listener 300 ppm fast, its period starts late by up to several ms.
    for (double ppm : {0.0, 300.0, -300.0}) {
        HeardLine line;
        line.configure(44100);
        uint32_t lcg = 7;
        const double rate = 44100 * (1 + ppm * 1e-6);
        double lastTime = 0;
        for (int n = 0; n < 600; ++n) {
            const double position = n * 1024.0 - 9000;
            const double heard = 100.0 + position / rate;
            lastTime = heard + 0.0003 + lateBy(lcg, 0.0008);
            EXPECT_FALSE(line.add(lastTime, position)) << n;
        }
        ASSERT_TRUE(line.valid(lastTime));
        ASSERT_TRUE(line.rateMeasured());
        EXPECT_NEAR(line.rate() / rate - 1, 0.0, 5e-6) << ppm;
        // On the early side: the fixed part of the lateness, give or take a little.
        const double position = line.positionAt(lastTime);
        const double truth = (lastTime - 100.0 - 0.0003) * rate;
        EXPECT_NEAR((truth - position) / 44100, 0.0, 0.0002) << ppm;
        EXPECT_FALSE(line.valid(lastTime + 1.5));
    }
}

TEST(OvraHeardLine, StartsAfreshWhenTheListenerMovesButNotForScatteredLatePoints) {
    HeardLine line;
    line.configure(48000);
    double t = 10.0;
    for (int n = 0; n < 100; ++n) line.add(t + n * 1024 / 48000.0, n * 1024.0);
    // Scattered: single points 5 ms late, each followed by good ones.
    for (int n = 100; n < 160; ++n) {
        const double late = n % 3 == 0 ? 0.005 + (n % 2) * 0.003 : 0.0;
        EXPECT_FALSE(line.add(t + n * 1024 / 48000.0 + late, n * 1024.0)) << n;
    }
    EXPECT_NEAR(line.timeAt(160 * 1024.0) - (t + 160 * 1024 / 48000.0), 0.0, 1e-4);
    // The listener jumps 40 ms back (the frames are heard later): the line follows it after a
    // few agreeing points, keeping its rate.
    bool restarted = false;
    for (int n = 160; n < 170; ++n)
        restarted |= line.add(t + n * 1024 / 48000.0 + 0.040, n * 1024.0);
    EXPECT_TRUE(restarted);
    EXPECT_NEAR(line.timeAt(169 * 1024.0) - (t + 169 * 1024 / 48000.0 + 0.040), 0.0, 1e-4);
}

TEST(OvraHeardLine, StartsAfreshAtOnceWhereTheSenderSaysItsListenerMoved) {
    HeardLine line;
    line.configure(48000);
    const double t = 10.0;
    for (int n = 0; n < 100; ++n) line.add(t + n * 1024 / 48000.0, n * 1024.0);
    // Moved 2 ms, less than a point left out for being off: believed from that one point.
    const double at = t + 100 * 1024 / 48000.0 + 0.002;
    EXPECT_TRUE(line.add(at, 100 * 1024.0, true));
    EXPECT_TRUE(line.valid(at));
    EXPECT_NEAR(line.timeAt(100 * 1024.0) - at, 0.0, 1e-6);
    EXPECT_NEAR(line.rate(), 48000.0, 1.0);
}

// Period starts timed by the sender's clock, through an estimate of that clock that settles
// over the first seconds (a jittering link): each placed by the newest estimate, the line has
// the rate of the sender's listener and its place; placed as each came, it ran along the
// estimate's history instead.
TEST(OvraHeardLine, PlacesEachPointByTheNewestEstimateOfTheSendersClock) {
    struct Case {
        const char* name;
        double errorS;      // the estimate's first error, settling to nothing by 2 s
        double wanderS;     // and a wander of this much about it (period 3 s)
        double clockSlope;  // the sender's clock against this one (seconds a second)
    };
    const Case cases[] = {
        {"settling from 3 ms early", 0.003, 0.0, 0.0},
        {"settling from 2 ms late", -0.002, 0.0, 0.0},
        {"wandering by half a millisecond", 0.0, 0.0005, 0.0},
        {"settling, the clocks 100 ppm apart", 0.002, 0.0, 100e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeardLine line;
        line.configure(44100);
        const double rate = 44100 * (1 + 40e-6);  // the sender's listener against this clock
        const double offset0 = 5000.0;            // the sender's clock less this one at 0
        uint32_t lcg = 3;
        double t = 0;
        for (int n = 0; n < 130; ++n) {
            const double position = n * 1024.0;
            t = 100.0 + position / rate;
            const double arrival = t + 0.0001 + lateBy(lcg, 0.00002);
            const double settle = std::max(0.0, 1 - (arrival - 100.0) / 2.0);
            const double error =
                c.errorS * settle + c.wanderS * std::sin((arrival - 100.0) / 3.0 * 6.283);
            const double trueOffset = offset0 + c.clockSlope * arrival;
            // The sender's time of the start less the estimate at its arrival.
            const double senderTime = t + offset0 + c.clockSlope * t;
            const double estimate = trueOffset + error;
            line.add(senderTime - estimate, position, false, {true, estimate, c.clockSlope});
        }
        ASSERT_TRUE(line.rateMeasured());
        EXPECT_NEAR(line.rate() / rate - 1, 0.0, 20e-6);
        // Where the listener is now, by the newest estimate (its error then: the wander's).
        const double wander = c.wanderS * std::sin((t + 0.0001 - 100.0) / 3.0 * 6.283);
        EXPECT_NEAR(line.timeAt(129 * 1024.0) - (t - wander), 0.0, 0.0002);
    }
}

// Period starts timed by the sender's clock name the frame its listener hears then rounded to
// a whole frame, and that listener's place moves by microseconds about its device's line: a
// scatter on both sides of where it is, which the line goes through the middle of. Through
// their earliest it ran half a frame early, and so did every receiver that followed it.
TEST(OvraHeardLine, GoesThroughTheMiddleOfPointsTimedByTheSendersClock) {
    struct Case {
        const char* name;
        double ppm;      // the sender's listener against this clock
        double jitterS;  // its place moving about its line, uniformly either way
    };
    const Case cases[] = {
        {"the heard frame rounded", 0.0, 0.0},
        {"rounded, the place moving by 10 us", 0.0, 10e-6},
        {"rounded, the listener 300 ppm fast", 300.0, 0.0},
        {"rounded, 120 ppm slow, moving by 10 us", -120.0, 10e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeardLine line;
        line.configure(44100);
        const double rate = 44100 * (1 + c.ppm * 1e-6);
        uint32_t lcg = 11;
        double t = 0;
        for (int n = 0; n < 400; ++n) {
            // The sender's period start, its listener's frame then, and the word it sends.
            t = 100.0 + n * 1024 / 44100.0 + 0.0002 * uniform(lcg);
            const double heard = (t - 100.0 + c.jitterS * (2 * uniform(lcg) - 1)) * rate;
            line.add(t, std::round(heard), false, {true, 0.0, 0.0});
        }
        ASSERT_TRUE(line.valid(t));
        EXPECT_NEAR(line.rate() / rate - 1, 0.0, 2e-6);
        // Within a tenth of a frame of where the listener is.
        EXPECT_NEAR((line.positionAt(t) - (t - 100.0) * rate), 0.0, 0.1);
    }
}

// The rank of the point the level goes through, of n earliest first.
TEST(OvraHeardLine, LevelRankTable) {
    struct Case {
        size_t n;
        bool senderTimed;
        size_t rank;
    };
    const Case cases[] = {
        {0, false, 0}, {1, false, 0}, {8, false, 0}, {63, false, 0}, {64, false, 1},
        {0, true, 0},  {1, true, 0},  {8, true, 4},  {63, true, 31}, {64, true, 32},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HeardLine::levelRank(c.n, c.senderTimed), c.rank)
            << c.n << (c.senderTimed ? " sender-timed" : " by arrival");
}

// Two lines through the same points, their slopes as far off each other as their scatter
// lets: the one the points cannot tell from the prior is the prior.
TEST(OvraLineFit, TakesThePriorWhereTheScatterExplainsTheSlope) {
    const std::array<double, 6> noise{0.0, 3e-5, -2e-5, 4e-5, -1e-5, 0.0};
    auto fitOf = [&](double slope) {
        return fitLine(
            noise.size(), [](size_t i) { return 0.25 * static_cast<double>(i); },
            [&](size_t i) { return slope * 0.25 * static_cast<double>(i) + noise[i]; });
    };
    const LineFit flat = fitOf(0.0);
    ASSERT_TRUE(flat.ok);
    EXPECT_GT(flat.slopeError, 0.0);
    EXPECT_EQ(flat.believed(0.0), 0.0);
    const LineFit off = fitOf(300e-6);
    EXPECT_NEAR(off.believed(0.0), 300e-6, 20e-6);
    EXPECT_FALSE(fitLine(
                     2, [](size_t i) { return static_cast<double>(i); }, [](size_t) { return 0.0; })
                     .ok);
}

TEST(OvraHeardStampRules, Table) {
    const HeardMark mark{true, 100000, 5'000'000'000};
    // The counter heard now: 0.1 s before the mark is 4410 frames before it at 44100 Hz.
    EXPECT_EQ(heard_counter_at(mark, 4'900'000'000, 44100), 100000 - 4410);
    EXPECT_EQ(heard_counter_at(mark, 5'000'000'000, 44100), 100000);
    // A period's mark from the stamp at or before its first frame.
    const HeardStamp stamp{1000, 7'000'000'000};
    const HeardMark m = mark_for_period({}, true, stamp, 1441, 50000, 44100, 8192);
    EXPECT_TRUE(m.known);
    EXPECT_EQ(m.counter, 50000);
    EXPECT_EQ(m.heardNs, 7'000'000'000 + 10'000'000);
    // No stamp, a stamp after the period's frame, or one further back than the ring: kept.
    EXPECT_FALSE(mark_for_period({}, false, stamp, 1441, 50000, 44100, 8192).known);
    EXPECT_FALSE(mark_for_period({}, true, stamp, 999, 50000, 44100, 8192).known);
    EXPECT_FALSE(mark_for_period({}, true, stamp, 1000 + 9000, 50000, 44100, 8192).known);
    // The lead a receiver takes: none for a sender naming its own frame, or one implausible.
    EXPECT_EQ(heard_lead(50000, 45000, 88200), 5000);
    EXPECT_EQ(heard_lead(50000, 50000, 88200), 0);
    EXPECT_EQ(heard_lead(50000, 50100, 88200), 0);
    EXPECT_EQ(heard_lead(200000, 10000, 88200), 0);
    // A later mark where the earlier one runs on to, within the tolerance: not moved.
    const HeardMark later{true, 100000 + 44100, 6'000'000'000};
    EXPECT_FALSE(mark_moved(mark, later, 44100, 250'000));
    EXPECT_FALSE(mark_moved(mark, {true, 144100, 6'000'200'000}, 44100, 250'000));
    EXPECT_TRUE(mark_moved(mark, {true, 144100, 6'000'300'000}, 44100, 250'000));
    EXPECT_TRUE(mark_moved(mark, {true, 144100, 5'999'000'000}, 44100, 250'000));
    EXPECT_FALSE(mark_moved({}, later, 44100, 250'000));
    // Across the counter's wrap.
    EXPECT_EQ(heard_lead(static_cast<int32_t>(0x80000010u), 0x7ffffff0, 88200), 0x20);
}

// The pace of the sender's listener from the tap's stamps, and the frame named by it: a
// period goes out 150 ms before it is heard, and a card 300 ppm fast named at the nominal rate
// was 2 frames off (45 µs, every receiver that much early).
TEST(OvraHeardStampRules, TheListenersPaceComesFromItsStamps) {
    const int rate = 44100;
    const double nominal = 1e9 / rate;
    struct Case {
        const char* name;
        double ppm;        // the listener's card
        double seconds;    // of stamps, one every 1024 frames
        double jitterNs;   // each stamp's, alternately either way
        double expectPpm;  // the pace measured (NAN: none, the nominal one)
    };
    const Case cases[] = {
        {"too short a stretch to tell", 300.0, 1.5, 0.0, NAN},
        {"300 ppm fast", 300.0, 3.0, 0.0, 300.0},
        {"120 ppm slow, stamps scattered by 20 us", -120.0, 20.0, 20'000.0, -120.0},
        {"at its rate", 0.0, 5.0, 10'000.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double per = nominal / (1 + c.ppm * 1e-6);
        ListenerPace pace;
        for (int k = 0; k * 1024 * per <= c.seconds * 1e9; ++k) {
            const double jitter = (k % 2 == 0 ? 1 : -1) * c.jitterNs;
            pace = pace_after_stamp(
                pace,
                {1000 + 1024u * k, 5'000'000'000 + static_cast<int64_t>(k * 1024 * per + jitter)},
                rate, 250'000);
        }
        if (std::isnan(c.expectPpm)) {
            EXPECT_EQ(ns_per_frame(pace, rate), nominal);
        } else {
            EXPECT_NEAR((nominal / ns_per_frame(pace, rate) - 1) * 1e6, c.expectPpm, 5.0);
        }
    }
    // The frame heard 150 ms before a mark, by the pace of a card 300 ppm fast.
    const HeardMark mark{true, 100000, 5'000'000'000};
    const double fast = nominal / (1 + 300e-6);
    EXPECT_EQ(heard_counter_at(mark, 4'850'000'000, rate, fast), 100000 - 6617);
    EXPECT_EQ(heard_counter_at(mark, 4'850'000'000, rate), 100000 - 6615);
    const HeardMark m =
        mark_for_period({}, true, {1000, 7'000'000'000}, 1000 + 44100, 50000, rate, 1u << 17, fast);
    EXPECT_EQ(m.heardNs, 7'000'000'000 + static_cast<int64_t>(44100 * fast));

    // The listener moves (a pause of 2 s): a new stretch from there, the pace kept until the
    // new one spans as long as the one it came from (or 10 s).
    ListenerPace pace;
    for (int k = 0; k <= 200; ++k)
        pace = pace_after_stamp(pace, {1024u * k, static_cast<int64_t>(k * 1024 * fast)}, rate,
                                250'000);
    const double measured = pace.nsPerFrame;
    ASSERT_GT(measured, 0.0);
    const int64_t resumedNs = static_cast<int64_t>(201 * 1024 * fast) + 2'000'000'000;
    pace = pace_after_stamp(pace, {1024u * 201, resumedNs}, rate, 250'000);
    EXPECT_EQ(pace.fromNs, resumedNs);
    for (int k = 1; k <= 100; ++k)
        pace = pace_after_stamp(
            pace, {1024u * (201 + k), resumedNs + static_cast<int64_t>(k * 1024 * nominal)}, rate,
            250'000);
    EXPECT_EQ(pace.nsPerFrame, measured) << "a shorter stretch does not replace it";
    // A ring numbered afresh starts a stretch too.
    pace = pace_after_stamp(pace, {10, resumedNs + 3'000'000'000}, rate, 250'000);
    EXPECT_EQ(pace.fromPosition, 10u);
}

namespace heard_clock_test {

// A sender whose listener (the local output beside it) runs `ppm` off the receiver's clock
// and hears ring frame p at heardAt(p); the sender sends its periods by its own pacing,
// which wanders, so what it has sent runs ahead of its listener by a lead that wanders too.
// The receiver's device runs `devicePpm` off and reads `block` frames a callback; its
// callbacks run a little late. The error is measured where it is heard: the ring frame the
// receiver's listener hears against the one the sender's hears at that moment.
// What the network adds at least: the receiver cannot tell it from the sender's lead.
constexpr double kNetworkS = 0.00005;

struct HeardSim {
    int sourceRate = 44100, outputRate = 48000, period = 1024, block = 1024;
    double ppm = 0, devicePpm = 0;
    // The receiver's device, after a callback: what it holds, in seconds of its nominal rate
    // (it plays them at its own).
    double latencyS = 0.050;
    double baseLeadS = 0.2;  // the sender's ring and network ahead of its listener
    double wanderS = 0.03;   // how far its pacing wanders (over ~40 s)
    double lateS = 0.0005;   // the mean lateness of a period start beyond kNetworkS
    int lateCallbacks = 0;   // the first callbacks run this much later besides
    double callbacksLateS = 0;
    int callbacks = 0;
    ClockRecoveryEngine engine;
    TimingQueue queue;
    uint32_t lcg = 99;
    double now = 500.0;     // the receiver's device line, seconds
    double origin = 500.0;  // when the sender's listener heard ring frame 0
    int64_t sent = 0;       // ring frames sent
    double lastSend = 0;
    double written = 0, read = 0;
    double padding = 0;  // output frames of silence still to play
    std::deque<std::pair<double, TimingSnapshot>> inFlight;
    bool audible = false;
    double audibleAt = 0;
    double knownRatio = 0;  // what an earlier receiver measured of the sender's listener
    bool deviceKnown = false;
    double knownDeviceSlope = 0;          // what an earlier receiver fitted of this device's line
    std::vector<double> errorsS, ratios;  // per callback once audible

    double senderRate() const { return sourceRate * (1 + ppm * 1e-6); }
    double heardAt(double p) const { return origin + p / senderRate(); }
    double heardPosition(double t) const { return (t - origin) * senderRate(); }
    double trueRatio() const { return outputRate * (1 + devicePpm * 1e-6) / senderRate(); }
    // How far the first audible second's ratio lies from the true one (a listener hears it
    // as pitch); NaN before a second was played.
    double firstSecondPitch() const {
        const size_t perSecond = static_cast<size_t>(outputRate / block);
        if (perSecond == 0 || ratios.size() < perSecond) return std::nan("");
        double sum = 0;
        for (size_t i = 0; i < perSecond; ++i) sum += ratios[i];
        return std::fabs(sum / static_cast<double>(perSecond) / trueRatio() - 1);
    }
    void configure() { engine.configure(sourceRate, outputRate, period, 2, 6615); }
    // The sender's listener moves: what it hears from now is heard `s` later.
    void listenerMoves(double s) { origin += s; }
    void step() {
        // Periods sent up to now: each when its first frame is the lead ahead of the listener.
        for (;;) {
            const double lead = baseLeadS + wanderS * std::sin(sent / senderRate() / 40.0 * 6.283);
            double sendAt = heardAt(static_cast<double>(sent)) - lead;
            if (sendAt > now) break;
            // Never before the moment it is sent at (the listener moved to hear it sooner).
            sendAt = std::max(sendAt, lastSend);
            lastSend = sendAt;
            TimingSnapshot s;
            s.ringPosition = sent;
            s.time = sendAt + kNetworkS + lateBy(lcg, lateS);
            s.flags = 1;
            s.heardLead = static_cast<int32_t>(std::llround(sent - heardPosition(sendAt)));
            inFlight.emplace_back(s.time, s);
            sent += period;
        }
        while (!inFlight.empty() && inFlight.front().first <= now) {
            (void)queue.push(inFlight.front().second);
            written += period;
            inFlight.pop_front();
        }
        lastSend = std::max(lastSend, now);
        const double late =
            lateBy(lcg, 0.0003) + (callbacks++ < lateCallbacks ? callbacksLateS : 0.0);
        RenderReading r;
        r.fill = static_cast<int>(written - read);
        r.consumed = read - padding / engine.smoothed_ratio();
        r.time = now + late;
        r.latencyFrames = latencyS * outputRate;
        engine.know_heard_ratio(knownRatio);
        if (deviceKnown) engine.know_device_slope(knownDeviceSlope);
        const double ratio = engine.process(r, block, queue);
        if (ratio > 0) {
            const int64_t align = engine.take_align();

            if (align > 0) read += static_cast<double>(align);
            if (align < 0) padding = -static_cast<double>(align) * ratio;
            double out = block;
            if (padding > 0) {
                const double k = std::min(padding, out);
                padding -= k;
                out -= k;
            }
            if (!audible && out > 0) {
                audible = true;
                audibleAt = now;
            }
            if (audible) {
                // Heard here at now + latency: the frame `read` (at the first audio frame).
                const double heardHere = read - padding / ratio;
                const double heardAt = now + latencyS / (1 + devicePpm * 1e-6);
                errorsS.push_back((heardHere - heardPosition(heardAt)) / sourceRate);
                ratios.push_back(ratio);
            }
            read += out / ratio;
        }
        now += block / (outputRate * (1 + devicePpm * 1e-6));
    }
    void runSeconds(double s) {
        const double end = now + s;
        while (now < end) step();
    }
};

}  // namespace heard_clock_test

TEST(OvraClockRecoveryHeard, PlaysWhereTheSendersListenerHearsFromTheFirstSound) {
    QuietLog quiet;
    for (double ppm : {0.0, 300.0, -300.0}) {
        HeardSim sim;
        sim.ppm = ppm;
        sim.devicePpm = -40;
        sim.configure();
        sim.runSeconds(2.5);
        ASSERT_TRUE(sim.audible) << ppm;
        EXPECT_TRUE(sim.engine.follows_heard());
        // In place from the first sound: no pitch slide to get there.
        ASSERT_GT(sim.errorsS.size(), 5u);
        EXPECT_LT(std::fabs(sim.errorsS.front() + kNetworkS), 0.0002) << ppm;
        sim.runSeconds(60.0);
        EXPECT_EQ(sim.engine.state(), RecoveryState::Locked) << ppm;
        // Pitch, as a listener measures it over each second: within 50 ppm of the true one
        // from the first audible second on; within 20 ppm after ten seconds.
        const double truth = sim.trueRatio();
        const size_t perSecond = static_cast<size_t>(sim.outputRate / sim.block);
        double worstEarly = 0, worstLate = 0;
        for (size_t from = 0; from + perSecond <= sim.ratios.size(); from += perSecond) {
            double sum = 0;
            for (size_t i = from; i < from + perSecond; ++i) sum += sim.ratios[i];
            const double off = std::fabs(sum / perSecond / truth - 1);
            if (from < 10 * perSecond)
                worstEarly = std::max(worstEarly, off);
            else
                worstLate = std::max(worstLate, off);
        }
        EXPECT_LT(worstEarly, 50e-6) << ppm;
        EXPECT_LT(worstLate, 20e-6) << ppm;
        std::vector<double> settled;
        for (size_t i = 10 * perSecond; i < sim.errorsS.size(); ++i)
            settled.push_back(std::fabs(sim.errorsS[i] + kNetworkS));
        EXPECT_LT(quantile(settled, 0.5), 0.0001) << ppm;
        EXPECT_LT(quantile(settled, 1.0), 0.0003) << ppm;
    }
}

// A deep device queue drains at the device's own pace: half a second of it on a device 300 ppm
// off is heard 150 µs later or sooner than at the nominal rate, and the receiver played that
// far off the sender's listener. (What is left of the start, before the device's line had its
// slope, the heard loop takes out over tens of seconds.)
TEST(OvraClockRecoveryHeard, ADeepDeviceQueueIsHeardAtTheDevicesPace) {
    QuietLog quiet;
    for (double devicePpm : {-300.0, 300.0}) {
        HeardSim sim;
        sim.devicePpm = devicePpm;
        sim.latencyS = 0.5;
        sim.baseLeadS = 0.8;  // the sender ahead by more than that
        sim.configure();
        sim.runSeconds(75.0);
        ASSERT_EQ(sim.engine.state(), RecoveryState::Locked) << devicePpm;
        const size_t from = sim.errorsS.size();
        sim.runSeconds(15.0);
        std::vector<double> settled(sim.errorsS.begin() + static_cast<std::ptrdiff_t>(from),
                                    sim.errorsS.end());
        for (double& e : settled) e += kNetworkS;
        EXPECT_LT(std::fabs(quantile(settled, 0.5)), 30e-6) << devicePpm;
    }
}

TEST(OvraClockRecoveryHeard, FollowsTheSendersListenerWhenItMovesByWholeFrames) {
    QuietLog quiet;
    for (double move : {0.08, -0.05}) {
        HeardSim sim;
        sim.ppm = 100;
        sim.configure();
        sim.runSeconds(20.0);
        ASSERT_EQ(sim.engine.state(), RecoveryState::Locked);
        sim.listenerMoves(move);
        const size_t from = sim.errorsS.size();
        sim.runSeconds(1.0);
        // In place again once the sender's period starts tell of it (within a quarter of a
        // second), the ratio untouched by it.
        std::vector<double> after(sim.errorsS.begin() + static_cast<std::ptrdiff_t>(from) + 20,
                                  sim.errorsS.end());
        ASSERT_FALSE(after.empty());

        EXPECT_LT(quantile(after, 1.0), 0.0002) << move;
        double worst = 0;
        for (size_t i = from; i < sim.ratios.size(); ++i)
            worst = std::max(worst, std::fabs(sim.ratios[i] / sim.trueRatio() - 1));
        EXPECT_LT(worst, 50e-6) << move;
    }
}

// A receiver of a sender an earlier receiver here measured (a speaker added again) knows the
// rate of the sender's listener: it plays as soon as its ring holds enough, in place and at
// the right pitch from its first sound, where a first receiver waits the seconds the rate
// takes to measure. A rate no sender's clock can have is not taken up.
TEST(OvraClockRecoveryHeard, AReceiverThatKnowsTheListenersRatePlaysAtOnce) {
    QuietLog quiet;
    for (double ppm : {0.0, 300.0}) {
        SCOPED_TRACE(ppm);
        HeardSim first;
        first.ppm = ppm;
        first.configure();
        first.runSeconds(5.0);
        const double measured = first.engine.heard_ratio();
        ASSERT_GT(measured, 0);
        EXPECT_NEAR(1.0 / measured - 1.0, ppm * 1e-6, 20e-6) << "the listener's rate";
        struct Case {
            const char* name;
            double known;
            bool soon;  // audible within half a second
        };
        const Case cases[] = {
            {"knows the rate", measured, true},
            {"knows nothing", 0.0, false},
            {"told a rate no clock has", 1.01, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            HeardSim again;
            again.ppm = ppm;
            again.knownRatio = c.known;
            again.configure();
            const double start = again.now;
            again.runSeconds(3.0);
            ASSERT_TRUE(again.audible);
            EXPECT_EQ(again.audibleAt - start < 0.5, c.soon) << again.audibleAt - start << " s";
            ASSERT_GT(again.errorsS.size(), 5u);
            EXPECT_LT(std::fabs(again.errorsS.front() + kNetworkS), 0.0002);
            // The pitch of the first second as a listener hears it.
            const double pitch = again.firstSecondPitch();
            ASSERT_FALSE(std::isnan(pitch));
            EXPECT_LT(pitch, 50e-6);
        }
    }
}

// A first receiver of a sender plays as soon as the period starts tell the rate of the
// sender's listener closely enough: on a quiet link (period starts timed within tens of
// microseconds) within its first second, in place and at the right pitch; where they scatter
// by half a millisecond, not before the seconds a full measurement takes.
TEST(OvraClockRecoveryHeard, AFirstReceiverPlaysOnTheRateAsSoonAsThePeriodStartsTellIt) {
    QuietLog quiet;
    struct Case {
        const char* name;
        double ppm, lateS;
        bool soon;  // audible within a second, in place and at the listener's pitch
    };
    const Case cases[] = {
        {"quiet, the nominal rate", 0.0, 0.00002, true},
        {"quiet, 300 ppm fast", 300.0, 0.00002, true},
        {"quiet, 300 ppm slow", -300.0, 0.00002, true},
        {"quiet, 80 ppm slow", -80.0, 0.000005, true},
        {"scattered, 300 ppm fast", 300.0, 0.0005, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeardSim sim;
        sim.ppm = c.ppm;
        sim.lateS = c.lateS;
        sim.configure();
        const double start = sim.now;
        sim.runSeconds(4.0);
        ASSERT_TRUE(sim.audible);
        EXPECT_EQ(sim.audibleAt - start < 1.0, c.soon) << sim.audibleAt - start << " s";
        ASSERT_GT(sim.errorsS.size(), 5u);
        EXPECT_LT(std::fabs(sim.errorsS.front() + kNetworkS), 0.0002);
        // In place throughout the first seconds, at the pitch of the sender's listener.
        std::vector<double> early;
        for (double e : sim.errorsS) early.push_back(std::fabs(e + kNetworkS));
        EXPECT_LT(quantile(early, 1.0), 0.0002);
        if (!c.soon) continue;  // placed as the other tests here say
        const double pitch = sim.firstSecondPitch();
        ASSERT_FALSE(std::isnan(pitch));
        EXPECT_LT(pitch, 50e-6);
    }
}

// A speaker added again plays into the same device as its previous receiver: told the slope
// that receiver fitted of the device's line, it plays at the device's rate from its first
// second, where one that starts from the nominal rate runs off by the device's offset until
// its own line has the blocks to tell it. A slope no device clock has is not taken up.
TEST(OvraClockRecoveryHeard, AReceiverThatKnowsTheDevicesSlopePlaysAtItsRateFromTheFirstSecond) {
    QuietLog quiet;
    for (double devicePpm : {-80.0, 150.0}) {
        SCOPED_TRACE(devicePpm);
        HeardSim first;
        first.ppm = 50;
        first.lateS = 0.00005;  // a quiet link: the first second's pitch is the device's
        first.devicePpm = devicePpm;
        first.configure();
        first.runSeconds(5.0);
        double slope = 0;
        ASSERT_TRUE(first.engine.device_slope(slope));
        EXPECT_NEAR(slope, 1 / (1 + devicePpm * 1e-6) - 1, 20e-6);
        struct Case {
            const char* name;
            bool known;
            double slope;
            double pitchWithin;  // of the first second, 0: not looked at
        };
        const Case cases[] = {
            {"knows the device's slope", true, slope, 25e-6},
            {"told a slope no device has", true, 0.01, 0},
            {"knows nothing of it", false, 0, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            HeardSim again;
            again.ppm = first.ppm;
            again.lateS = first.lateS;
            again.devicePpm = devicePpm;
            again.knownRatio = first.engine.heard_ratio();
            again.deviceKnown = c.known;
            again.knownDeviceSlope = c.slope;
            again.configure();
            again.runSeconds(3.0);
            ASSERT_TRUE(again.audible);
            ASSERT_GT(again.errorsS.size(), 5u);
            EXPECT_LT(std::fabs(again.errorsS.front() + kNetworkS), 0.0002);
            const double pitch = again.firstSecondPitch();
            ASSERT_FALSE(std::isnan(pitch));
            if (c.pitchWithin > 0) EXPECT_LT(pitch, c.pitchWithin);
            // Never the slope no device has: within the nominal rate's offset of the truth.
            EXPECT_LT(pitch, std::fabs(devicePpm) * 1e-6 + 50e-6);
        }
    }
}

// A receiver that knows the sender's listener's rate may start at its device's first
// callbacks; a render thread held up as the stream begins (a loaded host) reads them late,
// and a start placed by them would be late by as much, for the seconds the trim takes.
TEST(OvraClockRecoveryHeard, AStartIsNotPlacedByTheFirstCallbacksAlone) {
    QuietLog quiet;
    HeardSim first;
    first.configure();
    first.runSeconds(5.0);
    ASSERT_GT(first.engine.heard_ratio(), 0);
    struct Case {
        const char* name;
        int lateCallbacks;
        double lateS;
    };
    const Case cases[] = {
        {"the first callback 2 ms late", 1, 0.002},
        {"the first three 1 ms late", 3, 0.001},
        {"none late", 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeardSim again;
        again.knownRatio = first.engine.heard_ratio();
        again.lateCallbacks = c.lateCallbacks;
        again.callbacksLateS = c.lateS;
        again.configure();
        const double start = again.now;
        again.runSeconds(2.0);
        ASSERT_TRUE(again.audible);
        EXPECT_LT(again.audibleAt - start, 0.5);
        ASSERT_GT(again.errorsS.size(), 5u);
        EXPECT_LT(std::fabs(again.errorsS.front() + kNetworkS), 0.0002);
    }
}
