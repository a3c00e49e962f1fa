#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include <ebur128.h>

#include "engine/analysis/analysis_channel_map.h"
#include "engine/analysis/analysis_record.h"
#include "engine/analysis/loudness_analyzer.h"
#include "engine/analysis/true_peak_meter.h"
#include "tests/engine/analysis/analysis_fixtures.h"
#include "tests/engine/state/state_test_support.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using player::LoudnessAnalyzer;
using player::RampPoint;
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<std::pair<float, float>> pairs(const std::vector<RampPoint>& ramp) {
    std::vector<std::pair<float, float>> out;
    for (const auto& p : ramp) out.emplace_back(p.t, p.db);
    return out;
}

void expectRamp(const std::vector<RampPoint>& got, const std::vector<std::pair<float, float>>& want,
                const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].t, want[i].first, 1e-5f) << what << " point " << i;
        EXPECT_FLOAT_EQ(got[i].db, want[i].second) << what << " point " << i;
    }
}

TEST(LoudnessRules, SeekBarShaping) {
    const auto h = LoudnessAnalyzer::processSeekprintData({-40.0f, -35.0f, -17.5f, 0.0f});
    ASSERT_EQ(h.size(), 4u);
    EXPECT_FLOAT_EQ(h[0], 0.0f);
    EXPECT_FLOAT_EQ(h[1], 0.0f);
    EXPECT_NEAR(h[2], std::pow(0.25, 1.2), 1e-6);  // 0.1894...
    EXPECT_FLOAT_EQ(h[3], 1.0f);
    EXPECT_TRUE(LoudnessAnalyzer::processSeekprintData({}).empty());
    EXPECT_EQ(LoudnessAnalyzer::processSeekprintData({-60.0f, -kInf, -35.0f}),
              (std::vector<float>{0, 0, 0}));
}

TEST(LoudnessRules, WaveformSubsampling) {
    EXPECT_TRUE(LoudnessAnalyzer::subsampleWaveform({}, 128).empty());
    EXPECT_TRUE(LoudnessAnalyzer::subsampleWaveform({1, 2}, 0).empty());
    // Short series stay whole, the minus infinity of digital silence included.
    const std::vector<float> shortOne = {-kInf, -30, -20};
    EXPECT_EQ(LoudnessAnalyzer::subsampleWaveform(shortOne, 128), shortOne);
    // 256 values into 128: the larger of each pair, never below -200.
    std::vector<float> longOne(256);
    for (size_t i = 0; i < longOne.size(); ++i)
        longOne[i] = i < 64 ? -kInf : -60.0f + static_cast<float>(i % 7);
    const auto w = LoudnessAnalyzer::subsampleWaveform(longOne, 128);
    ASSERT_EQ(w.size(), 128u);
    for (size_t i = 0; i < w.size(); ++i)
        EXPECT_EQ(w[i], std::max(std::max(longOne[2 * i], longOne[2 * i + 1]), -200.0f)) << i;
    // Uneven stretches: 5 into 2 covers [0,2) and [2,5).
    EXPECT_EQ(LoudnessAnalyzer::subsampleWaveform({1, 5, 2, 9, 3}, 2), (std::vector<float>{5, 9}));
}

TEST(LoudnessRules, RampsFromMomentarySeries) {
    struct Case {
        const char* what;
        std::vector<float> momentary;
        float duration;
        std::vector<std::pair<float, float>> start, end;
    };
    const std::vector<Case> cases = {
        // Loud from the first block: every threshold it reaches collapses into (0, +5);
        // +6 is never reached and adds nothing.
        {"loud start", {-10, -10, -10}, 0.3f, {{0.0f, 5}}, {{0.1f, 5}}},
        {"rising",
         {-kInf, -60, -40, -20, -10},
         0.5f,
         {{0.0f, -51}, {0.2f, -25}, {0.3f, -5}, {0.4f, 5}},
         {{0.1f, 5}}},
        {"fade-out",
         {-10, -20, -40, -kInf},
         0.4f,
         {{0.0f, 5}},
         {{0.1f, -51}, {0.2f, -25}, {0.3f, -5}, {0.4f, 5}}},
        {"clamped above", {80}, 0.1f, {{0.0f, 51}}, {{0.1f, 51}}},
        {"empty", {}, 1.0f, {}, {}},
        {"no duration", {-10}, 0.0f, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<RampPoint> start = {{9, 9}}, end = {{9, 9}};
        LoudnessAnalyzer::extractRamps(c.momentary, 0.1f, c.duration, start, end);
        expectRamp(start, c.start, std::string(c.what) + " start");
        expectRamp(end, c.end, std::string(c.what) + " end");
    }
}

TEST(LoudnessRules, ChannelMap) {
    using player::LoudnessChannel;
    using player::SpeakerPosition;
    struct Case {
        SpeakerPosition speaker;
        int index;
        LoudnessChannel want;
    };
    const Case cases[] = {
        {SpeakerPosition::FrontRight, 0, LoudnessChannel::Right},
        {SpeakerPosition::FrontLeft, 1, LoudnessChannel::Left},
        {SpeakerPosition::FrontCenter, 0, LoudnessChannel::Center},
        {SpeakerPosition::BackLeft, 2, LoudnessChannel::LeftSurround},
        {SpeakerPosition::BackRight, 3, LoudnessChannel::RightSurround},
        // The low-frequency channel and unreported positions take the position's default.
        {SpeakerPosition::Other, 3, LoudnessChannel::Unused},
        {SpeakerPosition::Other, 2, LoudnessChannel::Center},
        {SpeakerPosition::Unknown, 0, LoudnessChannel::Left},
        {SpeakerPosition::Unknown, 1, LoudnessChannel::Right},
        {SpeakerPosition::Unknown, 4, LoudnessChannel::LeftSurround},
        {SpeakerPosition::Unknown, 5, LoudnessChannel::RightSurround},
        {SpeakerPosition::Unknown, 6, LoudnessChannel::Unused},
        {SpeakerPosition::Other, 7, LoudnessChannel::Unused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(player::loudnessChannelFor(c.speaker, c.index), c.want) << c.index;
}

TEST(AnalysisRecord, WrittenAndReadBack) {
    player::AnalysisResult r;
    r.lufs = -12.5f;
    r.peak = -0.25f;
    r.seekprint = {-kInf, -20.0f};
    r.startRamp = {{0.0f, -51.0f}, {0.5f, 2.0f}};
    r.valid = true;
    const nlohmann::json record = player::analysisRecordJson(r);
    EXPECT_EQ(record.dump(),
              R"({"lufs":-12.5,"peak":-0.25,"seekprint":[null,-20.0],)"
              R"("startRamp":[{"db":-51.0,"t":0.0},{"db":2.0,"t":0.5}],"version":2})");
    player::AnalysisResult back;
    ASSERT_TRUE(player::analysisFromRecord(record, back));
    EXPECT_EQ(back.lufs, -12.5f);
    EXPECT_EQ(back.seekprint, r.seekprint);
    EXPECT_EQ(pairs(back.startRamp), pairs(r.startRamp));
    EXPECT_TRUE(back.endRamp.empty());

    // A silent track's record is taken as it was written, so it is not analysed again.
    player::AnalysisResult silent;
    silent.lufs = -kInf;
    silent.peak = -100.0f;
    silent.valid = true;
    ASSERT_TRUE(player::analysisFromRecord(player::analysisRecordJson(silent), back));
    EXPECT_EQ(back.lufs, -kInf);
    EXPECT_EQ(back.peak, -100.0f);
}

TEST(AnalysisRecord, WrongShapesAreNoRecord) {
    const char* texts[] = {
        R"([1,2])",
        R"({"peak": 1})",
        R"({"seekprint": [1]})",
        R"({"lufs": "loud"})",
        R"({"lufs": -10, "peak": null})",
        R"({"lufs": -10, "peak": "x"})",
        R"({"lufs": -10, "seekprint": [1, "x"]})",
        R"({"lufs": -10, "startRamp": [1]})",
        R"({"lufs": -10, "endRamp": [{"t": "x", "db": 1}]})",
    };
    for (const char* text : texts) {
        player::AnalysisResult r;
        EXPECT_FALSE(player::analysisFromRecord(nlohmann::json::parse(text), r)) << text;
        EXPECT_FALSE(r.valid) << text;
    }
    // Missing ramp members read as 0; a seekprint-only entry is not a record.
    player::AnalysisResult r;
    ASSERT_TRUE(player::analysisFromRecord(
        nlohmann::json::parse(R"({"lufs": -9, "endRamp": [{"t": 2}], "seekprint": "x"})"), r));
    EXPECT_EQ(pairs(r.endRamp), (std::vector<std::pair<float, float>>{{2.0f, 0.0f}}));
    EXPECT_TRUE(r.seekprint.empty());
}

struct AnalyzeFile : ::testing::Test {
    vtest::TempDir dir;
    LoudnessAnalyzer analyzer;
    std::atomic<bool> cancel{false};

    std::string wav(const std::string& name, const std::vector<float>& pcm, int rate = atest::kRate,
                    int channels = 2) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(atest::writeFloatWav(path, pcm, rate, channels));
        return path;
    }
};

// Generated fixtures at the analysis rate, so that nothing but the analyzer's own chunking
// and block arithmetic stands between the file and libebur128 run on the same samples.
TEST_F(AnalyzeFile, MatchesLibebur128OnTheSameAudio) {
    struct Case {
        const char* name;
        std::vector<float> pcm;
    };
    const std::vector<Case> cases = {
        {"silence", atest::stereoTone(3.0, [](double) { return 0.0; })},
        {"tone", atest::stereoTone(4.0, [](double) { return 0.3; })},
        {"loud start", atest::stereoTone(6.0, [](double t) { return t < 2.0 ? 0.9 : 0.05; })},
        {"fade-out",
         atest::stereoTone(8.0, [](double t) { return t < 3.0 ? 0.5 : 0.5 * (8.0 - t) / 5.0; })},
        {"fade-in then silence",
         atest::stereoTone(20.0, [](double t) { return t < 10.0 ? 0.05 * t : 0.0; })},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto want = atest::measure(c.pcm, 2);
        const auto got =
            analyzer.analyzeFile(wav("f" + std::to_string(index++) + ".wav", c.pcm), cancel);
        ASSERT_TRUE(got.valid);
        if (std::isinf(want.lufs)) {
            EXPECT_EQ(got.lufs, want.lufs);
        } else {
            EXPECT_NEAR(got.lufs, want.lufs, 1e-3);
        }
        EXPECT_EQ(got.seekprint, LoudnessAnalyzer::subsampleWaveform(want.momentary, 128));
        EXPECT_EQ(pairs(got.startRamp), pairs(want.startRamp));
        EXPECT_EQ(pairs(got.endRamp), pairs(want.endRamp));
        ASSERT_FALSE(got.startRamp.empty());
        EXPECT_EQ(got.startRamp.front().t, 0.0f) << "the start ramp begins at the first block";
    }
}

// What the ramps say of the fixtures, in seconds, independent of the reference.
TEST_F(AnalyzeFile, RampsDescribeTheFades) {
    const auto silent = analyzer.analyzeFile(
        wav("s.wav", atest::stereoTone(3.0, [](double) { return 0.0; })), cancel);
    ASSERT_TRUE(silent.valid);
    EXPECT_EQ(silent.lufs, -kInf);
    EXPECT_EQ(silent.peak, -100.0f);
    expectRamp(silent.startRamp, {{0.0f, -51.0f}}, "silence start");
    ASSERT_EQ(silent.endRamp.size(), 1u);
    EXPECT_EQ(silent.endRamp[0].db, -51.0f);
    for (float v : silent.seekprint) EXPECT_EQ(v, -kInf) << "short tracks keep their silence";

    // A 5 s linear fade to silence after 3 s of -6 LUFS (+9 dB relative): the end ramp's
    // levels rise with the time before the end; the highest threshold, +6 dB, is last met
    // where the fade is 3 dB down, 3.54 s before the end (plus the momentary window's lag).
    const auto fade = analyzer.analyzeFile(
        wav("fade.wav",
            atest::stereoTone(8.0, [](double t) { return t < 3.0 ? 0.5 : 0.5 * (8.0 - t) / 5.0; })),
        cancel);
    ASSERT_TRUE(fade.valid);
    ASSERT_GE(fade.endRamp.size(), 3u);
    for (size_t i = 1; i < fade.endRamp.size(); ++i) {
        EXPECT_GT(fade.endRamp[i].t, fade.endRamp[i - 1].t);
        EXPECT_GT(fade.endRamp[i].db, fade.endRamp[i - 1].db);
    }
    EXPECT_NEAR(fade.endRamp.back().t, 3.54f + 0.2f, 0.15f);
    EXPECT_GE(fade.endRamp.back().db, 6.0f);
    EXPECT_LT(fade.endRamp.back().db, 7.0f);
}

// A 1 kHz sine at half scale in both channels measures about -6 LUFS, with its peak at
// -6 dB, from a 44.1 kHz source: 20 s gives exactly 128 seekprint values.
TEST_F(AnalyzeFile, SourceRateIsResampledForMeasuring) {
    const size_t frames = 44100 * 20;
    std::vector<float> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        pcm[2 * i] = pcm[2 * i + 1] =
            static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / 44100));
    const int levelBefore = av_log_get_level();
    const auto r = analyzer.analyzeFile(wav("cd.wav", pcm, 44100), cancel);
    EXPECT_EQ(av_log_get_level(), levelBefore) << "FFmpeg's process-wide log level is left alone";
    ASSERT_TRUE(r.valid);
    EXPECT_NEAR(r.lufs, -6.02f, 0.3f);
    EXPECT_NEAR(r.peak, -6.02f, 0.05f);
    ASSERT_EQ(r.seekprint.size(), 128u);
    for (float v : r.seekprint) EXPECT_GE(v, -200.0f);
}

// The true peak between samples, against the waveform's own: sines whose crests fall
// between samples read within 0.3 dB of their amplitude up to 15 kHz (4x oversampling can
// miss a crest by an eighth of a sample), a two-sample click reads 2 dB over its samples, and
// noise reads as libebur128's own 4x meter reads it. Chunks of any size read alike.
TEST(TruePeakMeter, ReadsTheWaveformBetweenItsSamples) {
    const double rate = 44100;
    struct Case {
        const char* name;
        std::function<double(size_t)> sample;
        double truePeak;
        double toleranceDb;
    };
    std::vector<Case> cases;
    for (double hz : {1000.0, 5000.0, 11025.0, 15000.0})
        cases.push_back({"sine",
                         [hz](size_t i) { return 0.5 * std::sin(2 * M_PI * hz * i / 44100 + 0.7); },
                         0.5, 0.3});
    cases.push_back({"click",
                     [](size_t i) { return i % 4410 == 100 || i % 4410 == 101 ? 0.6 : 0.0; },
                     0.6 * 1.27, 0.15});
    for (const Case& c : cases) {
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            player::TruePeakMeter meter(2);
            std::vector<float> block;
            for (size_t i = 0; i < static_cast<size_t>(rate); i += chunk) {
                block.clear();
                for (size_t j = i; j < std::min<size_t>(i + chunk, static_cast<size_t>(rate));
                     ++j) {
                    block.push_back(static_cast<float>(c.sample(j)));
                    block.push_back(static_cast<float>(c.sample(j) * 0.5));
                }
                meter.add(block.data(), block.size() / 2);
            }
            EXPECT_NEAR(20 * std::log10(meter.peak()), 20 * std::log10(c.truePeak), c.toleranceDb);
        }
    }

    std::vector<float> noise(44100 * 2 * 2);
    uint32_t state = 99;
    for (float& v : noise) {
        state = state * 1664525u + 1013904223u;
        v = 0.3f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    player::TruePeakMeter meter(2);
    meter.add(noise.data(), noise.size() / 2);
    ebur128_state* st = ebur128_init(2, 44100, EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, noise.data(), noise.size() / 2);
    double want = 0;
    for (unsigned ch = 0; ch < 2; ++ch) {
        double p = 0;
        ebur128_true_peak(st, ch, &p);
        want = std::max(want, p);
    }
    ebur128_destroy(&st);
    EXPECT_NEAR(20 * std::log10(meter.peak()), 20 * std::log10(want), 0.2);
}

// Music has treble: white noise at 44.1 kHz reads as libebur128 reads it at 44.1 kHz (at
// 11025 Hz it read 7 LU low). And the peak is the true one: a sine at a quarter of the rate,
// sampled 45 degrees off its crests, has samples 3 dB under its peak.
TEST_F(AnalyzeFile, LoudnessOverTheWholeBandAndTheTruePeak) {
    const int rate = 44100;
    const size_t frames = rate * 6;
    std::vector<float> noise(frames * 2);
    uint32_t state = 12345;
    for (float& v : noise) {
        state = state * 1664525u + 1013904223u;
        v = 0.2f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_I);
    ebur128_add_frames_float(st, noise.data(), frames);
    double want = 0;
    ebur128_loudness_global(st, &want);
    ebur128_destroy(&st);
    const auto white = analyzer.analyzeFile(wav("white.wav", noise, rate), cancel);
    ASSERT_TRUE(white.valid);
    EXPECT_NEAR(white.lufs, want, 0.01);

    std::vector<float> quarter(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        quarter[2 * i] = quarter[2 * i + 1] =
            static_cast<float>(0.5 * std::sin(M_PI / 2 * static_cast<double>(i) + M_PI / 4));
    const auto sine = analyzer.analyzeFile(wav("quarter.wav", quarter, rate), cancel);
    ASSERT_TRUE(sine.valid);
    EXPECT_NEAR(sine.peak, -6.02f, 0.3f) << "the sample peak is -9.03 dB";

    // Above 48 kHz the band is measured at 48 kHz: the same tone at 96 kHz reads alike.
    std::vector<float> hiRes(static_cast<size_t>(96000) * 4 * 2);
    for (size_t i = 0; i < hiRes.size() / 2; ++i)
        hiRes[2 * i] = hiRes[2 * i + 1] =
            static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / 96000));
    const auto high = analyzer.analyzeFile(wav("hires.wav", hiRes, 96000), cancel);
    ASSERT_TRUE(high.valid);
    EXPECT_NEAR(high.lufs, -6.02f, 0.3f);
    // 4 s, one value a tenth of a second (the resampler's delay holds back the last one).
    EXPECT_NEAR(static_cast<double>(high.seekprint.size()), 40.0, 1.0);
}

// At the analysis rate a 4096-frame chunk completes three or four blocks, each given the
// momentary loudness at the chunk's end.
TEST_F(AnalyzeFile, BlocksOfOneChunkShareTheirValue) {
    const auto r = analyzer.analyzeFile(
        wav("ramp.wav", atest::stereoTone(6.0, [](double t) { return 0.02 + 0.15 * t; })), cancel);
    ASSERT_TRUE(r.valid);
    ASSERT_EQ(r.seekprint.size(), 60u);  // 66150 frames: 60 blocks of 1102
    size_t run = 1;
    std::vector<size_t> runs;
    for (size_t i = 1; i < r.seekprint.size(); ++i) {
        if (r.seekprint[i] == r.seekprint[i - 1]) {
            ++run;
        } else {
            runs.push_back(run);
            run = 1;
        }
    }
    ASSERT_GE(runs.size(), 10u);
    for (size_t len : runs) EXPECT_TRUE(len == 3 || len == 4) << len;
}

TEST_F(AnalyzeFile, FailuresAndCancellation) {
    vtest::StateLogCapture log;
    const std::string tone = wav("t.wav", atest::stereoTone(2.0, [](double) { return 0.3; }));

    cancel.store(true);
    auto r = analyzer.analyzeFile(tone, cancel);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.lufs, 0.0f);
    EXPECT_TRUE(r.seekprint.empty());
    EXPECT_TRUE(log.contains("LoudnessAnalyzer: Analysis cancelled"));
    cancel.store(false);

    r = analyzer.analyzeFile(dir.file("missing.flac"), cancel);
    EXPECT_FALSE(r.valid);
    EXPECT_TRUE(log.contains("LoudnessAnalyzer: Failed to open: " + dir.file("missing.flac")));

    // A file with no audio frames at all is measured as silence of no length.
    r = analyzer.analyzeFile(wav("empty.wav", {}), cancel);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.lufs, -kInf);
    EXPECT_EQ(r.peak, -100.0f);
    EXPECT_TRUE(r.seekprint.empty());
    EXPECT_TRUE(r.startRamp.empty());
    EXPECT_TRUE(r.endRamp.empty());
    EXPECT_TRUE(
        log.contains("Analysis complete: LUFS=-inf peak=-100.0 dBTP duration=0.0s waveform=0 pts"));
}

}  // namespace
