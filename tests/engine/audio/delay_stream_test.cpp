/*
 * Checks how a delay stream between a mixer tap and an output holds back, plays, drops and
 * corrects audio. Every test but the last pushes numbered mono frames and reads them back on one
 * thread, so a frame's value tells its position and 0.0 can only be silence. Pushes and reads
 * alternate by hand, which makes the fill at each read known, and the expected numbers follow from
 * it at 48 frames per millisecond. The last test runs the two sides on separate threads and checks
 * order and loss instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/audio/mixer/routed_audio_delay_stream.h"
#include "tests/engine/audio/output_test_support.h"

using Delay = player::RoutedAudioDelayStream<double>;

namespace {

constexpr int kDelayRate = 48000;

// Feeds the delay stream with mono frames numbered from `next`, as the mixer's positioned
// tap would, and reads it as the output thread would.
struct Route {
    Delay delay;
    uint64_t next = 0;
    // Pushes take just the epoch from this cursor; the position comes from `next`, so a second
    // push of 480 frames is stamped {42, 480}.
    player::FrameCursor mix{42, 0};

    Route(int delayMs, bool audible) : delay(kDelayRate, 1, delayMs, {}, audible) {}

    void push(size_t frames) {
        std::vector<float> s(frames);
        // The + 1 keeps frame 0 from being 0.0, which the tests count as silence.
        for (size_t i = 0; i < frames; ++i) s[i] = static_cast<float>((next + i + 1) * 1e-6);
        delay.pushAudioPositioned(s.data(), frames, {mix.epoch, next}, frames);
        next += frames;
    }
    // `spans`, when given, must have room for 64 entries, the capacity passed on below.
    std::vector<double> read(size_t frames, player::PositionedReadResult* result = nullptr,
                             player::PipelineConsumedSpan* spans = nullptr) {
        // 9.0 is neither silence nor a value pushed here, so a frame left unwritten fails the
        // comparisons.
        std::vector<double> out(frames, 9.0);
        auto r = delay.readFramesPipelinePositioned(reinterpret_cast<uint8_t*>(out.data()), frames,
                                                    spans, spans ? 64 : 0);
        EXPECT_EQ(r.frames, frames);
        if (result) *result = r;
        return out;
    }
};

// Rounds through float exactly as push() does, so values read back can be compared with EXPECT_EQ.
double frameValue(uint64_t f) { return static_cast<float>((f + 1) * 1e-6); }

}  // namespace

TEST(RoutedDelay, HoldsBackTheDelayThenFollowsItsInputLate) {
    Route route(100, true);
    EXPECT_EQ(route.delay.delayFrames(), 4800);
    EXPECT_EQ(route.delay.ringCapacity(), 32768u);
    for (int i = 0; i < 10; ++i) {
        route.push(480);
        // The tenth push stays unread here, so the read after the loop is the first to find the
        // full 10 x 480 = 4,800 frames.
        if (i < 9) {
            auto out = route.read(480);
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 0.0; }))
                << i;
        }
    }
    // Nine silent reads consumed nothing; the ring now holds 4,800 frames.
    player::PositionedReadResult r;
    player::PipelineConsumedSpan spans[64];
    auto out = route.read(480, &r, spans);
    EXPECT_EQ(out[0], frameValue(0));
    EXPECT_EQ(out[479], frameValue(479));
    ASSERT_EQ(r.spanCount, 1u);
    EXPECT_EQ(spans[0].media, (player::FrameCursor{42, 0}));
    EXPECT_EQ(spans[0].frames, 480u);
    EXPECT_TRUE(r.complete);
}

TEST(RoutedDelay, ZeroDelayPlaysAtOnce) {
    Route route(0, true);
    EXPECT_EQ(route.delay.ringCapacity(), 1024u);
    route.push(100);
    auto out = route.read(100);
    EXPECT_EQ(out[0], frameValue(0));
}

TEST(RoutedDelay, SilentRouteStillReportsPositions) {
    Route route(10, false);
    route.push(480);
    player::PositionedReadResult r;
    player::PipelineConsumedSpan spans[64];
    auto out = route.read(256, &r, spans);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 0.0; }));
    ASSERT_EQ(r.spanCount, 1u);
    EXPECT_EQ(spans[0].frames, 256u);
    // The 480 frames fill the 10 ms delay, so the muted read still consumes its share: 480 - 256 =
    // 224 remain.
    EXPECT_EQ(route.delay.framesBuffered(), 224u);
}

TEST(RoutedDelay, ResetRefillsTheWholeDelay) {
    Route route(10, true);
    route.push(480);
    route.read(240);
    // The next read carries out the reset and also discards the 240 frames pushed after the
    // request. The two later pushes then bring the fill to 240 and 480 of the 480 frames needed,
    // so only the last read is heard.
    route.delay.resetRequested = true;
    route.push(240);
    auto out = route.read(240);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 0.0; }));
    route.push(240);
    out = route.read(240);
    EXPECT_EQ(out[0], 0.0) << "half the delay is not enough";
    route.push(240);
    out = route.read(240);
    EXPECT_NE(out[0], 0.0);
}

// A fill that stays 20 ms off the delay for ten seconds is corrected once: a surplus is
// dropped in one step, a deficit is padded with silence; the statistics line comes once
// per 30 s of output.
TEST(RoutedDelay, HoldsItsDelayAgainstDrift) {
    vtest::LogCapture logs;
    {
        Route route(100, true);
        // Each read in the loop is followed by an equal push, so without a correction the fill
        // would stay 960 frames (20 ms) too high.
        route.push(4800 + 960);
        for (int i = 0; i < 3000; ++i) {  // 30 s
            route.read(480);
            route.push(480);
        }
        EXPECT_EQ(route.delay.corrections(), 1u);
        EXPECT_NEAR(static_cast<double>(route.delay.framesBuffered()), 4800.0 + 480, 480.0);
    }
    {
        Route route(100, true);
        route.push(4800);
        // Leaves 3,360 frames; each push then makes it 3,840 at the read, 960 below the delay.
        // Those 960 frames are the silence counted in `padded`.
        route.read(1440);  // at every read the fill is now 20 ms short, and stays so
        size_t padded = 0;
        for (int i = 0; i < 2000; ++i) {
            route.push(480);
            auto out = route.read(480);
            padded += static_cast<size_t>(std::count(out.begin(), out.end(), 0.0));
        }
        EXPECT_EQ(route.delay.corrections(), 1u);
        EXPECT_NEAR(static_cast<double>(padded), 960.0, 100.0);
        EXPECT_EQ(route.delay.underruns(), 0u);
    }
    auto lines = logs.lines();
    // Only the first route plays for 30 s; the second ends after about 20 s and adds no line.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.rfind("RouteDelay: fill=", 0) == 0; }),
        1);
}

TEST(RoutedDelay, FullRingDropsAndCounts) {
    Route route(0, true);
    route.push(1000);
    route.push(100);
    // Nothing is read, so the second push finds room for 24 of its 100 frames and loses 76.
    EXPECT_EQ(route.delay.dropped(), 1100u - 1024u);
}

// The mixer's fill thread pushes while the output thread reads: every frame comes out
// once, in order, the delay late.
TEST(RoutedDelay, FillAndOutputThreadsShareTheRing) {
    Delay delay(kDelayRate, 2, 20, {}, true);
    std::atomic<bool> done{false}, quit{false};
    std::thread fill([&] {
        std::vector<float> s(256 * 2);
        uint64_t next = 0;
        while (next < 48000 && !quit) {
            if (delay.framesBuffered() > 1100) {  // about the delay: no drift correction
                std::this_thread::yield();
                continue;
            }
            for (size_t i = 0; i < 256; ++i)
                s[i * 2] = s[i * 2 + 1] = static_cast<float>(next + i + 1);
            delay.pushAudioPositioned(s.data(), s.size(), {5, next}, 256);
            next += 256;
        }
        done = true;
    });
    std::vector<double> out(128 * 2);
    double last = 0;
    uint64_t heard = 0;
    while (heard < 40000) {
        delay.readFrames(reinterpret_cast<uint8_t*>(out.data()), 128);
        for (size_t f = 0; f < 128; ++f) {
            if (out[f * 2] == 0.0) continue;
            // Samples are consecutive whole numbers, exact in float at this size, so a lost,
            // repeated or swapped frame breaks the step of one.
            ASSERT_EQ(out[f * 2], last + 1) << heard;
            last = out[f * 2];
            ++heard;
        }
        // `done` is tested first: once it is set no push can follow, so an empty ring is final and
        // a shortfall fails the count below instead of looping forever.
        if (done && delay.framesBuffered() == 0) break;
    }
    // The reader may stop with the ring still above 1,100 frames; without this flag the fill
    // thread would yield forever and join() would hang.
    quit = true;
    fill.join();
    EXPECT_GE(heard, 40000u);
    EXPECT_EQ(delay.dropped(), 0u);
}
