/*
 * Checks two processors that work on raw byte buffers: one widens float samples to double, the
 * other low-passes double samples in place. Sizes passed to and returned from process are in
 * bytes, while the buffers are built in samples, so the factors of 4 and 8 matter throughout. Both
 * processors also describe themselves through appendAudioStage, and the tests check that the stage
 * list agrees with what was done to the samples. The filter keeps history between calls, so tests
 * that need a fresh response build a new instance or call reset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/audio/dsp/dsd_filter_processor.h"
#include "engine/audio/dsp/widening_processor.h"

namespace {

using player::AudioStage;
using player::DsdFilterProcessor;
using player::WideningProcessor;

TEST(WideningProcessor, WidensWhatFits) {
    WideningProcessor w;
    std::vector<float> in(1024);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.001f * static_cast<float>(i) - 0.5f;
    std::vector<double> out(1024, 7.0);
    // The input holds 1024 floats, but 4096 output bytes have room for just 512 doubles. The
    // smaller side limits the work: sample 511 is written, and the 7.0 placed at index 512
    // beforehand must survive.
    EXPECT_EQ(w.process(reinterpret_cast<const uint8_t*>(in.data()), 4096,
                        reinterpret_cast<uint8_t*>(out.data()), 4096),
              4096u);
    // Exact equality is right here, since every finite float is representable as a double.
    EXPECT_EQ(out[511], static_cast<double>(in[511]));
    EXPECT_EQ(out[512], 7.0);
    EXPECT_EQ(w.process(reinterpret_cast<const uint8_t*>(in.data()), 4096,
                        reinterpret_cast<uint8_t*>(out.data()), 8192),
              8192u);
    EXPECT_EQ(out[1023], static_cast<double>(in[1023]));
    EXPECT_EQ(w.getOutputFormat({96000, 6, 32}), (player::AudioFormat{96000, 6, 64}));
}

TEST(WideningProcessor, AmendsTheDecoderConversionOrAddsItsOwnStage) {
    WideningProcessor w;
    std::vector<AudioStage> stages(2);
    stages[1].type = player::kStageFormatConversion;
    stages[1].output = player::StageFormat::from({44100, 2, 32});
    // The last stage is already a format conversion, so it is rewritten to 64-bit float and the
    // list keeps its length. A list ending in a decoder stage gets a new conversion stage instead,
    // fed with the decoder's format.
    w.appendAudioStage(stages);
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[1].output.bitsPerSample, 64);
    EXPECT_EQ(stages[1].output.encoding, player::kEncodingFloat64);

    std::vector<AudioStage> plain(1);
    plain[0].type = player::kStageDecoder;
    plain[0].output = player::StageFormat::from({48000, 2, 32});
    w.appendAudioStage(plain);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[1].type, player::kStageFormatConversion);
    EXPECT_EQ(plain[1].input.bitsPerSample, 32);
    EXPECT_EQ(plain[1].output.bitsPerSample, 64);
    EXPECT_EQ(plain[1].output.sampleRate, 48000u);
    EXPECT_EQ(plain[1].conversionNote, "Double-precision pipeline");
}

// Input and output are the same memory, so the filter has to work in place. The result is the byte
// count.
size_t run(DsdFilterProcessor<double>& f, std::vector<double>& samples) {
    auto* p = reinterpret_cast<uint8_t*>(samples.data());
    return f.process(p, samples.size() * 8, p, samples.size() * 8);
}

TEST(DsdFilter, EnablesOnlyBelowNyquist) {
    struct Row {
        int8_t setting;
        uint32_t rate;
        bool enabled;
    };
    // A filter is on only when its cut-off lies below half the rate: setting 3 is off at 96000,
    // where half is 48000, and on at 192000. Settings 0 and 5 select no filter, and a rate of 0
    // disables a valid setting.
    const Row rows[] = {{2, 352800, true}, {1, 44100, false},  {3, 96000, false},
                        {3, 192000, true}, {0, 352800, false}, {5, 352800, false},
                        {2, 0, false}};
    for (const Row& r : rows) {
        DsdFilterProcessor<double> f(r.setting, r.rate, 2);
        std::vector<double> x(64, 0.5);
        const std::vector<double> before = x;
        // 64 doubles are 512 bytes, and that count is returned even when the filter is off and the
        // samples pass unchanged.
        EXPECT_EQ(run(f, x), 512u);
        // The signal path lists the filter exactly while it is enabled.
        std::vector<AudioStage> stages(1);
        stages[0].output = player::StageFormat::from({r.rate, 2, 64});
        f.appendAudioStage(stages);
        const bool enabled = stages.size() > 1 && stages.back().type == player::kStageProcessing &&
                             stages.back().processing.kind == player::kProcessingDsdLowPass;
        EXPECT_EQ(enabled, r.enabled) << int(r.setting) << " at " << r.rate;
        EXPECT_EQ(stages.size(), r.enabled ? 2u : 1u);
        if (!r.enabled) {
            EXPECT_EQ(x, before);
        }
    }
    DsdFilterProcessor<double> f(2, 352800, 2);
    std::vector<double> x(8, 0.0);
    run(f, x);
    std::vector<AudioStage> stages(1);
    f.appendAudioStage(stages);
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[1].type, player::kStageProcessing);
    EXPECT_EQ(stages[1].processing.kind, player::kProcessingDsdLowPass);
    EXPECT_EQ(stages[1].processing.name, "DSD Low-Pass");
    EXPECT_EQ(stages[1].processing.detail, "30 kHz");
}

// The section's response: unity at DC, -3 dB at the cut-off, and falling above it.
TEST(DsdFilter, ButterworthResponse) {
    const uint32_t rate = 352800;
    auto gainAt = [&](double hz) {
        DsdFilterProcessor<double> f(2, rate, 1);
        std::vector<double> x(rate / 4);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate);
        run(f, x);
        double peak = 0;
        // The first half is skipped so the filter's start-up transient has died away. The input
        // has amplitude 1, so the remaining peak is the gain itself, converted to decibels on
        // return.
        for (size_t i = x.size() / 2; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
        return 20.0 * std::log10(peak);
    };
    EXPECT_NEAR(gainAt(1000), 0.0, 0.01);
    EXPECT_NEAR(gainAt(30000), -3.0, 0.1);
    EXPECT_LT(gainAt(120000), -20.0);

    DsdFilterProcessor<double> dc(2, rate, 1);
    std::vector<double> ones(20000, 1.0);
    run(dc, ones);
    EXPECT_NEAR(ones.back(), 1.0, 1e-12);
}

TEST(DsdFilter, ChannelsBeyondEightPassAndResetForgets) {
    DsdFilterProcessor<double> f(1, 352800, 10);
    std::vector<double> block(10 * 256);
    // A fixed pattern from -1.0 to 0.99 that changes from sample to sample, so filtering visibly
    // alters it and each run gets identical input.
    for (size_t i = 0; i < block.size(); ++i) block[i] = ((i * 7919) % 200) / 100.0 - 1.0;
    std::vector<double> first = block;
    run(f, first);
    for (size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(first[i * 10 + 8], block[i * 10 + 8]);
        EXPECT_EQ(first[i * 10 + 9], block[i * 10 + 9]);
    }
    EXPECT_NE(first[5 * 10 + 3], block[5 * 10 + 3]);
    std::vector<double> second = block;
    run(f, second);
    EXPECT_NE(second, first);  // history carries over
    f.reset();
    std::vector<double> third = block;
    run(f, third);
    // Bit-exact equality requires reset to restore the same state a new filter starts with; any
    // leftover history would show in the first samples.
    EXPECT_EQ(third, first);
}

}  // namespace
