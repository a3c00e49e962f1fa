#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <cstdio>

#include "engine/analysis/loudness_analyzer.h"
#include "engine/audio/decode/ffmpeg_decoder.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/playback/list_play_queue.h"

using namespace ctltest;

namespace {

constexpr double kSeconds = 6.0;

// A 44.1 kHz stereo FLAC of an ffmpeg source expression (24-bit, so that quiet material keeps
// its shape).
std::string makeFlac(const vtest::TempDir& dir, const std::string& name,
                     const std::string& source) {
    const std::string path = dir.file(name);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"" + source + "\" -t " +
                            std::to_string(kSeconds) +
                            " -ac 2 -ar 44100 -c:a flac -sample_fmt s32 \"" + path + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

struct Measured {
    double lufs = 0;
    double truePeakDb = 0;
    double samplePeakDb = 0;
    size_t clipped = 0;
};

// The captured output as a meter reads it: integrated loudness and true peak (libebur128's
// oversampled peak), and the samples at full scale.
Measured measure(const std::vector<float>& interleaved, uint32_t rate) {
    Measured m;
    ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, interleaved.data(), interleaved.size() / 2);
    ebur128_loudness_global(st, &m.lufs);
    double peak = 0;
    for (unsigned c = 0; c < 2; ++c) {
        double p = 0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);
    m.truePeakDb = 20 * std::log10(peak);
    float sample = 0;
    for (float v : interleaved) {
        m.clipped += std::fabs(v) >= 1.0f;
        sample = std::max(sample, std::fabs(v));
    }
    m.samplePeakDb = 20 * std::log10(sample);
    return m;
}

// The largest sample of a file, in dB, as a server reports a track's peak.
float samplePeakDb(const std::string& path) {
    player::FFmpegDecoder decoder;
    EXPECT_TRUE(decoder.open(path));
    std::vector<float> block(4096 * 2);
    float peak = 0;
    while (const size_t n = decoder.decode(block.data(), 4096))
        for (size_t i = 0; i < n * 2; ++i) peak = std::max(peak, std::fabs(block[i]));
    return 20.0f * std::log10(peak);
}

struct Material {
    const char* name;
    std::string source;
    bool capped;  // the track's peak holds its gain under the target
};

// Levelling end to end: tracks of known character made at test time, measured as the track
// analyzer measures them (or given a loudness the way a server gives one, with no peak),
// played by the controller through the mixer into a hand-pumped device at 44.1 and 48 kHz,
// and the whole captured output measured.
TEST(PlaybackLeveling, ReachesTheTargetWithoutTruePeakOverMinusOne) {
    vtest::TempDir dir;
    // Two-sample clicks at 0.6 every half second over a quiet tone: the true peak between the
    // two samples is 2 dB over them, which a sample peak misses.
    const std::vector<Material> materials = {
        {"tone chord",
         "aevalsrc=0.05*sin(2*PI*220*t)+0.05*sin(2*PI*277.2*t)+0.05*sin(2*PI*329.6*t)", false},
        {"pink noise", "anoisesrc=color=pink:amplitude=0.06:seed=7", false},
        {"white noise", "anoisesrc=color=white:amplitude=0.03:seed=9", false},
        {"spiky", "aevalsrc=0.01*sin(2*PI*440*t)+0.6*lt(mod(n\\,22050)\\,2)", true},
    };
    std::printf(
        "| material | output Hz | peak from | source LUFS | source dBTP | output LUFS | "
        "output dBTP | clipped |\n|---|---|---|---|---|---|---|---|\n");
    for (const Material& m : materials) {
        for (const uint32_t rate : {44100u, 48000u}) {
            const std::string path = makeFlac(dir, std::string(m.name) + ".flac", m.source);
            std::atomic<bool> cancel{false};
            const player::AnalysisResult a = player::LoudnessAnalyzer{}.analyzeFile(path, cancel);
            ASSERT_TRUE(a.valid);
            // The peak the gain is capped under: the analysis's true peak; a server's sample
            // peak with the margin the Plex client adds (serverPeakDb); none at all.
            enum class Peak { Analysed, ServerSample, None };
            for (const Peak peak : {Peak::Analysed, Peak::ServerSample, Peak::None}) {
                const bool analysed = peak == Peak::Analysed;
                SCOPED_TRACE(std::string(m.name) + " at " + std::to_string(rate) + " Hz, " +
                             (analysed                     ? "analysed"
                              : peak == Peak::ServerSample ? "server loudness and sample peak"
                                                           : "server loudness without a peak"));
                auto item = std::make_shared<player::PlayQueueItem>();
                item->id = "item";
                item->url = path;
                item->localFile = true;
                item->loudnessLufs = a.lufs;
                if (analysed) item->truePeak = a.peak;
                if (peak == Peak::ServerSample) item->truePeak = samplePeakDb(path) + 1.0f;

                Rig rig(Rig::Options{rate, static_cast<uint64_t>(rate * (kSeconds + 2))});
                ASSERT_TRUE(rig.ok);
                Recorder rec;
                Controller::Config c;
                auto controller = std::make_shared<Controller>(rig.mixer, c);
                controller->addObserver(&rec);
                auto q = std::make_shared<vtest::ListPlayQueue>(
                    std::vector<std::shared_ptr<player::PlayQueueItem>>{item}, 30, 0);
                q->load("local");
                ASSERT_TRUE(controller->transport().play(q));
                const uint64_t from = rig.device->capturedFrames();
                ASSERT_TRUE(vtest::stepUntil([&] { return rec.has("stopped"); },
                                             [&] {
                                                 if (rig.device->capturedFrames() - from >=
                                                     rate * (kSeconds + 2))
                                                     return false;
                                                 rig.pump();
                                                 return true;
                                             }));
                const Measured out = measure(rig.device->capturedSince(from), rate);
                controller.reset();
                std::printf("| %s | %u | %s | %.1f | %.2f | %.2f | %.2f | %zu |\n", m.name, rate,
                            analysed                     ? "analysis"
                            : peak == Peak::ServerSample ? "server, sample peak"
                                                         : "server, no peak",
                            a.lufs, a.peak, out.lufs, out.truePeakDb, out.clipped);
                EXPECT_EQ(out.clipped, 0u);
                if (peak == Peak::None) {
                    // Nothing known of the peak: the limiter holds the samples 1 dB under full
                    // scale, and the true peak between them is not known to it.
                    EXPECT_LE(out.samplePeakDb, -1.0 + 0.01);
                    if (!m.capped) EXPECT_NEAR(out.lufs, -14.0, 0.5) << "source " << a.lufs;
                    continue;
                }
                // A sample peak stands for the true peak within its margin: not so for clicks
                // whose true peak lies 2 dB above their samples, which only an analysis finds.
                // A resampled click rings a little over its source's true peak, and the meter's
                // 4x oversampling reads the two rates slightly apart.
                const double tolerance = rate == 44100 ? 0.05 : 0.15;
                if (analysed || !m.capped)
                    EXPECT_LE(out.truePeakDb, -1.0 + tolerance) << "source " << a.peak << " dBTP";
                if (!m.capped) {
                    EXPECT_NEAR(out.lufs, -14.0, 0.5) << "source " << a.lufs;
                } else if (analysed) {
                    EXPECT_NEAR(out.lufs, a.lufs + (-1.0f - a.peak), 0.5) << "the gain at the cap";
                }
            }
        }
    }
}

}  // namespace
