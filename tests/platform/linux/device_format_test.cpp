/*
 * Checks conversion from float samples to the device layouts and back. Integer results are
 * compared as exact values or bytes, which fixes scaling, clipping, byte order and sign extension.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/audio/sample_format.h"

using platform::audio::SampleFormat;

namespace {

// The output is sized from the target's bytes per sample, while the conversion call takes a count
// of samples.
std::vector<unsigned char> convert(const std::vector<float>& in, SampleFormat to) {
    std::vector<unsigned char> out(in.size() * platform::audio::bytesPerSample(to));
    platform::audio::convertSamples(in.data(), SampleFormat::Float32, out.data(), to, in.size());
    return out;
}

}  // namespace

TEST(DeviceSampleFormat, IntegerTargetsRoundAndSaturate) {
    const std::vector<float> in = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f};
    auto s16 = convert(in, SampleFormat::S16);
    std::vector<int16_t> v(in.size());
    std::memcpy(v.data(), s16.data(), s16.size());
    // The scale is 32768: 0.5 gives 16384 and -1.0 gives -32768 exactly, but 1.0 would give 32768
    // and is held at 32767.
    EXPECT_EQ(v, (std::vector<int16_t>{0, 16384, -16384, 32767, -32768, 32767, -32768}));

    auto s24 = convert(in, SampleFormat::S24Packed);
    // Sample i starts at byte 3i, so 0.5 occupies bytes 3 to 5 and -1.0 bytes 12 to 14.
    ASSERT_EQ(s24.size(), in.size() * 3);
    // 0.5 → 0x400000, little-endian in three bytes; -1.0 → 0x800000.
    EXPECT_EQ(s24[3], 0x00);
    EXPECT_EQ(s24[4], 0x00);
    EXPECT_EQ(s24[5], 0x40);
    EXPECT_EQ(s24[12], 0x00);
    EXPECT_EQ(s24[14], 0x80);

    auto s24in32 = convert({-0.5f}, SampleFormat::S24In32);
    int32_t w;
    std::memcpy(&w, s24in32.data(), 4);
    EXPECT_EQ(w, -4194304);  // sign-extended low 24 bits
}

TEST(DeviceSampleFormat, RoundTripThroughEveryLayout) {
    // These fractions are exact even in 16 bits, 0.25 being 8192/32768, so no layout loses
    // anything to rounding.
    const std::vector<float> in = {0.25f, -0.125f, 0.75f};
    for (SampleFormat f : {SampleFormat::S16, SampleFormat::S24Packed, SampleFormat::S24In32,
                           SampleFormat::S32, SampleFormat::Float32}) {
        auto bytes = convert(in, f);
        const size_t b = platform::audio::bytesPerSample(f);
        for (size_t i = 0; i < in.size(); ++i) {
            EXPECT_FLOAT_EQ(platform::audio::sampleToFloat(bytes.data() + i * b, f), in[i])
                << sampleFormatName(f);
        }
    }
}
