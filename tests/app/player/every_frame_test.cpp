// The built command-line player playing every format into the virtual device, its capture
// written to a file: what a user's device gets of a track, frame by frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/support/program_run.h"
#include "tests/engine/audio/capture_match.h"
#include "tests/engine/audio/decode_fixtures.h"
#include "tests/engine/audio/pipeline_fixtures.h"
#include "tests/support/temp_dir.h"

using vtest::ProgramRun;
using namespace std::chrono_literals;

// Every format the player plays, at 44.1 and 48 kHz, played by the program into the 48 kHz
// virtual device as a user runs it, the device's capture written to a file: the capture
// holds every frame of the track (a resampled one: every frame the resampler makes of it),
// in order, none missing at the end, nothing inserted, before the program says it played
// the track to the end. A file that knows its exact length is that long.
TEST(PlayerProgram, TheDeviceGetsEveryFrameOfEveryFormat) {
    vtest::TempDir dir;
    struct Case {
        const char* name;
        const char* ext;
        const char* encode;  // ffmpeg's arguments ("" to play the WAV file itself)
        bool exactLength;    // the file carries its exact length in frames
    };
    const Case cases[] = {
        {"wav", "wav", "", true},
        {"flac 16-bit", "flac", "-c:a flac", true},
        {"flac 24-bit", "flac", "-c:a flac -sample_fmt s32 -af volume=0.7", true},
        {"alac 24-bit", "m4a", "-c:a alac -sample_fmt s32p -af volume=0.7", true},
        {"wavpack", "wv", "-c:a wavpack", true},
        {"mp3 with a LAME header", "mp3", "-c:a libmp3lame -b:a 192k", true},
        {"mp3 without a LAME header", "mp3", "-c:a libmp3lame -b:a 192k -write_xing 0", false},
        {"aac in m4a", "m4a", "-c:a aac -b:a 192k -movie_timescale %u", true},
        {"opus", "opus", "-c:a libopus -b:a 160k", false},
    };
    struct Run {
        std::string what, file;
        uint32_t rate;
        size_t frames;
        bool exact;
        std::unique_ptr<vtest::TempDir> home;
        std::unique_ptr<ProgramRun> run;
    };
    std::vector<Run> runs;
    const std::string d = dir.path().string();
    for (const uint32_t rate : {44100u, 48000u}) {
        // Not a multiple of any codec's block: an end cut short or padded shows.
        const size_t frames = rate / 2 + 1237;
        const std::string wav = d + "/every" + std::to_string(rate) + ".wav";
        ASSERT_TRUE(dtest::writeWav(wav, dtest::makePcm(frames, 2, rate), 2, rate));
        for (const auto& c : cases) {
            Run r{std::string(c.name) + " at " + std::to_string(rate) + " Hz",
                  wav,
                  rate,
                  frames,
                  c.exactLength && !(std::string(c.ext) == "opus" && rate != 48000),
                  nullptr,
                  nullptr};
            if (*c.encode) {
                char args[160];
                std::snprintf(args, sizeof args, c.encode, rate);
                r.file = d + "/every" + std::to_string(rate) + "-" + std::to_string(runs.size()) +
                         "." + c.ext;
                ASSERT_TRUE(dtest::ffmpegConvert(wav, args, r.file)) << r.what;
            }
            runs.push_back(std::move(r));
        }
    }
    // All at once: each plays in real time on a device of its own.
    for (auto& r : runs) {
        r.home = std::make_unique<vtest::TempDir>();
        r.run = std::make_unique<ProgramRun>(
            r.home->path().string(),
            std::vector<std::string>{r.file, "--device", "virtual:default"}, true,
            VORLIND_PLAY_BINARY,
            std::vector<std::string>{"VORLIND_VIRTUAL_OUTPUT_WAV=" + r.home->path().string() +
                                     "/heard.wav"});
        ASSERT_TRUE(r.run->started());
    }
    for (auto& r : runs) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(r.run->waitExit(120s));
        EXPECT_EQ(r.run->exitCode(), 0) << r.run->err();
        EXPECT_NE(r.run->out().find(" to the end"), std::string::npos) << r.run->out();
        const auto expected = rtest::decodeThroughChain(r.file, 48000);
        ASSERT_FALSE(expected.empty());
        if (r.exact) {
            const uint64_t length = (uint64_t{r.frames} * 48000 * 2 + r.rate) / (2 * r.rate);
            EXPECT_EQ(expected.size() / 2, length) << "the track's own length";
        }
        unsigned channels = 0;
        const auto heard = rtest::readFloatWav(r.home->path().string() + "/heard.wav", channels);
        ASSERT_EQ(channels, 2u);
        EXPECT_TRUE(rtest::holdsExactly(heard, expected, rtest::findStart(heard, expected)));
        const std::string log = r.run->log();
        EXPECT_EQ(log.find("underrun"), std::string::npos) << log;
        EXPECT_EQ(log.find("underflow"), std::string::npos) << log;
    }
}
