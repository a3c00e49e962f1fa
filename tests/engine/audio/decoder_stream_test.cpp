#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/decode/decoder_stream_rules.h"
#include "engine/audio/decode/ffmpeg_decoder.h"
#include "engine/audio/dsp/soxr_resampler.h"
#include "engine/audio/source/file_source.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

using player::AudioFormat;
using player::DataSourceDecoderStream;
using player::StreamUrlKind;
using namespace std::chrono_literals;

namespace {

std::string makeFlac(const vtest::TempDir& dir, const std::string& name, int channels,
                     double seconds, int rate = 48000) {
    const std::string path = dir.file(name);
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"sine=frequency=440:sample_rate=" +
        std::to_string(rate) + ":duration=" + std::to_string(seconds) + "\" -ac " +
        std::to_string(channels) + " -c:a flac \"" + path + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return path;
}

DataSourceDecoderStream::Config decoderRingOf(uint64_t bytes) {
    DataSourceDecoderStream::Config c;
    c.buffered.capacityBytes = bytes;
    return c;
}

// Reads until the stream finishes or `limit` passes; returns the frames read.
uint64_t drain(DataSourceDecoderStream& s, std::chrono::milliseconds limit = 10s) {
    const size_t frameBytes = s.getFormat().bytesPerFrame();
    std::vector<uint8_t> buf(4096 * frameBytes);
    uint64_t frames = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!s.isFinished() && std::chrono::steady_clock::now() < deadline) {
        size_t n = s.readFrames(buf.data(), 4096);
        frames += n;
        if (n == 0) std::this_thread::sleep_for(1ms);
    }
    return frames;
}

}  // namespace

TEST(DecoderStream, OpensOnceRefusesAfterAbortAndNamesItself) {
    vtest::TempDir dir;
    const auto path = makeFlac(dir, "a.flac", 2, 1.0);
    auto s = DataSourceDecoderStream::createFromFileLazy(path, decoderRingOf(1 << 20));
    EXPECT_FALSE(s->isOpened());
    ASSERT_TRUE(s->open());
    ASSERT_TRUE(s->open()) << "idempotent";
    EXPECT_EQ(s->getDurationMs(), 1000u);
    EXPECT_EQ(s->getFormat(), (AudioFormat{48000, 2, 32}));
    EXPECT_EQ(s->name(), "a.flac");

    auto aborted = DataSourceDecoderStream::createFromFileLazy(path, decoderRingOf(1 << 20));
    aborted->abort();
    EXPECT_FALSE(aborted->open());
    EXPECT_EQ(DataSourceDecoderStream::createFromFile("plain", decoderRingOf(1 << 20))->name(),
              "plain");
    EXPECT_EQ(DataSourceDecoderStream::createFromFile("/dir/", decoderRingOf(1 << 20))->name(), "");
    EXPECT_FALSE(
        DataSourceDecoderStream::createFromFile(dir.file("missing.flac"), decoderRingOf(1 << 20))
            ->open());
    DataSourceDecoderStream streamed(nullptr, decoderRingOf(1 << 20));
    EXPECT_EQ(streamed.name(), "DataSourceStream");
    bool ready = false;
    streamed.onSourceReady([&] { ready = true; });
    EXPECT_TRUE(ready) << "no source: told at once";
}

TEST(DecoderStream, PlaysEveryFrameThroughTheChainAndSeeksAtTheEndFinish) {
    vtest::TempDir dir;
    auto s = DataSourceDecoderStream::createFromFile(makeFlac(dir, "b.flac", 2, 0.5),
                                                     decoderRingOf(1 << 20));
    ASSERT_TRUE(s->open());
    player::buildEffectChain(s, AudioFormat{48000, 2, 64}, 2, 1);
    EXPECT_EQ(s->getFormat(), (AudioFormat{48000, 2, 64}));
    EXPECT_EQ(s->getDurationSamples(), 24000u) << "from milliseconds at the output rate";
    ASSERT_TRUE(s->start());
    EXPECT_EQ(drain(*s), 24000u);
    EXPECT_EQ(s->getPositionMs(), 500u);

    auto t = DataSourceDecoderStream::createFromFile(makeFlac(dir, "c.flac", 2, 0.5),
                                                     decoderRingOf(1 << 20));
    ASSERT_TRUE(t->open());
    ASSERT_TRUE(t->start());
    EXPECT_TRUE(t->seek(500, 0, 0)) << "at the end: finishes instead";
    drain(*t);
    EXPECT_TRUE(t->isFinished());

    // Asked of the fill thread, far past the end of a track the decoder has not reached the
    // end of, with or without a fade: the same, and nothing more is heard.
    const std::string longer = makeFlac(dir, "d.flac", 2, 5.0);
    for (uint32_t fade : {0u, 75u}) {
        SCOPED_TRACE(fade);
        auto u = DataSourceDecoderStream::createFromFile(longer, decoderRingOf(1 << 18));
        ASSERT_TRUE(u->open());
        ASSERT_TRUE(u->start());
        ASSERT_TRUE(vtest::eventually([&] { return u->isPrimed(); }));
        u->seekAsyncWithFade(20000, fade, 1);
        ASSERT_TRUE(vtest::eventually([&] { return !u->hasPendingSeek(); }));
        EXPECT_LE(drain(*u), 48000u * fade / 1000) << "at most the fade of the old audio";
        EXPECT_TRUE(u->isFinished());
    }
}

// While nothing reads the stream (the device paused or not pumped) the fill thread waits
// for ring space in the middle of a resampled block. The controller asks for the track's
// exact length then (to place the next one) and the signal path for the chain's stages:
// neither answer may wait for the device.
TEST(DecoderStream, ItsLengthAndStagesAreToldWhileTheFillThreadWaitsForRoom) {
    vtest::TempDir dir;
    auto s = DataSourceDecoderStream::createFromFile(makeFlac(dir, "r.flac", 2, 2.0, 44100),
                                                     decoderRingOf(16 * 1024));
    ASSERT_TRUE(s->open());
    player::buildEffectChain(s, AudioFormat{48000, 2, 64}, 2, 1);
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(vtest::eventually([&] { return s->isFillWaiting(); }));
    auto length = std::async(std::launch::async, [&] { return s->getDurationSamples(); });
    EXPECT_EQ(length.wait_for(10s), std::future_status::ready)
        << "the length waited for the device to read";
    auto stages = std::async(std::launch::async, [&] {
        std::vector<player::AudioStage> out;
        s->appendProcessorStages(out);
        return out.size();
    });
    EXPECT_EQ(stages.wait_for(10s), std::future_status::ready)
        << "the stages waited for the device to read";
    // Draining lets a waiting answer go, so that the test ends either way; the block the
    // wait held back still reaches the ring whole, so every frame is played.
    EXPECT_EQ(drain(*s), 96000u) << "2 s at the output rate";
    EXPECT_EQ(length.get(), 96000u) << "2 s at the output rate";
    EXPECT_GT(stages.get(), 0u) << "the resampler's stage";
}

// A seek in a resampled stream starts the converter on the next point of its grid: the
// first frame played carries the exact position the chain's numbering gives it, and the
// stream ends on the length it was scheduled by, whether it began its own run or continues
// another track's.
TEST(DecoderStream, ASeekInAResampledStreamKeepsTheExactCount) {
    vtest::TempDir dir;
    const auto path = makeFlac(dir, "s.flac", 2, 2.0, 44100);
    for (bool continues : {false, true}) {
        SCOPED_TRACE(continues ? "continuing a run" : "its own run");
        auto s = DataSourceDecoderStream::createFromFile(path, decoderRingOf(1 << 20));
        ASSERT_TRUE(s->open());
        const uint64_t phase = 37;
        player::buildEffectChain(s, AudioFormat{48000, 2, 64}, 0, 1, continues ? &phase : nullptr);
        EXPECT_EQ(s->chainLeadFrames() > 0, continues);
        const uint64_t length = s->getDurationSamples();
        ASSERT_GT(length, 0u);
        ASSERT_TRUE(s->start());
        ASSERT_TRUE(s->seek(1234, 0, 1));
        std::vector<double> buf(4096 * 2);
        player::ConsumedSpan spans[8];
        uint64_t first = ~uint64_t{0}, next = 0, frames = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!s->isFinished() && std::chrono::steady_clock::now() < deadline) {
            auto r =
                s->readFramesPositioned(reinterpret_cast<uint8_t*>(buf.data()), 4096, spans, 8);
            if (r.frames == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            ASSERT_EQ(r.status, player::kPositionsValid);
            for (uint64_t k = 0; k < r.spanCount; ++k) {
                if (first == ~uint64_t{0}) first = spans[k].mediaFrame;
                ASSERT_TRUE(frames == 0 || spans[k].mediaFrame == next) << "no gap, no repeat";
                next = spans[k].mediaFrame + spans[k].frames;
                frames += spans[k].frames;
            }
        }
        ASSERT_TRUE(s->isFinished());
        // The next grid point after 1.234 s of 44.1 kHz (147 frames a step), with the phase.
        const uint64_t at = 1234 * 44100 / 1000;
        EXPECT_GE(first, at * 48000 / 44100);
        EXPECT_LE(first, (at + 147) * 48000 / 44100 + 1);
        EXPECT_EQ(next, length) << "the last frame lands on the scheduled length";
        EXPECT_EQ(frames, length - first);
        s->stop();
    }
}

// A seek far into a track lands on the target's own frame in every codec, at the track's
// rate and through the resampler: the first frame after it is the one a play from the
// start gives there (the same media frame, the same sample), with no ramp and no warm-up.
TEST(DecoderStream, ASeekStartsOnTheTargetsFrameInEveryCodecAndAtEveryRate) {
    struct Case {
        const char* name;
        const char* file;
        const char* args;
        uint32_t rate;    // the decoder's
        float tolerance;  // Opus converges, the others are rebuilt exactly
    };
    const Case cases[] = {
        {"flac", "s.flac", "-c:a flac", 44100, 0.0f},
        {"mp3", "s.mp3", "-c:a libmp3lame -b:a 192k", 44100, 0.0f},
        {"aac", "s.m4a", "-c:a aac -aac_pns 0 -b:a 192k", 44100, 0.0f},
        {"vorbis", "s.ogg", "-c:a libvorbis -q:a 6", 44100, 0.0f},
        {"opus", "s.opus", "-c:a libopus -b:a 160k", 48000, 1e-3f},
    };
    vtest::TempDir dir;
    std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=exprs='0.3*sin(2*PI*997*t)+0.25*"
        "sin(2*PI*(50*t+900*t*t))|0.35*sin(2*PI*6007*t)+0.1*sin(2*PI*(300*t+400*t*t))':"
        "s=44100:d=14\"";
    for (const Case& c : cases) cmd += std::string(" ") + c.args + " \"" + dir.file(c.file) + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Reads the stream to its end: the samples, and the media frame of the first.
    auto readAll = [](DataSourceDecoderStream& s, uint64_t& first) {
        std::vector<double> out, buf(4096 * 2);
        player::ConsumedSpan spans[8];
        first = ~uint64_t{0};
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!s.isFinished() && std::chrono::steady_clock::now() < deadline) {
            auto r = s.readFramesPositioned(reinterpret_cast<uint8_t*>(buf.data()), 4096, spans, 8);
            if (r.frames == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (first == ~uint64_t{0} && r.spanCount > 0) first = spans[0].mediaFrame;
            out.insert(out.end(), buf.begin(),
                       buf.begin() + static_cast<std::ptrdiff_t>(r.frames * 2));
        }
        return out;
    };
    for (const Case& c : cases) {
        for (uint32_t outRate : {c.rate, c.rate == 48000 ? 44100u : 48000u}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(outRate) + " Hz");
            const std::string path = dir.file(c.file);
            auto whole = DataSourceDecoderStream::createFromFile(path, decoderRingOf(1 << 20));
            ASSERT_TRUE(whole->open());
            player::buildEffectChain(whole, AudioFormat{outRate, 2, 64}, 0, 1);
            ASSERT_TRUE(whole->start());
            uint64_t zero = 0;
            const std::vector<double> ref = readAll(*whole, zero);
            whole->stop();
            ASSERT_EQ(zero, 0u);

            auto s = DataSourceDecoderStream::createFromFile(path, decoderRingOf(1 << 20));
            ASSERT_TRUE(s->open());
            player::buildEffectChain(s, AudioFormat{outRate, 2, 64}, 0, 1);
            ASSERT_TRUE(s->start());
            ASSERT_TRUE(s->seek(12345, 0, 1));
            uint64_t first = 0;
            const std::vector<double> got = readAll(*s, first);
            s->stop();
            const uint64_t target = uint64_t{12345} * c.rate / 1000;
            EXPECT_EQ(first, player::SoxrResampler::framesFor(c.rate, outRate, target));
            ASSERT_GE(got.size(), 4096u * 2);
            ASSERT_EQ(got.size() / 2 + first, ref.size() / 2) << "the rest of the track";
            double worst = 0;
            size_t worstAt = 0;
            for (size_t i = 0; i < 4096 * 2; ++i) {
                const double e = std::fabs(got[i] - ref[first * 2 + i]);
                if (e > worst) worst = e, worstAt = i / 2;
            }
            // Where a converter starts shows in its last bits only.
            EXPECT_LE(worst, c.tolerance + 1e-7) << "worst at frame " << worstAt;
        }
    }
}

TEST(DecoderStream, LoopingRestartsAndReportsEachLoop) {
    vtest::TempDir dir;
    auto s = DataSourceDecoderStream::createFromFile(makeFlac(dir, "l.flac", 2, 0.2),
                                                     decoderRingOf(1 << 20));
    ASSERT_TRUE(s->open());
    std::atomic<int> loops{0};
    s->looping.store(true);
    s->onLoop = [&] { loops++; };
    ASSERT_TRUE(s->start());
    const size_t frameBytes = s->getFormat().bytesPerFrame();
    std::vector<uint8_t> buf(4096 * frameBytes);
    uint64_t frames = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (loops.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        size_t n = s->readFrames(buf.data(), 4096);
        frames += n;
        if (n == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(loops.load(), 2);
    EXPECT_FALSE(s->isFinished());
    s->looping.store(false);
    frames += drain(*s);
    EXPECT_EQ(frames % 9600, 0u) << "whole loops of the 0.2 s track";
}

TEST(DecoderStream, SixChannelsOnAStereoMixerAreDownmixedAndDsdFilterOnlyForDsd) {
    vtest::TempDir dir;
    auto s = DataSourceDecoderStream::createFromFile(makeFlac(dir, "six.flac", 6, 0.3, 44100),
                                                     decoderRingOf(1 << 20));
    ASSERT_TRUE(s->open());
    EXPECT_EQ(s->decoderFormat().channels, 6);
    player::buildEffectChain(s, AudioFormat{48000, 2, 64}, 2, 1);
    EXPECT_EQ(s->decoderFormat().channels, 2);
    EXPECT_EQ(s->getFormat(), (AudioFormat{48000, 2, 64}));
    std::vector<player::AudioStage> stages;
    s->appendAudioStages(stages);
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages.front().type, player::kStageSource);
    for (const auto& st : stages)
        EXPECT_NE(st.processing.kind, player::kProcessingDsdLowPass) << "not a DSD file";
    ASSERT_TRUE(s->start());
    // 0.3 s at 48 kHz; the resampler's held-back tail is the buffered stream's to deliver.
    const uint64_t frames = drain(*s);
    EXPECT_GE(frames, 13400u);
    EXPECT_LE(frames, 14464u);

    s->levelingGainDb.store(-3.0f);
    stages.clear();
    s->appendAudioStages(stages);
    EXPECT_EQ(stages.back().processing.name, "Volume Leveling");
    s->levelingGainDb.store(0.04f);
    stages.clear();
    s->appendAudioStages(stages);
    EXPECT_NE(stages.back().processing.name, "Volume Leveling");
}

TEST(DecoderStreamRules, RingReadAheadAndUrlRules) {
    EXPECT_EQ(player::decoderRingBytes(256, AudioFormat{48000, 2, 64}), 768000u);
    EXPECT_EQ(player::decoderRingBytes(1024, AudioFormat{44100, 2, 64}), 1048576u);

    struct Url {
        const char* url;
        bool local;
        StreamUrlKind kind;
    };
    for (const auto& c : {Url{"https://h/x.flac", false, StreamUrlKind::Http},
                          Url{"http://h/x.flac", true, StreamUrlKind::Http},
                          Url{"/music/x.flac", true, StreamUrlKind::LocalFile},
                          Url{"file:///music/x.flac", true, StreamUrlKind::LocalFile},
                          Url{"/music/x.flac", false, StreamUrlKind::Refused},
                          Url{"x/http://h/y", true, StreamUrlKind::Refused},
                          Url{"ftp://h/x.flac", true, StreamUrlKind::Refused},
                          Url{"library/parts/1", true, StreamUrlKind::Refused},
                          Url{"HTTP://h/x", false, StreamUrlKind::Refused}}) {
        EXPECT_EQ(player::classifyStreamUrl(c.url, c.local), c.kind) << c.url;
    }
    EXPECT_EQ(player::localPathOf("file:///a/b"), "/a/b");
    EXPECT_STREQ(player::channelCountName(6), "5.1");
    EXPECT_STREQ(player::channelCountName(3), "Custom");
}

namespace {

// A file whose reads fail once the test says so, the way a source that gave up does.
class FailingFileSource : public player::FileSource {
public:
    using FileSource::FileSource;
    std::atomic<bool> failing{false};
    int64_t read(uint8_t* buffer, size_t length) override {
        if (failing.load()) return -1;
        return FileSource::read(buffer, length);
    }
};

}  // namespace

// Input that fails right after a seek ends the track with one line saying where and why,
// instead of a fill thread that retries in silence for good; a later seek that reads again
// plays on.
TEST(DecoderStream, AReadFailureAfterASeekEndsTheTrackAsAFailure) {
    vtest::TempDir dir;
    const auto path = makeFlac(dir, "f.flac", 2, 4.0);
    auto source = std::make_shared<FailingFileSource>(path);
    ASSERT_TRUE(source->open(path));

    // The decoder itself: nothing more comes, and it says so rather than "not yet".
    {
        player::FFmpegDecoder d;
        ASSERT_TRUE(d.openFromDataSource(source, ""));
        std::vector<float> buf(4096 * 2);
        ASSERT_GT(d.decode(buf.data(), 4096), 0u);
        source->failing = true;
        (void)d.seek(48000 * 5 / 2);
        EXPECT_EQ(d.decode(buf.data(), 4096), 0u);
        EXPECT_TRUE(d.hasFailed());
        EXPECT_FALSE(d.isEof());
        EXPECT_NE(std::string(d.getLastError()).find("Reading the input failed"), std::string::npos)
            << d.getLastError();
        source->failing = false;
        ASSERT_TRUE(d.seek(48000));
        EXPECT_FALSE(d.hasFailed());
        EXPECT_EQ(d.decode(buf.data(), 4096), 4096u) << "a seek that reads again plays on";
    }

    vtest::LogCapture log;
    auto again = std::make_shared<FailingFileSource>(path);
    ASSERT_TRUE(again->open(path));
    DataSourceDecoderStream s(again, decoderRingOf(1 << 20));
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.start());
    again->failing = true;
    ASSERT_TRUE(s.seek(2500, 0, 0));
    drain(s, 20s);
    EXPECT_TRUE(s.isFinished()) << "the fill thread gave the track up";
    EXPECT_TRUE(s.decodeFailed());
    s.stop();
    size_t lines = 0;
    for (const auto& l : log.lines()) lines += l.find("Decoding stopped at ") != std::string::npos;
    EXPECT_EQ(lines, 1u);
}

// A decoder that keeps giving nothing, neither end nor failure (here an interrupt that no
// seek or stop follows), is reported and then given up as a failure, instead of a fill
// thread that retries in silence for good; a seek afterwards plays on.
TEST(DecoderStream, ADecoderThatGivesNothingForGoodEndsTheTrackAsAFailure) {
    vtest::TempDir dir;
    const auto path = makeFlac(dir, "g.flac", 2, 4.0);
    vtest::LogCapture log;
    auto s = DataSourceDecoderStream::createFromFile(path, decoderRingOf(1 << 20));
    ASSERT_TRUE(s->open());
    s->decoder()->requestInterrupt();
    ASSERT_TRUE(s->start());
    drain(*s, 20s);
    EXPECT_TRUE(s->isFinished()) << "the fill thread gave the track up";
    EXPECT_TRUE(s->decodeFailed());
    size_t warnings = 0;
    size_t errors = 0;
    for (const auto& l : log.lines()) {
        warnings += l.find("No audio from the decoder at ") != std::string::npos;
        errors += l.find("Decoding stopped at ") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(errors, 1u);

    std::atomic<bool> sought{false};
    s->setOnSeekComplete([&](uint64_t, uint64_t) { sought.store(true); });
    s->seekAsync(1000, 1);
    ASSERT_TRUE(vtest::eventually([&] { return sought.load(); }));
    EXPECT_EQ(drain(*s, 20s), 48000u * 3) << "the seek lifts the interrupt";
    EXPECT_TRUE(s->isFinished());
    EXPECT_FALSE(s->decodeFailed());
    s->stop();
}

namespace {

// Passes audio through and holds back a tail of kTailFrames silent frames, which its flush
// writes only once the test lets it.
class HeldTailProcessor : public player::AudioProcessor {
public:
    static constexpr size_t kTailFrames = 1000;
    std::atomic<bool> flushing{false};
    std::atomic<bool> release{false};
    bool flushed = false;  // the tail is given once

    size_t process(const uint8_t* in, size_t inBytes, uint8_t* out, size_t outCapacity) override {
        const size_t n = std::min(inBytes, outCapacity);
        std::memcpy(out, in, n);
        return n;
    }
    size_t flush(uint8_t* out, size_t outCapacity) override {
        if (flushed) return 0;
        flushed = true;
        flushing.store(true);
        // The fill thread is held here until the test has looked at the stream.
        while (!release.load()) std::this_thread::sleep_for(1ms);
        const size_t n = std::min(kTailFrames * 8, outCapacity);
        std::memset(out, 0, n);
        return n;
    }
    AudioFormat getOutputFormat(const AudioFormat& in) const override { return in; }
    void appendAudioStage(std::vector<player::AudioStage>&) const override {}
};

}  // namespace

// The end of the data is marked only once the chain's tail is in the ring: until then the
// stream is neither ended nor finished, so a reader that has drained the ring waits for the
// tail instead of dropping it.
TEST(DecoderStream, TheStreamEndsOnlyAfterTheChainsTail) {
    vtest::TempDir dir;
    auto s = DataSourceDecoderStream::createFromFile(makeFlac(dir, "t.flac", 2, 0.5),
                                                     decoderRingOf(1 << 20));
    ASSERT_TRUE(s->open());
    auto held = std::make_unique<HeldTailProcessor>();
    HeldTailProcessor* tail = held.get();
    std::vector<std::unique_ptr<player::AudioProcessor>> chain;
    chain.push_back(std::move(held));
    s->setProcessors(std::move(chain));
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(vtest::eventually([&] { return tail->flushing.load(); }));
    const size_t frameBytes = s->getFormat().bytesPerFrame();
    ASSERT_EQ(frameBytes, 8u);
    std::vector<uint8_t> buf(4096 * frameBytes);
    uint64_t frames = 0;
    for (size_t n = 1; n > 0;) frames += n = s->readFrames(buf.data(), 4096);
    EXPECT_EQ(frames, 24000u) << "the decoded frames, all in the ring";
    EXPECT_FALSE(s->isEnded()) << "the tail is still to come";
    EXPECT_FALSE(s->isFinished());
    tail->release.store(true);
    frames += drain(*s);
    EXPECT_TRUE(s->isFinished());
    EXPECT_EQ(frames, 24000u + HeldTailProcessor::kTailFrames);
    s->stop();
}
