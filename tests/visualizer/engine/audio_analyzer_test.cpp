/*
 * Checks the audio analyzer and the resampler against signals whose results can be worked out by
 * hand: sines on known bins, constants, ramps and fixed noise. The staging, level and waveform
 * tests push interleaved stereo, call analyze() once per video frame and read the analyzer's
 * public fields. The spectrum and band tests call performFFT directly with one array per channel.
 * Averages, alignment history and counters carry over from call to call, so the order of calls
 * inside a test matters and a fresh analyzer is needed for an independent result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numeric>
#include <vector>

#include "visualizer/engine/audio_analyzer.h"

using visualizer::AnalysisResampler;
using visualizer::AvTxAudioAnalyzer;
using visualizer::kWaveformSamples;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Interleaved stereo of a function of the sample index.
template <typename F>
std::vector<float> stereo(std::size_t pairs, F f, std::size_t start = 0) {
    // Both channels get the same value. `start` moves the index on, so that consecutive blocks
    // join into one unbroken signal.
    std::vector<float> v(2 * pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        v[2 * i] = f(start + i);
        v[2 * i + 1] = f(start + i);
    }
    return v;
}

// `bin` is the number of periods in 1024 samples, so a whole number falls exactly on that
// transform bin and 37.3 falls between two.
float sine(std::size_t i, double bin, double amplitude = 0.5) {
    return static_cast<float>(amplitude * std::sin(2.0 * kPi * bin * i / 1024.0));
}

}  // namespace

// The transform against a naive DFT of the smoothed, windowed samples.
TEST(AudioAnalyzer, SpectrumIsTheUnscaledDftOfTheSmoothedWindowedWave) {
    AvTxAudioAnalyzer analyzer;
    std::vector<float> left(kWaveformSamples), right(kWaveformSamples);
    // A generator with a fixed seed gives the same noise in every run. x >> 8 leaves 24 bits, so
    // dividing by 2^24 = 16777216 gives 0 to just under 1, and the samples lie from -0.5 to just
    // under 0.5.
    uint32_t x = 12345;
    for (int i = 0; i < kWaveformSamples; ++i) {
        x = x * 1664525u + 1013904223u;
        left[static_cast<std::size_t>(i)] = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
        right[static_cast<std::size_t>(i)] = sine(static_cast<std::size_t>(i), 37.3, 0.8);
    }
    analyzer.performFFT(left.data(), right.data(), left.size());
    const std::vector<float>* inputs[2] = {&left, &right};
    for (std::size_t c = 0; c < 2; ++c) {
        // The wave is shorter than the transform; the rest of the 1024 entries stays zero.
        std::vector<double> buffer(1024, 0.0);
        for (int i = 0; i < kWaveformSamples; ++i)
            buffer[static_cast<std::size_t>(i)] = (*inputs[c])[static_cast<std::size_t>(i)];
        // Goes from the end down, so that each entry is averaged with a neighbour not yet
        // smoothed; going up would pass smoothed values along. Entry 0 stays as it is: 0, 2, 4
        // becomes 0, 1, 3.
        for (int j = kWaveformSamples - 1; j >= 1; --j) {
            buffer[static_cast<std::size_t>(j)] =
                (buffer[static_cast<std::size_t>(j)] + buffer[static_cast<std::size_t>(j - 1)]) / 2;
        }
        for (int i = 0; i < 1024; ++i)
            buffer[static_cast<std::size_t>(i)] *= analyzer.window()[static_cast<std::size_t>(i)];
        double largest = 0.0;
        std::vector<double> expected(512);
        // The input is real, so the upper 512 bins would only mirror the lower ones.
        for (int k = 0; k < 512; ++k) {
            std::complex<double> sum = 0.0;
            for (int n = 0; n < 1024; ++n) {
                sum += buffer[static_cast<std::size_t>(n)] *
                       std::polar(1.0, -2.0 * kPi * n * k / 1024.0);
            }
            // The magnitude is not divided by the transform length; only the equalizer weight of
            // the bin is applied.
            expected[static_cast<std::size_t>(k)] =
                std::abs(sum) * analyzer.equalize()[static_cast<std::size_t>(k)];
            largest = std::max(largest, expected[static_cast<std::size_t>(k)]);
        }
        // The tolerance below is a share of the largest bin, so it means something only when the
        // expected spectrum is not close to silence.
        ASSERT_GT(largest, 0.01);
        for (std::size_t k = 0; k < 512; ++k) {
            ASSERT_NEAR(analyzer.frame.spectrum[c][k], expected[k], 2e-5 * largest)
                << c << " " << k;
        }
        // Exactly zero, not just within the tolerance, although the noise need not average to
        // zero.
        EXPECT_EQ(analyzer.frame.spectrum[c][0], 0.0f);
    }
}

// Window leakage puts a trace into the neighbouring band; "only" means below 1 %.
TEST(AudioAnalyzer, BandsTakeTheirOwnBinsOnly) {
    // A new analyzer for each tone keeps one tone's state out of the next. The result holds bass,
    // mid and treble at 0, 1 and 2.
    auto bandsOf = [](double bin) {
        AvTxAudioAnalyzer analyzer;
        std::vector<float> wave(kWaveformSamples);
        for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = sine(i, bin);
        analyzer.performFFT(wave.data(), wave.data(), wave.size());
        analyzer.computeBands(true);
        return analyzer.immediate;
    };
    // At the analysis rate of 44100 Hz, bin 10 is 10 × 44100 / 1024, about 431 Hz, and bin 200 is
    // about 8613 Hz.
    const auto mid = bandsOf(10.0);
    EXPECT_GT(mid[1], 1.0f);
    EXPECT_LT(mid[0], 0.01f * mid[1]);
    EXPECT_LT(mid[2], 0.01f * mid[1]);
    const auto treb = bandsOf(200.0);
    EXPECT_LT(treb[0], 0.01f * treb[2]);
    EXPECT_LT(treb[1], 0.01f * treb[2]);
    // Above bin 463 no band listens.
    const auto unused = bandsOf(490.0);
    // This tone has no band of its own to compare with, so the treble tone of the same amplitude
    // sets the scale.
    EXPECT_LT(unused[0] + unused[1] + unused[2], 0.01f * treb[2]);
}

TEST(AudioAnalyzer, StagingKeepsTheNewestPairs) {
    AvTxAudioAnalyzer analyzer;
    // 20000 pairs are more than the staging holds: it stops at 16384 pairs, and one analyze()
    // empties it.
    const std::vector<float> big = stereo(20000, [](std::size_t i) { return i * 1e-5f; });
    analyzer.pushSamples(big.data(), big.size());
    EXPECT_EQ(analyzer.stagedPairs(), 16384u);
    analyzer.analyze(60.0f);
    EXPECT_EQ(analyzer.stagedPairs(), 0u);

    const std::vector<float> block = stereo(10000, [](std::size_t) { return 0.25f; });
    analyzer.pushSamples(block.data(), block.size());
    // Each block fits alone; the two together, 20000 pairs, run into the same cap.
    analyzer.pushSamples(block.data(), block.size());
    EXPECT_EQ(analyzer.stagedPairs(), 16384u);
    EXPECT_EQ(analyzer.pushCalls, 3u);
    // The counter takes in dropped samples too: 2 × (20000 + 10000 + 10000) = 80000 floats.
    EXPECT_EQ(analyzer.pushedFloats, 80000u);
    // An odd trailing float still counts for the peak.
    const float odd[3] = {0.1f, -0.2f, -0.9f};
    // Sizes are in floats, so this is one pair and a leftover. The earlier pushes reach only 0.2
    // and 0.25, so 0.9 must come from the leftover, taken by magnitude.
    analyzer.pushSamples(odd, 3);
    EXPECT_FLOAT_EQ(analyzer.tapPeak, 0.9f);
}

TEST(AudioAnalyzer, WarmUpReadsOneThenLevelsFollowAndAreCapped) {
    AvTxAudioAnalyzer analyzer;
    std::size_t t = 0;
    // 735 pairs are one frame at 60 fps, 44100 / 60, and `t` carries the phase on so that the tone
    // has no jump between frames. The lambda returns a copy of the frame; the references below
    // extend its life, and later calls do not change it.
    auto frameOf = [&](double amplitude) {
        const std::vector<float> v = stereo(
            735, [&](std::size_t i) { return sine(i, 3.0, amplitude); }, t);
        t += 735;
        analyzer.pushSamples(v.data(), v.size());
        return analyzer.analyze(60.0f);
    };
    for (int i = 0; i < 50; ++i) {
        const visualizer::AudioFrame& f = frameOf(0.05);
        ASSERT_EQ(f.bass, 1.0f) << i;
        ASSERT_EQ(f.mid, 1.0f);
        ASSERT_EQ(f.treb, 1.0f);
        ASSERT_EQ(f.bass_att, 1.0f);
        ASSERT_EQ(f.vol, 1.0f);
        ASSERT_EQ(f.vol_att, 1.0f);
    }
    EXPECT_EQ(analyzer.audioFrames, 50u);
    // After the warm-up the levels are relative to the running averages, so a steady tone settles
    // near 1 however quiet it is.
    for (int i = 0; i < 200; ++i) frameOf(0.05);
    EXPECT_NEAR(analyzer.frame.bass, 1.0f, 0.2f);
    // The amplitude jumps from 0.05 to 0.9, 18 times as much, while the averages still reflect the
    // quiet tone; the cap cuts the level to 4.
    const visualizer::AudioFrame& loud = frameOf(0.9);
    EXPECT_EQ(loud.bass, 4.0f);
    EXPECT_LE(loud.bass_att, 4.0f);
    EXPECT_LE(loud.mid, 4.0f);
    EXPECT_LE(loud.treb, 4.0f);
}

TEST(AudioAnalyzer, StarvedFramesDecayTheWaveAndZeroTheSpectrum) {
    AvTxAudioAnalyzer analyzer;
    const std::vector<float> v = stereo(576, [](std::size_t i) { return sine(i, 5.0); });
    analyzer.pushSamples(v.data(), v.size());
    analyzer.analyze(60.0f);
    // A copy, since the next analyze() overwrites the waveform.
    const auto before = analyzer.frame.waveform;
    const float shortBass = analyzer.shortAverage[0];
    const float longBass = analyzer.longAverage[0];
    // Nothing was pushed since the last call, so this frame is starved.
    analyzer.analyze(60.0f);
    EXPECT_EQ(analyzer.starvedFrames, 1u);
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < before[c].size(); ++i) {
            ASSERT_EQ(analyzer.frame.waveform[c][i], before[c][i] * 0.85f);
        }
        for (float bin : analyzer.frame.spectrum[c]) ASSERT_EQ(bin, 0.0f);
    }
    // At 60 fps the falling short average keeps 0.5^(30/60) of its value; the long one stays.
    EXPECT_NEAR(analyzer.shortAverage[0], shortBass * 0.70710678f, 1e-4f * shortBass);
    EXPECT_EQ(analyzer.longAverage[0], longBass);
}

TEST(AudioAnalyzer, WaveformsReplaceShiftAndQuantise) {
    AvTxAudioAnalyzer analyzer;
    // A constant signal: every alignment candidate matches equally, so the offset stays 0.
    const std::vector<float> full = stereo(576, [](std::size_t) { return 0.3f; });
    analyzer.pushSamples(full.data(), full.size());
    analyzer.analyze(60.0f);
    EXPECT_EQ(analyzer.alignOffset[0], 0);
    // Samples come out in steps of 1/128: 0.3 × 128 = 38.4 rounds to 38, which gives 0.296875.
    for (float s : analyzer.frame.waveform[0]) ASSERT_EQ(s, std::nearbyint(0.3f * 128) / 128);
    const std::vector<float> tail = stereo(100, [](std::size_t) { return -2.0f; });
    analyzer.pushSamples(tail.data(), tail.size());
    analyzer.analyze(60.0f);
    // The old samples match the constant history wherever the weights look: no shift.
    ASSERT_EQ(analyzer.alignOffset[1], 0);
    const auto& wave = analyzer.frame.waveform[1];
    // The 100 new samples move the old ones forward: 576 - 100 = 476 remain in front, and the new
    // ones follow, limited from -2 to -1.
    for (std::size_t i = 0; i < 476; ++i) ASSERT_EQ(wave[i], std::nearbyint(0.3f * 128) / 128) << i;
    for (std::size_t i = 476; i < 576; ++i) ASSERT_EQ(wave[i], -1.0f) << i;
}

TEST(AudioAnalyzer, IdenticalWavesKeepTheirOffsetAndShiftedOnesEndInZeros) {
    AvTxAudioAnalyzer analyzer;
    // Two sines with periods of about 203 and 363 samples, so the curve does not repeat within a
    // short shift and the best match is clear.
    auto smooth = [](std::size_t i) {
        return static_cast<float>(0.4 * std::sin(i * 0.031) + 0.3 * std::sin(i * 0.0173 + 1.0));
    };
    // Starts at index 1000 to leave room for a wave that begins earlier; the index is unsigned and
    // must not fall below 0.
    const std::vector<float> a = stereo(576, smooth, 1000);
    analyzer.pushSamples(a.data(), a.size());
    analyzer.analyze(60.0f);
    const auto first = analyzer.alignOffset;
    analyzer.pushSamples(a.data(), a.size());
    analyzer.analyze(60.0f);
    EXPECT_EQ(analyzer.alignOffset, first);

    // The new wave starts 40 samples earlier: its best match lies 40 samples further in.
    const std::vector<float> shifted =
        stereo(576, smooth, 1000 - 40 + static_cast<std::size_t>(first[0]));
    // The history begins at sample 1000 + first[0] because of the offset already applied. The new
    // wave begins at 960 + first[0], so the same point lies 40 samples in.
    analyzer.pushSamples(shifted.data(), shifted.size());
    analyzer.analyze(60.0f);
    ASSERT_EQ(analyzer.alignOffset[0], 40);
    // The zero tail is 96 samples long, more than the 40 that the shift alone would leave without
    // data.
    for (int i = 480; i < 576; ++i)
        EXPECT_EQ(analyzer.frame.waveform[0][static_cast<std::size_t>(i)], 0.0f);
    EXPECT_EQ(analyzer.lastAlignOffset, analyzer.alignOffset);
}

TEST(AnalysisResampler, FortyEightKilohertzSettlesToTheAnalysisRate) {
    AnalysisResampler resampler;
    // 800 pairs are one frame at 48 kHz and 60 fps, and become 800 × 44100 / 48000 = 735. The
    // output has 4096 spare places because a single call may return more than one frame's worth.
    std::vector<float> left(800), right(800), outLeft(800 + 4096), outRight(800 + 4096);
    std::size_t settled = 0;
    for (int frame = 0; frame < 460; ++frame) {
        for (std::size_t i = 0; i < left.size(); ++i)
            left[i] = right[i] = sine(frame * 800 + i, 20.0);
        const std::size_t out =
            resampler.processWithSoxr(left.data(), right.data(), left.size(), 48000, 44100,
                                      outLeft.data(), outRight.data(), outLeft.size());
        // The first 60 frames are left out while the resampler settles. The other 400 should give
        // 735 × 400 = 294000 samples, so the tolerance of 1500 is about 0.5 %.
        if (frame >= 60) settled += out;
    }
    // soxr hands out its output in bursts of about two frames: allow one burst over the window.
    EXPECT_NEAR(static_cast<double>(settled), 735.0 * 400, 1500.0);
}
