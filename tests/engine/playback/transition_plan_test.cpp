#include <gtest/gtest.h>

#include "engine/playback/controller/playback_controller.h"
#include "engine/playback/transitions/crossfade_schedule.h"
#include "engine/playback/transitions/overlap_calculator.h"
#include "engine/playback/transitions/transition_plan.h"

using player::PlayQueueItem;
using player::TransitionPlan;

namespace {

PlayQueueItem outgoing(int32_t ms) {
    PlayQueueItem a;
    a.id = "a";
    a.durationMs = ms;
    a.endRamp = {{0.5f, -60}, {2, -30}, {4, -20}, {6, -10}};
    return a;
}

PlayQueueItem incoming(int32_t ms) {
    PlayQueueItem b;
    b.id = "b";
    b.durationMs = ms;
    b.startRamp = {{0.2f, -40}, {1, -20}, {3, -12}};
    return b;
}

player::OverlapCalculator::Config leveledOff() {
    player::OverlapCalculator::Config c;
    c.loudnessLeveling = false;
    return c;
}

}  // namespace

// The scheduling computation the controller runs for each transition, on the worked
// example: A of 200 s decoded to 8,820,000 frames at 44.1 kHz, B of 180 s.
TEST(TransitionPlan, WorkedExample) {
    const auto plan = TransitionPlan::make(outgoing(200000), incoming(180000), 8820000, 44100,
                                           44100, leveledOff());
    EXPECT_TRUE(plan.crossfade());
    EXPECT_NEAR(plan.overlapMs, 5900.0f, 0.5f) << "tail 4.4 s + intro 1.5 s";
    EXPECT_NEAR(plan.crossoverAtMs, 195600.0f, 0.5f);
    EXPECT_EQ(plan.crossoverMs, 195600u);
    EXPECT_EQ(plan.offsetFrames, 8559810);
    EXPECT_EQ(plan.triggerFrame, 8625960u) << "44,100 x 195,600 is past 32 bits";
    // A stream that reports no length is measured by its item's duration.
    EXPECT_EQ(
        TransitionPlan::make(outgoing(200000), incoming(180000), 0, 44100, 44100, leveledOff())
            .offsetFrames,
        8559810);
    EXPECT_EQ(player::computeScheduleOffset(441000, 44100, 2500.0f), 330750);
    EXPECT_EQ(player::computeScheduleOffset(441000, 44100, 20000.0f), 0);
}

// Which pairs crossfade and which join gaplessly (an overlap of 0 places the next track
// exactly at the end of the current one).
TEST(TransitionPlan, GaplessOrCrossfadeByDurationAndAlbum) {
    struct Case {
        const char* name;
        int32_t aMs, bMs;
        const char* aAlbum;
        int32_t aDisc, aTrack;
        const char* bAlbum;
        int32_t bDisc, bTrack;
        bool crossfade;
    } cases[] = {
        {"19,999 ms outgoing", 19999, 180000, "", 0, 0, "", 0, 0, false},
        {"19,999 ms incoming", 200000, 19999, "", 0, 0, "", 0, 0, false},
        {"20,000 ms both", 20000, 20000, "", 0, 0, "", 0, 0, true},
        {"album track 5 then 6", 200000, 180000, "X", 1, 5, "X", 1, 6, false},
        {"disc 1 track 12 then disc 2 track 1", 200000, 180000, "X", 1, 12, "X", 2, 1, false},
        {"track 5 then 7", 200000, 180000, "X", 1, 5, "X", 1, 7, true},
        {"same album, no track number", 200000, 180000, "X", 1, 0, "X", 1, 1, true},
        {"another album", 200000, 180000, "X", 1, 5, "Y", 1, 6, true},
    };
    for (const auto& c : cases) {
        auto a = outgoing(c.aMs);
        auto b = incoming(c.bMs);
        a.albumKey = c.aAlbum;
        a.discNumber = c.aDisc;
        a.trackNumber = c.aTrack;
        b.albumKey = c.bAlbum;
        b.discNumber = c.bDisc;
        b.trackNumber = c.bTrack;
        const uint64_t frames = static_cast<uint64_t>(c.aMs) * 48;
        const auto plan = TransitionPlan::make(a, b, frames, 48000, 48000, leveledOff());
        EXPECT_EQ(plan.crossfade(), c.crossfade) << c.name;
        // A stream that knows no exact length of its own (0) is measured by its item's
        // duration for a crossfade; a gapless join then goes at its real end, whenever that is.
        const auto unknown = TransitionPlan::make(a, b, 0, 48000, 48000, leveledOff());
        if (!c.crossfade) {
            EXPECT_EQ(plan.offsetFrames, static_cast<int64_t>(frames))
                << c.name << ": gapless at the end";
            EXPECT_EQ(plan.crossoverMs, 0u) << c.name;
            EXPECT_EQ(unknown.offsetFrames, player::kJoinAtEnd) << c.name;
        } else {
            EXPECT_LT(plan.offsetFrames, static_cast<int64_t>(frames)) << c.name;
            EXPECT_EQ(unknown.offsetFrames, plan.offsetFrames) << c.name;
        }
    }
}

TEST(TransitionPlan, CapsLevelingAndACrossoverAtTheVeryEnd) {
    // Tail 6 s and intro 12 s: the 15 s cap wins; on two 25 s tracks half the shorter one.
    PlayQueueItem a, b;
    a.durationMs = 200000;
    a.endRamp = {{6, -18}};
    b.durationMs = 180000;
    b.startRamp = {{12, -18}};
    auto plan = TransitionPlan::make(a, b, 200000 * 48, 48000, 48000, leveledOff());
    EXPECT_NEAR(plan.overlapMs, 15000.0f, 0.5f);
    EXPECT_EQ(plan.crossoverMs, 200000u + 12000u - 15000u);
    a.durationMs = b.durationMs = 25000;
    plan = TransitionPlan::make(a, b, 25000 * 48, 48000, 48000, leveledOff());
    EXPECT_NEAR(plan.overlapMs, 12500.0f, 0.5f);

    // An end ramp entirely below the threshold: the overlap is the intro alone and the
    // crossover falls on the outgoing track's end, past its last frame; the trigger is
    // moved onto that last frame so that it still fires.
    a.durationMs = 30000;
    b.durationMs = 30000;
    a.endRamp = {{2, -40}, {4, -30}};
    b.startRamp = {{3, -18}};
    plan = TransitionPlan::make(a, b, 30000 * 48, 48000, 48000, leveledOff());
    EXPECT_NEAR(plan.overlapMs, 3000.0f, 0.5f);
    EXPECT_EQ(plan.crossoverMs, 30000u);
    EXPECT_EQ(plan.triggerFrame, 30000u * 48 - 1);

    // Leveling at -14 LUFS: -20 LUFS with a true peak of -0.5 dBTP gets -0.5 dB (the
    // peak cap wins over +6 dB).
    PlayQueueItem loud;
    loud.loudnessLufs = -20.0f;
    loud.truePeak = -0.5f;
    player::OverlapCalculator::Config on;
    EXPECT_NEAR(player::OverlapCalculator::levelingGainDb(loud, on), -0.5f, 1e-4f);
}
