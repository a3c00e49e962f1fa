/*
 * Pins down the arithmetic of a crossfade between an outgoing track A and an incoming track B.
 * Each ramp is walked to the loudness threshold, giving a tail for A and an intro for B; their
 * sum, after the limits, is the overlap. The handover is A's duration plus the intro minus the
 * overlap, but no later than A's end. The tables hold expected results for the walk, the gapless
 * rules, the limits and the leveling gain, which shifts the threshold.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/playback/transitions/leveling_gain_change.h"
#include "engine/playback/transitions/overlap_calculator.h"

using player::OverlapCalculator;
using player::PlayQueueItem;
using player::RampPoint;

namespace {

// Leveling is on in a default Config. Turning it off fixes the threshold at -18 dB, so the
// expected times depend on the ramps alone.
OverlapCalculator::Config levelingOff() {
    OverlapCalculator::Config c;
    c.loudnessLeveling = false;
    return c;
}

PlayQueueItem track(int32_t durationMs, std::vector<RampPoint> start, std::vector<RampPoint> end,
                    std::string album = "", int32_t disc = 0, int32_t number = 0) {
    PlayQueueItem i;
    i.durationMs = durationMs;
    i.startRamp = std::move(start);
    i.endRamp = std::move(end);
    i.albumKey = std::move(album);
    i.discNumber = disc;
    i.trackNumber = number;
    return i;
}

// Points are seconds and dB. In an end ramp the seconds count back from the track's end, so both
// ramps get louder as the seconds grow.
const std::vector<RampPoint> kEndA = {{0.5f, -60}, {2, -30}, {4, -20}, {6, -10}};
const std::vector<RampPoint> kStartB = {{0.2f, -40}, {1, -20}, {3, -12}};
// Reaches -18 dB after exactly `s` seconds (a point on the threshold).
std::vector<RampPoint> reachesAt(float s) { return {{s, -18.0f}}; }

}  // namespace

// The expected times are those of a walk to the first point at or above the level, interpolated
// from the point before it. For -18 on the end ramp that lies between 4 s at -20 and 6 s at -10: 4
// + 2 * 2/10 = 4.4 s. A ramp louder from its first point gives that point's time; one that never
// gets there gives 0.
TEST(OverlapCalculator, TimeForLoudnessWalk) {
    struct Case {
        const char* name;
        std::vector<RampPoint> points;
        float level;
        float seconds;
    } cases[] = {
        {"interpolates end ramp", kEndA, -18, 4.4f},
        {"interpolates start ramp", kStartB, -18, 1.5f},
        {"exact point", kStartB, -20, 1.0f},
        {"first point already louder", kStartB, -50, 0.2f},
        {"all points below", kEndA, -5, 0.0f},
        {"empty", {}, -18, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(OverlapCalculator::computeTimeForLoudness(c.points, c.level), c.seconds)
            << c.name;
    }
}

TEST(OverlapCalculator, WorkedExample) {
    auto a = track(200000, {}, kEndA, "album-a", 1, 3);
    auto b = track(180000, kStartB, {}, "album-b", 1, 4);
    auto r = OverlapCalculator::calculateOverlap(a, b, levelingOff());
    EXPECT_FLOAT_EQ(r.overlapMs, 5900.0f);  // tail 4.4 s + intro 1.5 s
    // 200000 + 1500 - 5900: B starts at 194100, and both tracks are at the threshold at 195600.
    EXPECT_FLOAT_EQ(r.crossoverAtMs, 195600.0f);
    // The float comparison above allows 4 steps of 1/64 ms here and would accept a value just
    // under 195600, which the cast cuts to 195599.
    EXPECT_EQ(static_cast<uint32_t>(r.crossoverAtMs), 195600u)
        << "the stored ms must not truncate to 195599";
}

// Gapless needs the same non-empty album key on both tracks and either the next number on the same
// disc, counted from a non-zero one, or track 1 of the next disc. A crossfade also needs both
// tracks to last at least 20 s.
TEST(OverlapCalculator, WhenTheRuleApplies) {
    struct Case {
        const char* name;
        int32_t durA, durB;
        std::string albumA, albumB;
        int32_t discA, trackA, discB, trackB;
        bool crossfades;
    } cases[] = {
        {"same album 5 -> 6 is gapless", 200000, 180000, "X", "X", 1, 5, 1, 6, false},
        {"disc 1 track 12 -> disc 2 track 1 is gapless", 200000, 180000, "X", "X", 1, 12, 2, 1,
         false},
        {"same album 5 -> 7 crossfades", 200000, 180000, "X", "X", 1, 5, 1, 7, true},
        {"disc 1 track 12 -> disc 2 track 2 crossfades", 200000, 180000, "X", "X", 1, 12, 2, 2,
         true},
        {"track number 0 crossfades", 200000, 180000, "X", "X", 1, 0, 1, 1, true},
        {"empty album keys crossfade", 200000, 180000, "", "", 1, 5, 1, 6, true},
        {"other album crossfades", 200000, 180000, "X", "Y", 1, 5, 1, 6, true},
        {"outgoing 19,999 ms never", 19999, 180000, "", "", 0, 0, 0, 0, false},
        {"incoming 19,999 ms never", 200000, 19999, "", "", 0, 0, 0, 0, false},
        {"outgoing 20,000 ms may", 20000, 180000, "", "", 0, 0, 0, 0, true},
        {"incoming 20,000 ms may", 200000, 20000, "", "", 0, 0, 0, 0, true},
        {"outgoing duration 0", 0, 180000, "", "", 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        auto a = track(c.durA, {}, kEndA, c.albumA, c.discA, c.trackA);
        auto b = track(c.durB, kStartB, {}, c.albumB, c.discB, c.trackB);
        auto r = OverlapCalculator::calculateOverlap(a, b, levelingOff());
        EXPECT_EQ(r.overlapMs > 0.0f, c.crossfades) << c.name;
        if (!c.crossfades) {
            // Gapless is reported as zero in both fields, so a crossover of 0 is no position in A.
            EXPECT_EQ(r.crossoverAtMs, 0.0f) << c.name;
        }
    }

    // Sweet Fades off or a missing ramp: gapless.
    auto a = track(200000, {}, kEndA);
    auto b = track(180000, kStartB, {});
    auto off = levelingOff();
    off.sweetFades = false;
    EXPECT_EQ(OverlapCalculator::calculateOverlap(a, b, off).overlapMs, 0.0f);
    // A missing ramp differs from one that stays below the threshold: that one counts as 0 s and
    // still allows an overlap, as CapsAndLimits shows.
    EXPECT_EQ(
        OverlapCalculator::calculateOverlap(track(200000, {}, {}), b, levelingOff()).overlapMs,
        0.0f);
    EXPECT_EQ(
        OverlapCalculator::calculateOverlap(a, track(180000, {}, {}), levelingOff()).overlapMs,
        0.0f);
}

// The overlap is the smallest of tail plus intro, the configured cap and half the shorter track.
// For two 25 s tracks that is min(18, 15, 12.5) = 12.5 s, with the handover at 25 + 12 - 12.5 =
// 24.5 s. With the 8 s cap, 200 + 12 - 8 = 204 s is pulled back to 200 s.
TEST(OverlapCalculator, CapsAndLimits) {
    struct Case {
        const char* name;
        int32_t durA, durB;
        std::vector<RampPoint> endA, startB;
        float capSec;
        float overlapMs, crossoverMs;
    } cases[] = {
        // tail 6 + intro 12 capped at 15: B reaches the threshold 12 s after it starts.
        {"15 s cap", 200000, 180000, reachesAt(6), reachesAt(12), 15, 15000,
         200000 + 12000 - 15000},
        {"lower cap", 200000, 180000, reachesAt(6), reachesAt(12), 8, 8000, 200000},
        {"half the shorter track", 25000, 25000, reachesAt(6), reachesAt(12), 15, 12500,
         25000 + 12000 - 12500},
        // 20 + 12 - 10 s would lie 2 s past A's end: the handover moves onto A's end.
        {"crossover past the end clamped", 20000, 20000, reachesAt(6), reachesAt(12), 15, 10000,
         20000},
        {"tail below threshold: intro alone",
         200000,
         180000,
         {{1, -60}, {3, -40}},
         kStartB,
         15,
         1500,
         200000},
    };
    for (const auto& c : cases) {
        auto config = levelingOff();
        config.sweetFadeMaxSec = c.capSec;
        auto r = OverlapCalculator::calculateOverlap(track(c.durA, {}, c.endA),
                                                     track(c.durB, c.startB, {}), config);
        EXPECT_FLOAT_EQ(r.overlapMs, c.overlapMs) << c.name;
        EXPECT_FLOAT_EQ(r.crossoverAtMs, c.crossoverMs) << c.name;
        EXPECT_LE(r.crossoverAtMs, static_cast<float>(c.durA))
            << c.name << ": the handover lies inside A";
    }
}

TEST(OverlapCalculator, LevelingGain) {
    struct Case {
        const char* name;
        bool leveling;
        float lufs, peak;
        bool hasService;
        float service;
        float gainDb;
    } cases[] = {
        {"peak cap wins over +6 dB", true, -20, -0.5f, false, 0, -0.5f},
        {"no cap needed", true, -20, -8, false, 0, 6},
        {"loud track turned down", true, -8, -0.1f, false, 0, -6},
        {"no peak data: no cap", true, -20, 0, false, 0, 6},
        {"service gain first", true, -20, -10, true, 3, 3},
        {"service gain capped too", true, -20, -0.5f, true, 3, -0.5f},
        {"not analysed", true, 0, -0.5f, false, 0, 0},
        {"leveling off", false, -20, -0.5f, true, 3, 0},
    };
    for (const auto& c : cases) {
        PlayQueueItem i;
        i.loudnessLufs = c.lufs;
        i.truePeak = c.peak;
        i.hasServiceGain = c.hasService;
        i.serviceGain = c.service;
        OverlapCalculator::Config config;
        config.loudnessLeveling = c.leveling;
        EXPECT_FLOAT_EQ(OverlapCalculator::levelingGainDb(i, config), c.gainDb) << c.name;
    }
}

TEST(OverlapCalculator, ThresholdFollowsLeveling) {
    // -20 LUFS at -0.5 dBTP gets -0.5 dB, so its intro is measured at -17.5 dB.
    auto a = track(200000, {}, {{1, -60}});  // tail 0
    auto b = track(180000, {{1, -20}, {2, -17.5f}, {3, -15}}, {});
    b.loudnessLufs = -20;
    b.truePeak = -0.5f;
    OverlapCalculator::Config on;
    auto r = OverlapCalculator::calculateOverlap(a, b, on);
    EXPECT_FLOAT_EQ(r.overlapMs, 2000.0f);
    // Without leveling the threshold is -18 dB, reached between 1 s at -20 and 2 s at -17.5, so at
    // 1.8 s.
    auto off = levelingOff();
    EXPECT_FLOAT_EQ(OverlapCalculator::calculateOverlap(a, b, off).overlapMs,
                    1000.0f + 1000.0f * 2.0f / 2.5f);
}

TEST(LevelingGainChange, ToleranceIsATenthOfADecibel) {
    EXPECT_FALSE(player::LevelingGainChange::needed(-3.0f, -3.05f));
    EXPECT_FALSE(player::LevelingGainChange::needed(-3.0f, -2.95f));
    EXPECT_TRUE(player::LevelingGainChange::needed(-3.0f, -3.2f));
    EXPECT_TRUE(player::LevelingGainChange::needed(0.0f, 6.0f));
}
