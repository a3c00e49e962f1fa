#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/audio/dsp/biquad_equalizer.h"

using player::BiquadEQ;

namespace {

constexpr uint32_t kEqRate = 48000;

// Gain in dB that the equaliser gives a sine of `hz`, measured on the second half of one
// second of stereo audio (after the filters have settled).
double measuredGainDb(BiquadEQ& eq, double hz) {
    const size_t frames = kEqRate;
    std::vector<float> s(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        float v =
            static_cast<float>(0.25 * std::sin(2.0 * M_PI * hz * static_cast<double>(f) / kEqRate));
        s[f * 2] = v;
        s[f * 2 + 1] = v;
    }
    std::vector<float> in = s;
    eq.processPortableFloat(s.data(), frames, 2);
    double eIn = 0, eOut = 0;
    for (size_t i = frames; i < frames * 2; ++i) {
        eIn += static_cast<double>(in[i]) * in[i];
        eOut += static_cast<double>(s[i]) * s[i];
    }
    return 10.0 * std::log10(eOut / eIn);
}

}  // namespace

TEST(BiquadEQ, MeasuredGainsOfPeakingAndShelvingBands) {
    struct Case {
        uint32_t type;
        float frequency;
        float gainDb;
        double probeHz;
        double expectDb;
        double tolerance;
    };
    const std::vector<Case> cases = {
        {0, 1000, 6, 1000, 6.0, 0.05},                                    // +6 dB at f0
        {0, 1000, 6, 62, 0.0, 0.1},                                       // unity far below
        {0, 1000, 6, 16000, 0.0, 0.1},                                    // and far above
        {0, 1000, -6, 1000, -6.0, 0.05}, {1, 200, 6, 20, 6.0, 0.1},       // low shelf
        {1, 200, 6, 10000, 0.0, 0.1},    {2, 4000, 6, 20000, 6.0, 0.15},  // high shelf
        {2, 4000, 6, 100, 0.0, 0.1},
    };
    for (const auto& c : cases) {
        BiquadEQ eq(kEqRate, true);
        eq.bands[5].type = c.type;
        eq.bands[5].frequency = c.frequency;
        eq.bands[5].gainDb = c.gainDb;
        eq.bands[5].q = 1.0f;
        eq.computeCoefficients(eq.bands[5]);
        EXPECT_NEAR(measuredGainDb(eq, c.probeHz), c.expectDb, c.tolerance)
            << "type " << c.type << " at " << c.frequency << " Hz, probe " << c.probeHz;
    }
}

TEST(BiquadEQ, BandBelowATenthOfADecibelIsTheIdentity) {
    BiquadEQ eq(kEqRate, false);
    EXPECT_EQ(eq.bands[0].type, 1u);
    EXPECT_EQ(eq.bands[9].type, 2u);
    eq.bands[3].gainDb = 0.05f;
    eq.computeCoefficients(eq.bands[3]);
    EXPECT_FALSE(eq.bands[3].active);
    std::vector<float> s = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f, 0.6f};
    auto in = s;
    eq.processPortableFloat(s.data(), 3, 2);
    EXPECT_EQ(s, in);
    eq.bands[3].gainDb = 0.1f;
    eq.computeCoefficients(eq.bands[3]);
    EXPECT_TRUE(eq.bands[3].active);
    eq.processPortableFloat(s.data(), 3, 2);
    EXPECT_NE(s, in);
}

TEST(BiquadEQ, ChannelsFromTheNinthOnPassUnfiltered) {
    BiquadEQ eq(kEqRate, true);
    eq.bands[5].gainDb = 12.0f;
    eq.computeCoefficients(eq.bands[5]);
    const size_t frames = 64, ch = 10;
    std::vector<float> s(frames * ch);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<float>(std::sin(0.13 * static_cast<double>(i)));
    auto in = s;
    eq.processPortableFloat(s.data(), frames, ch);
    bool firstChanged = false;
    for (size_t f = 0; f < frames; ++f) {
        firstChanged |= s[f * ch] != in[f * ch];
        EXPECT_EQ(s[f * ch + 8], in[f * ch + 8]);
        EXPECT_EQ(s[f * ch + 9], in[f * ch + 9]);
    }
    EXPECT_TRUE(firstChanged);
}

// Stereo has a path of its own (both channels filtered side by side); it must give what
// the general path gives the same two channels, sample for sample, including the state
// carried from block to block, for any set of active bands.
TEST(BiquadEQ, StereoPathMatchesTheGeneralPathExactly) {
    const std::vector<std::vector<size_t>> bandSets = {
        {}, {0}, {9}, {2, 7}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 3, 4, 8}};
    for (const auto& set : bandSets) {
        BiquadEQ stereo(kEqRate, true);
        BiquadEQ general(kEqRate, true);
        for (BiquadEQ* eq : {&stereo, &general}) {
            for (size_t b : set) {
                eq->bands[b].gainDb = (b % 2 ? -6.0f : 9.0f);
                eq->computeCoefficients(eq->bands[b]);
            }
        }
        // Three channels take the general path; the third is a bystander.
        const size_t frames = 300;
        std::vector<float> two(frames * 2), three(frames * 3);
        size_t t = 0;
        for (int block = 0; block < 3; ++block) {
            for (size_t f = 0; f < frames; ++f, ++t) {
                const auto l = static_cast<float>(0.4 * std::sin(0.031 * static_cast<double>(t)));
                const auto r = static_cast<float>(0.3 * std::cos(0.17 * static_cast<double>(t)));
                two[f * 2] = three[f * 3] = l;
                two[f * 2 + 1] = three[f * 3 + 1] = r;
                three[f * 3 + 2] = 0.5f;
            }
            stereo.processPortableFloat(two.data(), frames, 2);
            general.processPortableFloat(three.data(), frames, 3);
            for (size_t f = 0; f < frames; ++f) {
                ASSERT_EQ(two[f * 2], three[f * 3]) << "bands " << set.size() << " frame " << f;
                ASSERT_EQ(two[f * 2 + 1], three[f * 3 + 1]) << "bands " << set.size();
            }
        }
    }
}

// The owner rewrites bands while the device thread filters: every block is filtered by
// one whole set of coefficients (ThreadSanitizer sees no race), and a stable filter of
// either set never blows up.
TEST(BiquadEQ, CoefficientChangesWhileFilteringStayWhole) {
    BiquadEQ eq(kEqRate, true);
    eq.enabled = true;
    std::atomic<bool> run{true};
    std::thread owner([&] {
        int i = 0;
        while (run) {
            for (auto& b : eq.bands) {
                b.gainDb = (i & 1) ? 3.0f : -3.0f;
                b.q = (i & 1) ? 0.5f : 4.0f;
                eq.computeCoefficients(b);
            }
            ++i;
        }
    });
    std::vector<float> block(512 * 2);
    float peak = 0;
    for (int n = 0; n < 400; ++n) {
        for (size_t f = 0; f < 512; ++f) {
            block[f * 2] = block[f * 2 + 1] =
                static_cast<float>(0.1 * std::sin(0.05 * static_cast<double>(n * 512 + f)));
        }
        eq.processPortableFloat(block.data(), 512, 2);
        for (float v : block) peak = std::max(peak, std::fabs(v));
    }
    run = false;
    owner.join();
    EXPECT_TRUE(std::isfinite(peak));
    EXPECT_LT(peak, 10.0f);
}
