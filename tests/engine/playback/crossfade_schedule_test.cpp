/*
 * Checks the arithmetic that places a crossfade in frames, the trigger that fires at the
 * crossover, and the choice of the queue index to fade into. The schedule and index tests compare
 * pure calculations with hand-worked values, mostly in tables whose case name is printed on
 * failure. The trigger test instead drives a real mixer by hand: it adds a generated stream, arms
 * a callback on it, then pulls frames and counts the calls. Time there advances only as frames are
 * pulled, so the order of adding, arming and mixing decides what each count must be.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/audio/mixer/mixer_stream.h"
#include "engine/playback/transitions/crossfade_next_index.h"
#include "engine/playback/transitions/crossfade_schedule.h"
#include "engine/playback/transitions/crossfade_trigger.h"
#include "engine/playback/transitions/overlap_calculator.h"
#include "tests/engine/audio/mixer_test_stream.h"

using DoubleMixer = player::MixerStream<double>;

namespace {

constexpr uint32_t kScheduleRate = 44100;

// A generated stream that also reports its length, as a decoder stream does.
class SizedStream : public vtest::RampStream {
public:
    // The total counts stereo frames, not single samples: 44,100 is one second at this rate.
    explicit SizedStream(uint64_t total)
        : RampStream(kScheduleRate, 2, total, RampStream::constant(0.25)), total_(total) {}
    uint64_t getDurationSamples() const override { return total_; }

private:
    uint64_t total_;
};

// Pulls exactly the given number of stereo frames and discards them. A read may come back short,
// so the loop continues from where it ended; a read of zero bytes fails the test, as the loop
// would otherwise never finish.
void mix(DoubleMixer& m, size_t frames) {
    std::vector<double> out(frames * 2);
    size_t done = 0;
    while (done < out.size()) {
        size_t got =
            m.fillBuffer(reinterpret_cast<uint8_t*>(out.data() + done), (out.size() - done) * 8);
        ASSERT_GT(got, 0u);
        done += got / 8;
    }
}

}  // namespace

TEST(CrossfadeSchedule, WorkedExampleFrames) {
    // A of 200 s decoded to 8,820,000 frames, overlap 5,900 ms, crossover 195,600 ms.
    player::PlayQueueItem a, b;
    a.durationMs = 200000;
    a.endRamp = {{0.5f, -60}, {2, -30}, {4, -20}, {6, -10}};
    b.durationMs = 180000;
    b.startRamp = {{0.2f, -40}, {1, -20}, {3, -12}};
    player::OverlapCalculator::Config config;
    config.loudnessLeveling = false;
    auto r = player::OverlapCalculator::calculateOverlap(a, b, config);
    // 5,900 ms is 260,190 frames at 44.1 kHz, and 8,820,000 - 260,190 = 8,559,810.
    EXPECT_EQ(player::computeScheduleOffset(8820000, kScheduleRate, r.overlapMs), 8559810);
    // 44,100 × 195,600 is past 32 bits.
    EXPECT_EQ(player::crossoverTriggerFrame(kScheduleRate, static_cast<uint32_t>(r.crossoverAtMs),
                                            8820000),
              8625960u);
}

TEST(CrossfadeSchedule, OffsetAndDurationArithmetic) {
    // The offset is the frame where the overlap begins: 2.5 s is 110,250 frames, so 441,000 -
    // 110,250 = 330,750. It stops at 0 when the overlap exceeds the track. The last result,
    // 33,171,840,000, needs 25 significant bits, one more than a float holds, so the subtraction
    // cannot be done in the overlap's own type.
    struct Case {
        const char* name;
        uint64_t frames;
        uint32_t rate;
        float overlapMs;
        int64_t offset;
    } cases[] = {
        {"2.5 s overlap", 441000, 44100, 2500, 330750},
        {"no overlap: gapless at the end", 441000, 44100, 0, 441000},
        {"overlap longer than the track", 441000, 44100, 20000, 0},
        {"overlap as long as the track", 441000, 44100, 10000, 0},
        {"a day at 384 kHz", 33177600000ull, 384000, 15000, 33177600000ll - 5760000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(player::computeScheduleOffset(c.frames, c.rate, c.overlapMs), c.offset) << c.name;
    }

    EXPECT_EQ(player::durationFramesFromMs(44100, 200000), 8820000u);
    EXPECT_EQ(player::durationFramesFromMs(384000, 4000000000u), 1536000000000ull)
        << "64-bit product";
    EXPECT_EQ(player::durationFramesFromMs(44100, 0), 0u);
    // Partial frames are dropped: 9 ms at 100 Hz is 0.9 of a frame, 10 ms is exactly one.
    EXPECT_EQ(player::durationFramesFromMs(100, 9), 0u) << "below one frame";
    EXPECT_EQ(player::durationFramesFromMs(100, 10), 1u);

    EXPECT_EQ(player::crossoverTriggerFrame(44100, 20000, 882000), 881999u)
        << "at the end: onto the last frame";
    EXPECT_EQ(player::crossoverTriggerFrame(44100, 22000, 882000), 881999u) << "past the end";
    // A length of 0 means no clamp, so the plain product 44,100 × 22 stands.
    EXPECT_EQ(player::crossoverTriggerFrame(44100, 22000, 0), 970200u) << "unknown length";
}

TEST(CrossfadeTrigger, FiresAtTheCrossoverAndAtTheEnd) {
    // 100 ms crossover of a 1 s stream: fires once the mixer has produced frame 4410.
    auto m = DoubleMixer::create({4, 100, kScheduleRate, 2});
    ASSERT_NE(m, nullptr);
    auto a = std::make_shared<SizedStream>(kScheduleRate);
    ASSERT_TRUE(m->addInput(a));
    int fired = 0;
    ASSERT_TRUE(player::armCrossoverTrigger(*m, a, 100, [&] { ++fired; }));
    mix(*m, 4096);
    EXPECT_EQ(fired, 0);
    // 4,096 frames stop short of frame 4,410; these 512 bring the total to 4,608 and pass it.
    mix(*m, 512);
    EXPECT_EQ(fired, 1);

    // A crossover past the end still fires when the last frame is produced.
    auto b = std::make_shared<SizedStream>(kScheduleRate / 2);
    ASSERT_TRUE(m->addInput(b));
    int late = 0;
    // 900 ms would be frame 39,690, but this stream has only 22,050. The first stream still has
    // frames left through all the mixing below, so the mixer does not run dry when this one ends.
    ASSERT_TRUE(player::armCrossoverTrigger(*m, b, 900, [&] { ++late; }));
    mix(*m, kScheduleRate / 2 + 1024);
    EXPECT_EQ(late, 1);

    // Already produced: fires while arming.
    auto c = std::make_shared<SizedStream>(kScheduleRate);
    ASSERT_TRUE(m->addInput(c));
    mix(*m, 2048);
    int atOnce = 0;
    // 10 ms is frame 441, already behind the 2,048 frames mixed.
    ASSERT_TRUE(player::armCrossoverTrigger(*m, c, 10, [&] { ++atOnce; }));
    EXPECT_EQ(atOnce, 1);

    // Refusals.
    EXPECT_FALSE(player::armCrossoverTrigger(*m, std::make_shared<SizedStream>(100), 10, [] {}));
    auto zeroRate = std::make_shared<vtest::RampStream>(0, 2, 10, vtest::RampStream::constant(0));
    EXPECT_FALSE(player::armCrossoverTrigger(*m, zeroRate, 10, [] {}));
}

TEST(CrossfadeSchedule, NextIndexUnderRepeatModes) {
    using player::CrossfadeNextIndex;
    constexpr size_t kNone = CrossfadeNextIndex::kNone;
    struct Case {
        const char* name;
        size_t index, total;
        uint8_t repeat;
        bool infinite;
        size_t next;
    } cases[] = {
        {"plain", 0, 3, 0, false, 1},
        {"end of queue", 2, 3, 0, false, kNone},
        {"repeat all wraps", 2, 3, 2, false, 0},
        {"repeat all, one track", 0, 1, 2, false, kNone},
        {"repeat all, infinite queue at its end", 2, 3, 2, true, kNone},
        {"repeat all, infinite queue inside", 1, 3, 2, true, 2},
        {"repeat one", 0, 3, 1, false, kNone},
        {"empty queue", 0, 0, 2, false, kNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CrossfadeNextIndex::choose(c.index, c.total, c.repeat, c.infinite), c.next)
            << c.name;
    }
}
