/*
 * Checks how a track's leveling gain reaches its stream: gradually through the mixer for the track
 * that plays, at once for the one that follows. A constant signal goes through a real mixer, so a
 * sample read back and divided by 0.5 is the gain in force at that moment. Log lines are captured
 * too, since they tell an applied change from a skipped one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/audio/mixer/mixer_stream.h"
#include "engine/playback/transitions/leveling_gain_apply.h"
#include "tests/engine/audio/mixer_test_stream.h"
#include "tests/engine/audio/output_test_support.h"

using LevelMixer = player::MixerStream<double>;

namespace {

constexpr uint32_t kLevelRate = 48000;

// Pulls exactly the asked number of stereo frames, since one fillBuffer() call may return less.
// Positions count samples while the mixer counts bytes, 8 per double. A failed EXPECT does not
// leave the loop, so the break keeps an empty read from repeating forever.
std::vector<double> mixOut(LevelMixer& m, size_t frames) {
    std::vector<double> out(frames * 2);
    size_t done = 0;
    while (done < out.size()) {
        size_t got =
            m.fillBuffer(reinterpret_cast<uint8_t*>(out.data() + done), (out.size() - done) * 8);
        EXPECT_GT(got, 0u);
        if (got == 0) break;
        done += got / 8;
    }
    return out;
}

std::shared_ptr<vtest::RampStream> constant(double v) {
    return std::make_shared<vtest::RampStream>(kLevelRate, 2, 1u << 30,
                                               vtest::RampStream::constant(v));
}

player::PlayQueueItem analysed(float lufs, float peak) {
    player::PlayQueueItem i;
    i.loudnessLufs = lufs;
    i.truePeak = peak;
    return i;
}

}  // namespace

TEST(LevelingGainApply, PlayingStreamRampsOverOneSecond) {
    vtest::LogCapture logs;
    auto m = LevelMixer::create({4, 100, kLevelRate, 2});
    auto s = constant(0.5);
    ASSERT_TRUE(m->addInput(s));
    float compensation = 0;
    m->taps().setLevelingGainObserver([&](float db) { compensation = db; });
    player::OverlapCalculator::Config config;  // target -14 LUFS
    // The visualizer's copy of the mix carries the compensation; the network's is the mix.
    float vizLast = 0, netLast = 0;
    m->taps().setVisualizerTap([&](const float* x, size_t n) { vizLast = x[n - 1]; });
    m->taps().setNetworkTap([&](const float* x, size_t n) { netLast = x[n - 1]; });

    ASSERT_TRUE(player::applyLevelingGain(*m, s, analysed(-8, -0.1f), config, true));  // -6 dB
    // The constant 0.5 input shows the gain the mixer applied.
    auto first = mixOut(*m, 256);
    // 256 frames are about 5 ms of the second; a jump to -6 dB would already read 0.25.
    EXPECT_GT(first.back(), 0.49) << "a ramp, not a jump";
    EXPECT_FLOAT_EQ(compensation, 6.0f);
    ASSERT_NE(netLast, 0.0f);
    // 6 dB of compensation is a factor of 10^(6/20) = 1.9953.
    EXPECT_NEAR(vizLast / netLast, 1.9953, 1e-3);
    auto half = mixOut(*m, kLevelRate / 2);
    EXPECT_LT(half.back(), 0.5 * std::pow(10.0, -1.0 / 20));
    EXPECT_GT(half.back(), 0.5 * std::pow(10.0, -5.0 / 20)) << "about half way after half a second";
    auto done = mixOut(*m, kLevelRate);
    // 256 + 24000 + 48000 frames exceed one second, so the ramp has ended at 0.5 * 0.5012 =
    // 0.2506.
    EXPECT_NEAR(done.back(), 0.5 * std::pow(10.0, -6.0 / 20), 1e-3);
    EXPECT_NEAR(s->getVolumeDb(), -6.0f, 0.01);
    EXPECT_TRUE(
        logs.contains("PlaybackController: RECOMPUTE: current ramp gain 0.0 -> -6.0 dB (LUFS=-8.0 "
                      "truePeak=-0.1)"));
}

TEST(LevelingGainApply, NextStreamJumpsAndSmallChangesAreLeftAlone) {
    vtest::LogCapture logs;
    auto m = LevelMixer::create({4, 100, kLevelRate, 2});
    auto next = constant(0.5);  // not (yet) an input
    player::OverlapCalculator::Config config;

    // -20 LUFS at -0.5 dBTP: the peak cap gives -0.5 dB.
    ASSERT_TRUE(player::applyLevelingGain(*m, next, analysed(-20, -0.5f), config, false));
    EXPECT_FLOAT_EQ(next->getVolumeDb(), -0.5f);
    // Within 0.1 dB: no change and no log line.
    next->setVolumeDb(-0.45f);
    EXPECT_FALSE(player::applyLevelingGain(*m, next, analysed(-20, -0.5f), config, false));
    EXPECT_FLOAT_EQ(next->getVolumeDb(), -0.45f);
    // A ramp needs a mixer input.
    EXPECT_FALSE(player::applyLevelingGain(*m, next, analysed(-8, -0.1f), config, true));

    auto lines = logs.lines();
    // Of the three calls only the first changed a gain, so the refused ramp logs nothing either.
    // That refusal is not the tolerance at work: -6 dB was wanted against -0.45 dB.
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("RECOMPUTE") != std::string::npos; }),
              1);
    EXPECT_TRUE(logs.contains("RECOMPUTE: next gain 0.0 -> -0.5 dB (LUFS=-20.0 truePeak=-0.5)"));
}
