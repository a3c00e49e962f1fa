#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/decode/ffmpeg_decoder.h"
#include "engine/audio/decode/mp4_length.h"
#include "engine/audio/source/file_source.h"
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
    // Lossy: how far a seek may land from the target, in frames.
    int seekSlack = 0;
};

const FormatCase kCases[] = {
    {"flac", "t.flac", nullptr, true, 44100, player::kCodecFlac, player::kContainerFlac, 0, true},
    {"wav", "t.wav", "-c:a pcm_s24le", true, 44100, player::kCodecPcm, player::kContainerWav, 0,
     true},
    {"aiff", "t.aiff", "-c:a pcm_s16be", true, 44100, player::kCodecPcm, player::kContainerAiff, 0,
     true},
    {"alac", "t_alac.m4a", "-c:a alac", true, 44100, player::kCodecAlac, player::kContainerMp4, 0,
     true},
    {"wavpack", "t.wv", "-c:a wavpack", true, 44100, player::kCodecFlac, player::kContainerUnknown,
     0, true},
    // FFmpeg's AAC muxing rounds the trimmed length up by one frame at the end.
    {"aac", "t_aac.m4a", "-c:a aac -b:a 192k", false, 44100, player::kCodecAac,
     player::kContainerMp4, 1, true},
    {"mp3", "t.mp3", "-c:a libmp3lame -b:a 192k", false, 44100, player::kCodecMp3,
     player::kContainerMp3, 0, true},
    {"vorbis", "t.ogg", "-c:a libvorbis -q:a 6", false, 44100, player::kCodecVorbis,
     player::kContainerOgg, 0, true},
    {"opus", "t.opus", "-c:a libopus -b:a 160k", false, 48000, player::kCodecOpus,
     player::kContainerOgg, 64, false},
    // Raw AC-3 carries no timestamps of its own: FFmpeg estimates them, a fraction of a
    // millisecond off after a seek.
    {"ac3", "t.ac3", "-c:a ac3 -b:a 448k", false, 44100, player::kCodecAc3, player::kContainerAc3,
     1536, false, 32},
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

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
        // One ffmpeg run writes every output: starting it costs more than encoding.
        std::string args = "-i '" + wav + "' -c:a pcm_f32le '" + dir.file("f32.wav") + "'";
        for (const FormatCase& c : kCases) {
            if (c.ffmpegArgs)
                args += std::string(" ") + c.ffmpegArgs + " '" + dir.file(c.file) + "'";
        }
        dtest::ffmpegRun(args);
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
int64_t firstMismatch(const std::vector<float>& got, const std::vector<int16_t>& pcm,
                      size_t firstFrame) {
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
    // The announced length is what decoding gives (MP3: its encoder delay and padding left out).
    EXPECT_LE(
        std::llabs(static_cast<long long>(d.getTotalFrames()) - static_cast<long long>(frames)),
        c.lengthSlack)
        << "announced " << d.getTotalFrames() << " frames, decoded " << frames;
    // The tones, measured away from the codecs' start-up and end.
    const size_t begin = c.rate / 10;
    const size_t end = frames - c.rate / 10;
    for (int ch = 0; ch < kChannels; ++ch) {
        dtest::ToneFit fit =
            dtest::fitTone(got.data(), kChannels, ch, begin, end, dtest::kToneHz[ch], c.rate);
        EXPECT_NEAR(fit.amplitude, dtest::kToneAmplitude, 0.02) << "channel " << ch;
        EXPECT_LT(fit.residualDb, -25.0) << "channel " << ch;
        if (c.phaseAligned) {
            const double offsetFrames = fit.phase / (2.0 * M_PI * dtest::kToneHz[ch]) * c.rate;
            EXPECT_LT(std::fabs(offsetFrames), 0.25) << "channel " << ch << " is shifted";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeFormat, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

std::vector<FormatCase> casesWhere(bool lossless) {
    std::vector<FormatCase> v;
    for (const FormatCase& c : kCases) {
        if (c.lossless == lossless) v.push_back(c);
    }
    return v;
}

class LosslessSeek : public ::testing::TestWithParam<FormatCase> {};
class LossySeek : public ::testing::TestWithParam<FormatCase> {};

// Seeks land on the requested frame exactly: what follows matches the source PCM there.
TEST_P(LosslessSeek, LandsOnTheExactFrame) {
    const FormatCase& c = GetParam();
    const Fixtures& fx = Fixtures::get();
    FFmpegDecoder d;
    ASSERT_TRUE(openSource(d, fx.path(c.file))) << d.getLastError();
    const uint64_t targets[] = {44100 + 123,   1, 4095, 4097, 2 * 44100 + 4096 * 3,
                                kFrames - 700, 0, 20000};
    std::vector<float> buf(1500 * kChannels);
    for (uint64_t target : targets) {
        ASSERT_TRUE(d.seek(target)) << d.getLastError();
        EXPECT_FALSE(d.isEof());
        size_t got = 0;
        while (got < 1500) {
            size_t n = d.decode(buf.data() + got * kChannels, 1500 - got);
            if (n == 0) break;
            got += n;
        }
        const size_t want = std::min<size_t>(1500, kFrames - target);
        ASSERT_EQ(got, want) << "target " << target;
        buf.resize(got * kChannels);
        EXPECT_EQ(firstMismatch(buf, fx.pcm, target), -1) << "target " << target;
        EXPECT_EQ(d.getSeekSyncPosition(), target);
        EXPECT_EQ(d.getPosition(), target + got);
        buf.resize(1500 * kChannels);
    }
}

// Lossy seeks land where a decode from the start has the same audio (MP3's timestamps
// start at its encoder delay, Vorbis needs a packet of pre-roll): the best-matching lag
// against that reference decode is 0.
// The lag, in frames, at which a block decoded after a seek to target best matches a
// decode from the start (compared after the codec has settled; Opus takes the longest).
int seekLag(FFmpegDecoder& d, const std::vector<float>& ref, uint64_t target, int channels) {
    const size_t want = 16384;
    std::vector<float> got(want * static_cast<size_t>(channels));
    size_t n = 0;
    while (n < want) {
        size_t k = d.decode(got.data() + n * channels, want - n);
        if (k == 0) break;
        n += k;
    }
    if (n < want) return INT32_MAX;
    int bestLag = INT32_MAX;
    double best = 1e30;
    for (int lag = -3000; lag <= 3000; ++lag) {
        if (static_cast<int64_t>(target) + lag < 0 || (target + want + lag) * channels > ref.size())
            continue;
        double err = 0;
        for (size_t i = want - 2048; i < want; ++i) {
            const float a = got[i * channels];
            const float b = ref[(target + i + lag) * channels];
            err += (a - b) * (a - b);
        }
        if (err < best) {
            best = err;
            bestLag = lag;
        }
    }
    return bestLag;
}

TEST_P(LossySeek, MatchesTheReferenceDecode) {
    const FormatCase& c = GetParam();
    const Fixtures& fx = Fixtures::get();
    FFmpegDecoder d;
    ASSERT_TRUE(openSource(d, fx.path(c.file)));
    const std::vector<float> ref = decodeAll(d);
    const uint64_t target = 3 * c.rate / 2 + 77;
    ASSERT_TRUE(d.seek(target));
    const int lag = seekLag(d, ref, target, kChannels);
    EXPECT_LE(std::abs(lag), c.seekSlack) << "landed " << lag << " frames off";
    EXPECT_EQ(d.getSeekSyncPosition(), target);
}

// A raw ADTS file: its ".aac" name stands for MP4, so opening falls back to probing the
// bytes; a far seek on a fresh decoder, whose demuxer has indexed nothing, still lands on
// the frame.
TEST(DecodeSeek, RawAacOpensAndSeeksFar) {
    vtest::TempDir dir;
    const size_t frames = 20 * dtest::kRate;
    const std::string wav = dir.file("long.wav");
    const std::string aac = dir.file("long.aac");
    ASSERT_TRUE(dtest::writeWav(wav, dtest::makePcm(frames, kChannels), kChannels, dtest::kRate));
    ASSERT_TRUE(dtest::ffmpegConvert(wav, "-c:a aac -b:a 128k", aac));
    std::vector<float> ref;
    {
        FFmpegDecoder whole;
        ASSERT_TRUE(openSource(whole, aac)) << whole.getLastError();
        ref = decodeAll(whole);
    }
    FFmpegDecoder d;
    ASSERT_TRUE(openSource(d, aac)) << d.getLastError();
    const uint64_t target = 15 * dtest::kRate + 77;
    ASSERT_TRUE(d.seek(target)) << d.getLastError();
    EXPECT_EQ(seekLag(d, ref, target, kChannels), 0);
    EXPECT_EQ(d.getSeekSyncPosition(), target);
}

// A seek into a long file starts on the target frame with the codec settled: what follows
// is sample for sample what a decode from the start gives there, from the first frame on
// (the codec's pre-roll before the target is decoded and dropped, not heard).
struct ExactSeekCase {
    const char* name;
    const char* file;
    const char* ffmpegArgs;
    // The largest difference from the decode from the start allowed after the target: 0 for
    // codecs whose state a pre-roll rebuilds exactly; Opus only converges.
    float tolerance;
};

const ExactSeekCase kExactSeekCases[] = {
    {"flac", "x.flac", "-c:a flac", 0.0f},
    {"mp3", "x.mp3", "-c:a libmp3lame -b:a 192k", 0.0f},
    {"mp3_low_rate", "x64.mp3", "-c:a libmp3lame -b:a 48k", 0.0f},
    {"aac", "x.m4a", "-c:a aac -aac_pns 0 -b:a 192k", 0.0f},
    // Noise substitution: the decoder makes those bands' noise from a generator of its own,
    // which a decode from the start has run further. Noise, at the level of the codec's own.
    {"aac_noise_bands", "xn.m4a", "-c:a aac -b:a 192k", 0.02f},
    {"vorbis", "x.ogg", "-c:a libvorbis -q:a 6", 0.0f},
    {"opus", "x.opus", "-c:a libopus -b:a 160k", 1e-3f},
};

void PrintTo(const ExactSeekCase& c, std::ostream* os) { *os << c.name; }

class ExactSeek : public ::testing::TestWithParam<ExactSeekCase> {
public:
    static constexpr size_t kLongFrames = 14 * dtest::kRate + 321;
    // Made once: one ffmpeg run encodes every case.
    static const vtest::TempDir& files() {
        struct Files {
            vtest::TempDir dir;
            Files() {
                const std::string wav = dir.file("long.wav");
                dtest::writeWav(wav, dtest::makePcm(kLongFrames, kChannels), kChannels,
                                dtest::kRate);
                std::string args = "-i '" + wav + "'";
                for (const ExactSeekCase& c : kExactSeekCases)
                    args += std::string(" ") + c.ffmpegArgs + " '" + dir.file(c.file) + "'";
                dtest::ffmpegRun(args);
            }
        };
        static const Files f;
        return f.dir;
    }
};

TEST_P(ExactSeek, FirstFrameAfterASeekIsTheTargetsOwn) {
    const ExactSeekCase& c = GetParam();
    const std::string path = files().file(c.file);
    std::vector<float> ref;
    {
        FFmpegDecoder whole;
        ASSERT_TRUE(openSource(whole, path)) << whole.getLastError();
        ref = decodeAll(whole, 4096);
    }
    FFmpegDecoder d;
    ASSERT_TRUE(openSource(d, path)) << d.getLastError();
    const uint32_t rate = d.getFormat().sampleRate;
    // Non-round targets, far into the file (the demuxer's coarse seek), near its start
    // (less pre-roll than the codec asks for exists) and back again.
    for (double seconds : {12.345, 0.0123, 5.4321, 12.345, 0.0, 3.21}) {
        const uint64_t target = static_cast<uint64_t>(seconds * rate);
        SCOPED_TRACE(std::to_string(seconds) + " s");
        ASSERT_TRUE(d.seek(target)) << d.getLastError();
        const size_t want = 4096;
        std::vector<float> got(want * kChannels);
        size_t n = 0;
        while (n < want) {
            const size_t k = d.decode(got.data() + n * kChannels, want - n);
            if (k == 0) break;
            n += k;
        }
        ASSERT_EQ(n, want);
        EXPECT_EQ(d.getSeekSyncPosition(), target);
        ASSERT_LE((target + want) * kChannels, ref.size());
        float worst = 0;
        size_t worstAt = 0;
        for (size_t i = 0; i < want * kChannels; ++i) {
            const float e = std::fabs(got[i] - ref[target * kChannels + i]);
            if (e > worst) worst = e, worstAt = i / kChannels;
        }
        EXPECT_LE(worst, c.tolerance) << "worst at frame " << worstAt << " after the target";
        // Where the block fits the decode from the start best: on the target itself.
        int bestLag = 0;
        double best = 1e300;
        for (int lag = -1200; lag <= 1200; ++lag) {
            if (static_cast<int64_t>(target) + lag < 0) continue;
            if ((target + lag + want) * kChannels > ref.size()) break;
            double e = 0;
            for (size_t i = 0; i < 1024 * kChannels && e < best; ++i) {
                const double dv = got[i] - ref[(target + lag) * kChannels + i];
                e += dv * dv;
            }
            if (e < best) best = e, bestLag = lag;
        }
        EXPECT_EQ(bestLag, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ExactSeek, ::testing::ValuesIn(kExactSeekCases),
                         [](const auto& test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(Formats, LosslessSeek, ::testing::ValuesIn(casesWhere(true)),
                         [](const auto& test) { return std::string(test.param.name); });
INSTANTIATE_TEST_SUITE_P(Formats, LossySeek, ::testing::ValuesIn(casesWhere(false)),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(DecodeDsd, DsfDecodesToTheToneAtAnEighthOfTheBitRate) {
    vtest::TempDir dir;
    const std::string path = dir.file("tone.dsf");
    ASSERT_TRUE(dtest::writeDsf(path, 2, 0.5, 1000.0, 0.5));
    FFmpegDecoder d;
    ASSERT_TRUE(d.open(path)) << d.getLastError();
    EXPECT_EQ(d.getFormat().sampleRate, 352800u);
    EXPECT_EQ(d.getCodecType(), player::kCodecDsd64);
    EXPECT_TRUE(d.hasConverter());  // FFmpeg's DSD decoders produce planar float
    std::vector<float> got = decodeAll(d, 4096);
    const size_t frames = got.size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), 0.5 * 352800, 4096);
    for (int ch = 0; ch < 2; ++ch) {
        dtest::ToneFit fit =
            dtest::fitTone(got.data(), 2, ch, 20000, frames - 20000, 1000.0, 352800);
        EXPECT_GT(fit.amplitude, 0.3) << "channel " << ch;
        EXPECT_LT(fit.residualDb, -20.0) << "channel " << ch;
    }
}

// Planar output of more channels than FFmpeg's fixed data pointers hold converts every
// channel: each of ten carries its own tone, and only that one.
TEST(DecodeChannels, TenChannelPlanarVorbisKeepsEveryChannel) {
    vtest::TempDir dir;
    const size_t frames = 2 * dtest::kRate;
    const int channels = 10;
    std::vector<int16_t> pcm = dtest::makePcm(frames, channels);
    const std::string wav = dir.file("ten.wav");
    const std::string ogg = dir.file("ten.ogg");
    ASSERT_TRUE(dtest::writeWav(wav, pcm, channels, dtest::kRate));
    ASSERT_TRUE(dtest::ffmpegConvert(wav, "-c:a libvorbis -q:a 6", ogg));
    FFmpegDecoder d;
    ASSERT_TRUE(d.open(ogg)) << d.getLastError();
    ASSERT_EQ(d.getFormat().channels, channels);
    EXPECT_TRUE(d.codecDetails().planar);
    std::vector<float> got = decodeAll(d);
    ASSERT_EQ(got.size(), pcm.size());
    for (int c = 0; c < channels; ++c) {
        dtest::ToneFit fit = dtest::fitTone(got.data(), channels, c, 4410, frames - 4410,
                                            dtest::toneHz(c), dtest::kRate);
        EXPECT_NEAR(fit.amplitude, dtest::kToneAmplitude, 0.02) << "channel " << c;
        EXPECT_LT(fit.residualDb, -20.0) << "channel " << c;
    }
}

TEST(DecodeChannels, OutputChannelCountCanBeChanged) {
    const Fixtures& fx = Fixtures::get();
    FFmpegDecoder d;
    EXPECT_FALSE(d.setOutputChannels(1));  // nothing open
    ASSERT_TRUE(d.open(fx.path("t.flac"))) << d.getLastError();
    EXPECT_TRUE(d.setOutputChannels(2));
    ASSERT_TRUE(d.setOutputChannels(1));
    EXPECT_EQ(d.getFormat().channels, 1);
    std::vector<float> mono = decodeAll(d);
    EXPECT_EQ(mono.size(), kFrames);
    // Both tones are in the downmix.
    dtest::ToneFit a =
        dtest::fitTone(mono.data(), 1, 0, 1000, kFrames - 1000, dtest::kToneHz[0], dtest::kRate);
    dtest::ToneFit b =
        dtest::fitTone(mono.data(), 1, 0, 1000, kFrames - 1000, dtest::kToneHz[1], dtest::kRate);
    EXPECT_GT(a.amplitude, 0.1);
    EXPECT_GT(b.amplitude, 0.1);
}

// FLAC beyond the plain 16-bit file: every shape opens the same way by path and through a
// data source and decodes to the source's samples with the source's length.
TEST(DecodeOpen, FlacShapesDecodeAlikeWhicheverWayTheyOpen) {
    const Fixtures& fx = Fixtures::get();
    const std::string cover = fx.path("cover.png");
    ASSERT_TRUE(dtest::ffmpegRun("-f lavfi -i color=c=red:s=64x64 -frames:v 1 '" + cover + "'"));
    struct Shape {
        const char* file;
        std::string args;
    };
    const Shape shapes[] = {
        // 24-bit samples: a 32-bit sample format from the decoder.
        {"s32.flac", "-i '" + fx.wav + "' -c:a flac -sample_fmt s32"},
        // Cover art: a second stream, which is not the audio.
        {"cover.flac", "-i '" + fx.wav + "' -i '" + cover +
                           "' -map 0:a -map 1:v -c:a flac -c:v png -disposition:v attached_pic"},
    };
    for (const Shape& shape : shapes) {
        const std::string path = fx.path(shape.file);
        ASSERT_TRUE(dtest::ffmpegRun(shape.args + " '" + path + "'")) << shape.file;
        for (bool viaSource : {false, true}) {
            SCOPED_TRACE(std::string(shape.file) + (viaSource ? " via a data source" : " by path"));
            FFmpegDecoder d;
            ASSERT_TRUE(viaSource ? openSource(d, path) : d.open(path)) << d.getLastError();
            EXPECT_EQ(d.getFormat().sampleRate, dtest::kRate);
            EXPECT_EQ(d.getFormat().channels, kChannels);
            EXPECT_EQ(d.getCodecType(), player::kCodecFlac);
            EXPECT_EQ(d.getTotalFrames(), kFrames);
            EXPECT_EQ(d.codecDetails().containerName, "flac");
            const std::vector<float> got = decodeAll(d);
            ASSERT_EQ(got.size(), kFrames * kChannels);
            EXPECT_EQ(firstMismatch(got, fx.pcm, 0), -1);
            // A seek lands on the exact frame.
            const uint64_t target = kFrames / 2 + 7;
            ASSERT_TRUE(d.seek(target));
            std::vector<float> after(100 * kChannels);
            ASSERT_EQ(d.decode(after.data(), 100), 100u);
            EXPECT_EQ(firstMismatch(after, fx.pcm, target), -1);
        }
    }
}

TEST(DecodeOpen, ReportsEachFailureAndResetsWhenClosed) {
    vtest::TempDir dir;
    FFmpegDecoder d;
    EXPECT_FALSE(d.open(dir.file("missing.flac")));
    EXPECT_EQ(std::string(d.getLastError()).rfind("Failed to open file: ", 0), 0u)
        << d.getLastError();
    EXPECT_FALSE(d.isOpen());

    // A source that ends at once.
    EXPECT_FALSE(d.openWithCallbacks([](uint8_t*, size_t) -> int64_t { return 0; }, nullptr,
                                     nullptr, nullptr, ""));
    EXPECT_EQ(std::string(d.getLastError()).rfind("Failed to open input from callbacks: ", 0), 0u)
        << d.getLastError();

    const Fixtures& fx = Fixtures::get();
    ASSERT_TRUE(d.open(fx.path("t.mp3")));
    EXPECT_EQ(d.getFormat(), (player::AudioFormat{44100, 2, 32}));
    d.close();
    EXPECT_FALSE(d.isOpen());
    EXPECT_EQ(d.getFormat(), (player::AudioFormat{44100, 2, 16}));
    EXPECT_EQ(d.getTotalFrames(), 0u);
    EXPECT_EQ(d.decode(nullptr, 10), 0u);
    EXPECT_FALSE(d.seek(0));
}

// MP3 encodings of one exact length: the announced length leaves the encoder's delay and
// padding out, as decoding does, however the info tag is laid out (MPEG-1 or -2, mono or
// stereo, CBR or VBR, behind a large ID3v2 tag, LAME's or FFmpeg's own writer) and from a
// file or through a data source.
TEST(DecodeMp3, AnnouncedLengthIsThePlayableLength) {
    vtest::TempDir dir;
    constexpr size_t kExact = 2 * 44100 + 777;
    const auto pcm = dtest::makePcm(kExact, 2);
    const std::string wav = dir.file("s.wav");
    ASSERT_TRUE(dtest::writeWav(wav, pcm, 2, dtest::kRate));
    struct Case {
        const char* file;
        const char* args;
        uint32_t rate;
    };
    const Case cases[] = {
        {"cbr.mp3", "-c:a libmp3lame -b:a 128k", 44100},
        {"vbr.mp3", "-c:a libmp3lame -q:a 4", 44100},
        {"mono22.mp3", "-ac 1 -ar 22050 -c:a libmp3lame -b:a 48k", 22050},
        {"mono48.mp3", "-ac 1 -ar 48000 -c:a libmp3lame -b:a 96k", 48000},
        {"tagged.mp3", "-c:a libmp3lame -b:a 128k -metadata title=x -id3v2_version 3", 44100},
    };
    std::string args = "-i '" + wav + "'";
    for (const Case& c : cases) args += std::string(" ") + c.args + " '" + dir.file(c.file) + "'";
    ASSERT_TRUE(dtest::ffmpegRun(args));
    for (const Case& c : cases) {
        for (bool viaSource : {false, true}) {
            FFmpegDecoder d;
            ASSERT_TRUE(viaSource ? openSource(d, dir.file(c.file)) : d.open(dir.file(c.file)))
                << c.file << ": " << d.getLastError();
            const int64_t expected = static_cast<int64_t>(kExact) * c.rate / dtest::kRate;
            const int64_t decoded =
                static_cast<int64_t>(decodeAll(d).size() / d.getFormat().channels);
            EXPECT_LE(std::llabs(decoded - expected), 1) << c.file;
            EXPECT_EQ(static_cast<int64_t>(d.getTotalFrames()), decoded)
                << c.file << (viaSource ? " (data source)" : " (file)");
        }
    }
}

// Appends an iTunes gapless tag ("iTunSMPB" under moov/udta/meta/ilst, as iTunes writes it)
// to an MP4 whose movie box comes last.
bool addITunesGaplessTag(const std::string& path, uint32_t priming, uint32_t padding,
                         uint64_t frames) {
    std::ifstream in(path, std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto be32 = [](uint32_t v) {
        std::string b(4, '\0');
        for (int i = 0; i < 4; ++i)
            b[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
        return b;
    };
    auto box = [&](const char* type, const std::string& body) {
        return be32(static_cast<uint32_t>(8 + body.size())) + type + body;
    };
    size_t at = 0, moov = std::string::npos;
    while (at + 8 <= d.size()) {
        const uint32_t size = (uint32_t(uint8_t(d[at])) << 24) |
                              (uint32_t(uint8_t(d[at + 1])) << 16) |
                              (uint32_t(uint8_t(d[at + 2])) << 8) | uint8_t(d[at + 3]);
        if (size < 8) return false;
        if (d.compare(at + 4, 4, "moov") == 0) moov = at;
        at += size;
    }
    if (moov == std::string::npos || at != d.size()) return false;
    char words[160];
    std::snprintf(words, sizeof words, " 00000000 %08X %08X %016llX 00000000 00000000", priming,
                  padding, static_cast<unsigned long long>(frames));
    const std::string freeform =
        box("----", box("mean", std::string(4, '\0') + "com.apple.iTunes") +
                        box("name", std::string(4, '\0') + "iTunSMPB") +
                        box("data", be32(1) + be32(0) + words));
    const std::string hdlr = box("hdlr", std::string(8, '\0') + "mdirappl" + std::string(9, '\0'));
    const std::string udta =
        box("udta", box("meta", std::string(4, '\0') + hdlr + box("ilst", freeform)));
    std::string movie = d.substr(moov + 8) + udta;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << d.substr(0, moov) << be32(static_cast<uint32_t>(8 + movie.size())) << "moov" << movie;
    return static_cast<bool>(out);
}

// The played length from an MP4's timing: the media after the edit's start when the edit
// runs to within one movie tick of the media's end, the edit's own length when it cuts the
// end; and the gapless tag's words.
TEST(DecodeAac, PlayedLengthRules) {
    player::Mp4TrackTiming t;
    t.found = true;
    t.movieScale = 1000;
    t.mediaScale = 44100;
    t.mediaDuration = 896126;
    t.edited = true;
    t.mediaTime = 1024;
    t.editDuration = 20297;  // 895102 frames in whole milliseconds
    EXPECT_EQ(player::mp4PlayedFrames(t), 895102u);
    t.editDuration = 20200;  // an edit that drops padding at the end
    EXPECT_EQ(player::mp4PlayedFrames(t), 890820u);
    t.edited = false;
    EXPECT_EQ(player::mp4PlayedFrames(t), 896126u);
    t.edited = true;
    t.mediaTime = 896126;
    EXPECT_EQ(player::mp4PlayedFrames(t), 0u);

    const auto g = player::parseITunSmpb(" 00000000 00000840 000001C0 0000000000DA87E 00000000");
    EXPECT_TRUE(g.found);
    EXPECT_EQ(g.priming, 2112u);
    EXPECT_EQ(g.padding, 448u);
    EXPECT_EQ(g.frames, 895102u);
    EXPECT_FALSE(player::parseITunSmpb(" 00000000 00000840").found);
    EXPECT_FALSE(player::parseITunSmpb(" 00000000 00000840 000001C0 xyz").found);
}

// An album of AAC tracks in M4A files plays each track's exact length, from its first frame
// (the encoder's priming skipped) to its last (the padding dropped): with the edit list
// FFmpeg writes (its durations in milliseconds, too coarse for the frame), with the gapless
// tag iTunes writes and no edit list, at 44.1 and 48 kHz. Without either the priming plays
// and the length counts it.
TEST(DecodeAac, AlbumTracksPlayTheirExactLength) {
    vtest::TempDir dir;
    struct Track {
        uint32_t rate;
        size_t frames;
    } tracks[] = {{44100, 44100 + 777}, {44100, 2 * 44100 + 12345}, {48000, 30001}};
    int n = 0;
    for (const Track& t : tracks) {
        SCOPED_TRACE("track " + std::to_string(++n));
        const std::string wav = dir.file("t" + std::to_string(n) + ".wav");
        // A rising sweep: its alignment with the source is unambiguous.
        ASSERT_TRUE(dtest::ffmpegRun(
            "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*(200+2000*t)*t):s=" + std::to_string(t.rate) +
            ":d=4' -af atrim=end_sample=" + std::to_string(t.frames) + " -ac 2 -c:a pcm_s16le '" +
            wav + "'"));
        const std::string edited = dir.file("e" + std::to_string(n) + ".m4a");
        const std::string tagged = dir.file("g" + std::to_string(n) + ".m4a");
        const std::string bare = dir.file("b" + std::to_string(n) + ".m4a");
        ASSERT_TRUE(dtest::ffmpegRun("-i '" + wav + "' -c:a aac -b:a 160k '" + edited +
                                     "' -c:a aac " + "-b:a 160k -use_editlist 0 '" + tagged +
                                     "' -c:a aac -b:a 160k " + "-use_editlist 0 '" + bare + "'"));
        const uint32_t padding =
            static_cast<uint32_t>((t.frames + 1024 + 1023) / 1024 * 1024 - t.frames - 1024);
        ASSERT_TRUE(addITunesGaplessTag(tagged, 1024, padding, t.frames));
        FFmpegDecoder source;
        ASSERT_TRUE(source.open(wav));
        const std::vector<float> want = decodeAll(source);
        for (const std::string& file : {edited, tagged, bare}) {
            SCOPED_TRACE(file);
            FFmpegDecoder d;
            ASSERT_TRUE(openSource(d, file)) << d.getLastError();
            const std::vector<float> got = decodeAll(d);
            const uint64_t decoded = got.size() / 2;
            EXPECT_TRUE(d.isLengthExact());
            EXPECT_EQ(d.getTotalFrames(), decoded) << "the length is what plays";
            if (file == bare) {
                EXPECT_EQ(decoded, t.frames + 1024) << "the priming plays";
                continue;
            }
            EXPECT_EQ(decoded, t.frames);
            // Lined up with the source: far closer at no offset than a frame either way.
            auto error = [&](int64_t lag) {
                double e = 0;
                for (size_t i = 4096; i + 4096 < want.size() / 2; ++i) {
                    const int64_t j = static_cast<int64_t>(i) + lag;
                    e += std::fabs(got[static_cast<size_t>(j) * 2] - want[i * 2]);
                }
                return e;
            };
            EXPECT_LT(error(0) * 5, error(1)) << "no frame early";
            EXPECT_LT(error(0) * 5, error(-1)) << "no frame late";
        }
    }
}

// A file cut short (a download that broke off) plays every whole frame it holds: the PCM
// formats to the frame, however little is left (a cut inside the first block of the demuxer
// included), and the compressed ones up to their last whole packet.
TEST(DecodeOpen, ATruncatedFilePlaysEveryWholeFrame) {
    vtest::TempDir dir;
    const std::string wav = dir.file("s.wav");
    ASSERT_TRUE(dtest::writeWav(wav, dtest::makePcm(44100, 2), 2, dtest::kRate));
    struct Case {
        const char* name;
        const char* args;
        const char* dataTag;  // where the PCM begins; null for a compressed format
        size_t frameBytes;
        size_t packetFrames;  // at most this many whole frames may be missing at the cut
    } cases[] = {{"a.wav", "-c:a pcm_s16le -bitexact", "data", 4, 0},
                 {"b.wav", "-c:a pcm_s24le -bitexact", "data", 6, 0},
                 {"c.aiff", "-c:a pcm_s16be -bitexact", "SSND", 4, 0},
                 {"d.flac", "-c:a flac", nullptr, 0, 4608},
                 {"e.mp3", "-c:a libmp3lame", nullptr, 0, 1152}};
    std::string args = "-i '" + wav + "'";
    for (const Case& c : cases) args += std::string(" ") + c.args + " '" + dir.file(c.name) + "'";
    ASSERT_TRUE(dtest::ffmpegRun(args));
    for (const Case& c : cases) {
        std::ifstream in(dir.file(c.name), std::ios::binary);
        const std::string whole((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        size_t data = 0;
        if (c.dataTag) {
            data = whole.find(c.dataTag);
            ASSERT_NE(data, std::string::npos);
            // The chunk's header (and the sound chunk's offset and block size).
            data += std::strcmp(c.dataTag, "SSND") == 0 ? 16 : 8;
        }
        for (size_t cut : {data + 1001, whole.size() / 2 + 1, whole.size() * 3 / 5 + 3}) {
            if (!c.dataTag && cut < whole.size() / 4) continue;  // not one whole packet
            SCOPED_TRACE(std::string(c.name) + " cut at byte " + std::to_string(cut));
            const std::string path = dir.file(std::string("cut-") + c.name);
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out << whole.substr(0, cut);
            }
            FFmpegDecoder d;
            ASSERT_TRUE(openSource(d, path)) << d.getLastError();
            const size_t decoded = decodeAll(d).size() / 2;
            if (c.dataTag) {
                EXPECT_EQ(decoded, (cut - data) / c.frameBytes);
            } else {
                const size_t share = 44100 * (cut - 1000) / whole.size();
                EXPECT_GE(decoded + 2 * c.packetFrames, std::min<size_t>(share, 44100));
                EXPECT_LE(decoded, 44100u);
            }
        }
    }
}

// A WAV whose INFO chunk claims a 1.7 GB title (FFmpeg zero-fills the block it allocates for
// it): refused at the allocation cap instead of committing the memory.
TEST(DecodeOpen, AHeaderClaimingHugeAllocationsIsRefused) {
    vtest::TempDir dir;
    std::string wav;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&](uint16_t v) {
        wav.push_back(static_cast<char>(v & 0xff));
        wav.push_back(static_cast<char>(v >> 8));
    };
    wav += "RIFF";
    u32(0x7ffffff0);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    wav += "LIST";
    u32(0x70000000);
    wav += "INFOINAM";
    u32(1727710068);
    wav += "abc";
    const std::string path = dir.file("huge-title.wav");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(wav.data(), 1, wav.size(), f), wav.size());
    std::fclose(f);

    rusage before{};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
    player::FFmpegDecoder decoder;
    EXPECT_FALSE(decoder.open(path));
    EXPECT_STRNE(decoder.getLastError(), "");
    rusage after{};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss,
              static_cast<long>(player::FFmpegDecoder::kMaxAllocationBytes >> 10))
        << "peak resident KiB grew";
}

TEST(DecodeOpen, PackedFloatNeedsNoConverterAndPlanarDoes) {
    const Fixtures& fx = Fixtures::get();
    const std::string f32 = fx.dir.file("f32.wav");
    FFmpegDecoder d;
    ASSERT_TRUE(d.open(f32));
    EXPECT_FALSE(d.hasConverter());
    std::vector<float> got = decodeAll(d);
    EXPECT_EQ(firstMismatch(got, fx.pcm, 0), -1);
    ASSERT_TRUE(d.open(fx.path("t.mp3")));
    EXPECT_TRUE(d.hasConverter());
}

// The content type picks the demuxer even for a source whose bytes are read through
// callbacks with no name; a query string never reaches the demuxer.
TEST(DecodeOpen, ContentTypeAndInputName) {
    EXPECT_STREQ(FFmpegDecoder::demuxerForContentType("audio/mpeg; charset=binary"), "mp3");
    EXPECT_STREQ(FFmpegDecoder::demuxerForContentType("audio/x-wavpack"), "wv");
    EXPECT_STREQ(FFmpegDecoder::demuxerForContentType("audio/m4a"), "m4a");
    EXPECT_EQ(FFmpegDecoder::demuxerForContentType(""), nullptr);
    EXPECT_EQ(FFmpegDecoder::demuxerForContentType("audio/opus"), nullptr);
    EXPECT_EQ(FFmpegDecoder::inputNameForUrl("http://h:1/a?b/c.flac?X-Plex-Token=s"),
              "http://h:1/a?b/c.flac");
    EXPECT_EQ(FFmpegDecoder::inputNameForUrl("/music/a.flac"), "/music/a.flac");

    const Fixtures& fx = Fixtures::get();
    auto src = std::make_shared<FileSource>(fx.path("t.flac"));
    FFmpegDecoder d;
    ASSERT_TRUE(d.openWithCallbacks([src](uint8_t* b, size_t n) { return src->read(b, n); },
                                    [src](int64_t o, int w) { return src->seek(o, w); },
                                    [src]() { return src->tell(); },
                                    [src]() { return src->size(); }, "audio/flac"))
        << d.getLastError();
    EXPECT_EQ(d.getContainerType(), player::kContainerFlac);
    EXPECT_EQ(d.codecDetails().inputSize, src->size());
    EXPECT_EQ(d.codecDetails().lossless, 1);
}

TEST(DecodeOpen, InterruptEndsAReadWithoutEndOfData) {
    const Fixtures& fx = Fixtures::get();
    auto src = std::make_shared<FileSource>(fx.path("t.wav"));
    FFmpegDecoder d;
    ASSERT_TRUE(d.openFromDataSource(src, ""));
    std::vector<float> buf(4096 * 2);
    ASSERT_GT(d.decode(buf.data(), 4096), 0u);
    d.requestInterrupt();
    size_t total = 0;
    for (int i = 0; i < 200; ++i) total += d.decode(buf.data(), 4096);
    EXPECT_LT(total, kFrames);
    EXPECT_FALSE(d.isEof());
    d.clearInterrupt();
    ASSERT_TRUE(d.seek(1000));
    EXPECT_EQ(d.decode(buf.data(), 100), 100u);
}

// A read refused by an interrupt leaves the input readable to its end once the interrupt is
// lifted: FFmpeg keeps a refused read as the input's error, which used to come back at the
// end of the data in place of the end itself, so that the track never ended. After a seek
// (the usual case: the interrupt announced it) every frame from the target comes, exactly;
// without one, decoding goes on where it stopped, short of at most the packet the refusal
// cut (the demuxer drops it).
TEST(DecodeOpen, AfterAnInterruptedReadTheTrackStillEnds) {
    const Fixtures& fx = Fixtures::get();
    constexpr size_t kPacketFrames = 4096;  // the largest packet of either file
    for (const char* file : {"t.flac", "t.wav"}) {
        for (bool viaSource : {false, true}) {
            for (bool seekAfter : {true, false}) {
                SCOPED_TRACE(std::string(file) + (viaSource ? " via a data source" : " by path") +
                             (seekAfter ? ", seek after the interrupt" : ", no seek"));
                FFmpegDecoder d;
                ASSERT_TRUE(viaSource ? openSource(d, fx.path(file)) : d.open(fx.path(file)))
                    << d.getLastError();
                std::vector<float> got(kFrames * kChannels);
                size_t frames = d.decode(got.data(), 4096);
                ASSERT_EQ(frames, 4096u);
                // Decodes what is already read, up to the first read the interrupt refuses.
                d.requestInterrupt();
                for (size_t n = 1; n > 0 && frames < kFrames;) {
                    n = d.decode(got.data() + frames * kChannels, 1000);
                    frames += n;
                }
                ASSERT_LT(frames, kFrames) << "the interrupt refused no read";
                EXPECT_FALSE(d.isEof());
                EXPECT_FALSE(d.hasFailed());
                got.resize(frames * kChannels);
                EXPECT_EQ(firstMismatch(got, fx.pcm, 0), -1);
                d.clearInterrupt();
                const size_t target = 5000;
                if (seekAfter) ASSERT_TRUE(d.seek(target)) << d.getLastError();
                const std::vector<float> rest = decodeAll(d);
                EXPECT_TRUE(d.isEof());
                EXPECT_FALSE(d.hasFailed()) << d.getLastError();
                if (seekAfter) {
                    ASSERT_EQ(rest.size(), (kFrames - target) * kChannels);
                    EXPECT_EQ(firstMismatch(rest, fx.pcm, target), -1);
                } else {
                    EXPECT_LE(frames + rest.size() / kChannels, kFrames);
                    EXPECT_GE(frames + rest.size() / kChannels, kFrames - kPacketFrames);
                }
            }
        }
    }
}

}  // namespace

// Every channel of a layout the decoder opens carries the same tone at -6 dBFS, in phase:
// a stereo downmix of it must not reach full scale anywhere (the device clips there), and
// still carry the tone; mono up to stereo keeps its 0.707 in each channel.
TEST(DecodeChannels, DownmixesToStereoNeverClip) {
    struct LayoutCase {
        const char* layout;
        int channels;
    };
    const LayoutCase cases[] = {{"mono", 1}, {"2.1", 3},       {"quad", 4}, {"4.0", 4}, {"5.0", 5},
                                {"5.1", 6},  {"5.1(side)", 6}, {"6.1", 7},  {"7.1", 8}};
    constexpr double kLevel = 0.5;  // -6 dBFS
    vtest::TempDir dir;
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.layout);
        std::string exprs = std::to_string(kLevel) + "*sin(2*PI*440*t)";
        for (int i = 1; i < c.channels; ++i)
            exprs += "|" + std::to_string(kLevel) + "*sin(2*PI*440*t)";
        const std::string file = dir.file(std::string("in") + std::to_string(&c - cases) + ".wav");
        ASSERT_TRUE(dtest::ffmpegRun("-f lavfi -i \"aevalsrc=exprs=" + exprs + ":c=" + c.layout +
                                     ":s=44100:d=1\" -c:a pcm_s16le '" + file + "'"));
        FFmpegDecoder d;
        ASSERT_TRUE(d.open(file)) << d.getLastError();
        ASSERT_EQ(d.getFormat().channels, c.channels);
        ASSERT_TRUE(d.setOutputChannels(2));
        const std::vector<float> got = decodeAll(d);
        ASSERT_EQ(got.size(), 2u * 44100u);
        size_t clipped = 0;
        float peak = 0;
        for (float v : got) {
            if (std::fabs(v) >= 0.9999f) ++clipped;
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_EQ(clipped, 0u) << "peak " << peak;
        if (c.channels == 1) {
            for (int ch = 0; ch < 2; ++ch) {
                const dtest::ToneFit fit =
                    dtest::fitTone(got.data(), 2, ch, 441, 44100 - 441, 440, 44100);
                EXPECT_NEAR(fit.amplitude, kLevel * M_SQRT1_2, 0.005) << "channel " << ch;
            }
        } else {
            EXPECT_GT(peak, 0.25f);
        }
    }
}
