#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/ffmpeg_decoder.h"
#include "engine/audio/file_source.h"
#include "tests/engine/audio/decode_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using player::FFmpegDecoder;
using player::FileSource;

constexpr size_t kFrames = 3 * dtest::kRate + 1234;  // not a multiple of any codec's frame size
constexpr int kChannels = 2;

struct FormatCase {
    const char* name;
    const char* file;
    const char* ffmpegArgs;  // null: made otherwise (flac CLI, DSF writer)
    bool lossless;
    uint32_t rate;
    uint8_t codec;
    uint8_t container;
    // Lossy: how far the decoded length may be from the source's, in frames at the
    // decoded rate (0 = exactly the source's length), and whether the tone's phase must
    // line up with the source (the encoder delay trimmed to the sample).
    int64_t lengthSlack;
    bool phaseAligned;
};

const FormatCase kCases[] = {
    {"flac", "t.flac", nullptr, true, 44100, player::kCodecFlac, player::kContainerFlac, 0, true},
    {"wav", "t.wav", "-c:a pcm_s24le", true, 44100, player::kCodecPcm, player::kContainerWav, 0, true},
    {"aiff", "t.aiff", "-c:a pcm_s16be", true, 44100, player::kCodecPcm, player::kContainerAiff, 0, true},
    {"alac", "t_alac.m4a", "-c:a alac", true, 44100, player::kCodecAlac, player::kContainerMp4, 0, true},
    {"wavpack", "t.wv", "-c:a wavpack", true, 44100, player::kCodecFlac, player::kContainerUnknown, 0, true},
    // FFmpeg's AAC muxing rounds the trimmed length up by one frame at the end.
    {"aac", "t_aac.m4a", "-c:a aac -b:a 192k", false, 44100, player::kCodecAac, player::kContainerMp4, 1, true},
    {"mp3", "t.mp3", "-c:a libmp3lame -b:a 192k", false, 44100, player::kCodecMp3, player::kContainerMp3, 0, true},
    {"vorbis", "t.ogg", "-c:a libvorbis -q:a 6", false, 44100, player::kCodecVorbis, player::kContainerOgg, 0, true},
    {"opus", "t.opus", "-c:a libopus -b:a 160k", false, 48000, player::kCodecOpus, player::kContainerOgg, 64, false},
    {"ac3", "t.ac3", "-c:a ac3 -b:a 448k", false, 44100, player::kCodecAc3, player::kContainerAc3, 1536, false},
};

class Fixtures {
public:
    static Fixtures& get() {
        static Fixtures f;
        return f;
    }
    std::string path(const char* file) const { return dir.file(file); }
    vtest::TempDir dir;
    std::vector<int16_t> pcm;
    std::string wav;

private:
    Fixtures() {
        pcm = dtest::makePcm(kFrames, kChannels);
        wav = dir.file("source.wav");
        dtest::writeWav(wav, pcm, kChannels, dtest::kRate);
        for (const FormatCase& c : kCases) {
            if (c.ffmpegArgs) {
                dtest::ffmpegConvert(wav, c.ffmpegArgs, dir.file(c.file));
            }
        }
        const std::string flac = "flac -s -f -o '" + dir.file("t.flac") + "' '" + wav + "'";
        (void)std::system(flac.c_str());
    }
};

std::vector<float> decodeAll(FFmpegDecoder& d, size_t block = 1000) {
    std::vector<float> out;
    const size_t ch = d.getFormat().channels;
    std::vector<float> buf(block * ch);
    for (int guard = 0; guard < 100000; ++guard) {
        size_t n = d.decode(buf.data(), block);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n * ch));
        if (n == 0 && d.isEof()) break;
    }
    return out;
}

bool openSource(FFmpegDecoder& d, const std::string& path) {
    auto src = std::make_shared<FileSource>(path);
    return d.openFromDataSource(src, "");
}

// Index of the first sample that differs from the source PCM, or -1.
int64_t firstMismatch(const std::vector<float>& got, const std::vector<int16_t>& pcm, size_t firstFrame) {
    for (size_t i = 0; i < got.size(); ++i) {
        const float want = static_cast<float>(pcm[firstFrame * kChannels + i] / 32768.0);
        if (got[i] != want) return static_cast<int64_t>(i);
    }
    return -1;
}

class DecodeFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DecodeFormat, DecodesToTheSourcePcm) {
    const FormatCase& c = GetParam();
    const Fixtures& fx = Fixtures::get();
    FFmpegDecoder d;
    ASSERT_TRUE(openSource(d, fx.path(c.file))) << d.getLastError();
    EXPECT_EQ(d.getFormat().sampleRate, c.rate);
    EXPECT_EQ(d.getFormat().channels, kChannels);
    EXPECT_EQ(d.getFormat().bitsPerSample, 32);
    EXPECT_EQ(d.getCodecType(), c.codec);
    EXPECT_EQ(d.getContainerType(), c.container);

    std::vector<float> got = decodeAll(d);
    const size_t frames = got.size() / kChannels;
    const int64_t expected = static_cast<int64_t>(kFrames) * c.rate / dtest::kRate;
    if (c.lossless) {
        ASSERT_EQ(frames, kFrames);
        EXPECT_EQ(d.getTotalFrames(), kFrames);
        EXPECT_EQ(firstMismatch(got, fx.pcm, 0), -1);
        return;
    }
    EXPECT_LE(std::llabs(static_cast<long long>(frames) - expected), c.lengthSlack)
        << "decoded " << frames << " frames of " << expected;
    // The tones, measured away from the codecs' start-up and end.
    const size_t begin = c.rate / 10;
    const size_t end = frames - c.rate / 10;
    for (int ch = 0; ch < kChannels; ++ch) {
        dtest::ToneFit fit = dtest::fitTone(got.data(), kChannels, ch, begin, end, dtest::kToneHz[ch], c.rate);
        EXPECT_NEAR(fit.amplitude, dtest::kToneAmplitude, 0.02) << "channel " << ch;
        EXPECT_LT(fit.residualDb, -25.0) << "channel " << ch;
        if (c.phaseAligned) {
            const double offsetFrames = fit.phase / (2.0 * M_PI * dtest::kToneHz[ch]) * c.rate;
            EXPECT_LT(std::fabs(offsetFrames), 0.25) << "channel " << ch << " is shifted";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeFormat, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
