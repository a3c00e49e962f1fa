#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/audio/mixer/peak_limiter.h"

namespace {

constexpr uint32_t kRate = 48000;

// A stereo sine of `amplitude` for `seconds`, its two channels in phase.
std::vector<float> sine(double amplitude, double seconds, double hz = 440.0) {
    const size_t frames = static_cast<size_t>(seconds * kRate);
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        out[2 * i] = out[2 * i + 1] =
            static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / kRate));
    return out;
}

// Runs the limiter over `in` in device-sized blocks, as the mixer does.
std::vector<float> limited(player::PeakLimiter<float>& limiter, std::vector<float> in) {
    for (size_t at = 0; at < in.size(); at += 2 * 512)
        limiter.process(in.data() + at, std::min<size_t>(512, (in.size() - at) / 2));
    return in;
}

TEST(PeakLimiter, InRangePassesBitForBitAndOversAreHeldAtFullScale) {
    player::PeakLimiter<float> limiter;
    limiter.configure(kRate, 2);
    const std::vector<float> quiet = sine(0.99, 0.5);
    EXPECT_EQ(limited(limiter, quiet), quiet) << "in range: untouched";

    // Twice full scale for half a second: never over, and the loud part keeps its level
    // (a limiter, not a gate: the peaks reach full scale).
    const std::vector<float> loud = limited(limiter, sine(2.0, 0.5));
    float peak = 0;
    for (float v : loud) {
        ASSERT_LE(std::fabs(v), 1.0f);
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 0.99f);
    // The held gain is steady over the cycles (a limiter, not a clipper, which would flatten
    // every crest): in the second half every loud sample is the input scaled alike.
    const std::vector<float> in = sine(2.0, 0.5);
    float lo = 2, hi = 0;
    for (size_t i = loud.size() / 2; i < loud.size(); ++i) {
        if (std::fabs(in[i]) < 0.5f) continue;
        lo = std::min(lo, loud[i] / in[i]);
        hi = std::max(hi, loud[i] / in[i]);
    }
    EXPECT_LT(hi / lo, 1.01f) << lo << " to " << hi;

    // Back in range, the gain recovers and then the audio passes bit for bit again.
    limited(limiter, sine(0.5, 3.0));
    const std::vector<float> after = sine(0.5, 0.25);
    EXPECT_EQ(limited(limiter, after), after);
}

TEST(PeakLimiter, NonFiniteSamplesAreSilence) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    player::PeakLimiter<float> limiter;
    limiter.configure(kRate, 2);
    std::vector<float> block = {nan, 0.5f, inf, -inf, 0.25f, -0.25f};
    limiter.process(block.data(), 3);
    EXPECT_EQ(block, (std::vector<float>{0.0f, 0.5f, 0.0f, 0.0f, 0.25f, -0.25f}));

    player::PeakLimiter<double> wide;
    wide.configure(kRate, 1);
    std::vector<double> huge = {1e300, -1e300, 0.5};
    wide.process(huge.data(), 3);
    EXPECT_EQ(huge[0], 1.0);
    EXPECT_EQ(huge[1], -1.0);
    EXPECT_LT(huge[2], 1e-299) << "held down with the frames before it";
}

}  // namespace
