/*
 * Runs whole tracks from a loopback HTTP server through cache, decoder, effect chain and mixer
 * into a virtual device, then checks what the device captured against the PCM or tone the tracks
 * were made from. A track is opened, handed to the pipeline with play() or playAfter() and decoded
 * to its end; only then are mixer and output started, in that order. From there the test pumps the
 * device block by block, waiting for a primed mixer each time. Tracks and server are shared by the
 * suite, while cache, event loop, device and pipeline are new for each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/player/playback_pipeline.h"
#include "app/player/track_opener.h"
#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "tests/engine/audio/decode_fixtures.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/audio/pipeline_fixtures.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

using Mixer = player::MixerStream<double>;
using Track = std::shared_ptr<player::DataSourceDecoderStream>;

namespace {

// Frames per pump. The track lengths are not multiples of it: the 96123 frames of a.flac end 379
// frames into a block, so the join to the next track falls inside one.
constexpr size_t kBlock = 512;

// Two 48 kHz tracks and a 44.1 kHz one on a loopback server, and the pipeline from their
// URLs to a hand-pumped virtual device. The test thread is the device thread.
class Pipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vtest::TempDir;
        // The chain stops at the first track that fails, and SetUp() then fails each test on the
        // flag.
        ok_ = rtest::makeFlacTrack(dir_->path(), "a.flac", 2 * 48000 + 123, 48000, a_) &&
              rtest::makeFlacTrack(dir_->path(), "b.flac", 48000 + 457, 48000, b_) &&
              rtest::makeFlacTrack(dir_->path(), "c.flac", 2 * 44100 + 55, 44100, c_);
        vtest::Standin::Options options;
        options.modules = {rtest::writeFilesModule(dir_->path())};
        server_ = new vtest::Standin(options);
    }
    static void TearDownTestSuite() {
        // The server serves files out of the folder, so it goes first.
        delete server_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_TRUE(ok_) << "the flac tool could not make the tracks";
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
        cache_ = std::make_shared<network::CacheManager>(
            network::CacheConfig{cacheDir_.path().string(), 0});
        multi_ = std::make_unique<player::CurlUvMulti>(loop_);
        loopThread_ = std::make_unique<vtest::LoopThread>(loop_);
        openPipeline(pipeline_, "virtual:d");
    }
    void TearDown() override {
        // The pipeline stops while the event list it feeds still exists: pipeline_ is declared
        // before events_ and is therefore destroyed after it. The transfers then go before the
        // loop's thread, and loop_ itself, on which both were built, goes last with the fixture.
        pipeline_.stop();
        multi_.reset();
        loopThread_.reset();
    }

    // A void function because ASSERT_TRUE needs one; a failure leaves only this helper, and its
    // caller runs on.
    void openPipeline(vorlind::PlaybackPipeline& pipeline, const std::string& uid) {
        vorlind::PlaybackPipeline::Config c;
        c.layer = rig_.layer;
        c.deviceUid = uid;
        ASSERT_TRUE(pipeline.open(c)) << pipeline.lastError();
        // Events may come from outside the test thread, so the list is locked here and in
        // events(). The raw pointer only identifies a stream and does not keep it alive, so it
        // must not be followed.
        pipeline.mixer().setEventCallback([this](const Mixer::Event& e) {
            std::lock_guard<std::mutex> lock(eventsMutex_);
            events_.push_back({e.type, e.stream.get()});
        });
    }
    // The track's URL through a streaming cache source and a decoder stream with its chain.
    Track open(const rtest::Track& t,
               std::shared_ptr<player::StreamingCacheSource>* source = nullptr) {
        vorlind::TrackOpener::Config c;
        c.curlMulti = multi_.get();
        c.cache = cache_;
        c.cacheDirectory = cacheDir_.path().string();
        c.decoderBufferKb = 4096;  // the whole track fits
        vorlind::TrackOpener opener(c);
        std::string error;
        auto track = opener.open(server_->url("/files/" + t.name), error);
        // EXPECT rather than ASSERT, since a value is returned; the callers check for null
        // themselves.
        EXPECT_NE(track, nullptr) << error;
        // The opener lives only for this call, so its source is fetched now for a caller that
        // wants to watch the caching.
        if (source) *source = opener.lastStreamingSource();
        return track;
    }
    static size_t requestsForFiles() {
        size_t n = 0;
        // rfind() at position 0 is a starts-with test, so requests for other paths are left out.
        for (const auto& e : server_->requestLog())
            if (e.value("path", std::string()).rfind("/files/", 0) == 0) ++n;
        return n;
    }

    // Runs the device once the tracks are wholly decoded and the mixer primed, so that what
    // the device hears depends on the pipeline alone and not on the network's timing.
    void startOnceDecoded(std::vector<Track> tracks) {
        startOnceDecoded(pipeline_, std::move(tracks));
    }
    // The order matters: tracks decoded, mixer started, mixer primed, output started. With the
    // output started earlier, the device could ask for audio that is not ready yet.
    static void startOnceDecoded(vorlind::PlaybackPipeline& pipeline, std::vector<Track> tracks) {
        ASSERT_TRUE(vtest::eventually([&] {
            return std::all_of(tracks.begin(), tracks.end(),
                               [](const auto& t) { return t->isEnded(); });
        })) << "the tracks were not decoded in time";
        ASSERT_TRUE(pipeline.startMixer());
        ASSERT_TRUE(vtest::eventually([&] { return pipeline.mixerPrimed(); }));
        ASSERT_TRUE(pipeline.startOutput()) << pipeline.lastError();
    }
    void pump(uint64_t frames) { pump(pipeline_, *device_, frames); }
    static void pump(vorlind::PlaybackPipeline& pipeline, platform::audio::VirtualDevice& device,
                     uint64_t frames) {
        // Rounds up to whole blocks: 48000 frames become 94 pumps, or 48128 frames.
        for (uint64_t done = 0; done < frames; done += kBlock) {
            // Without this wait the device could outrun the mixer and capture gaps that are not in
            // the track.
            if (!vtest::eventually([&] { return pipeline.mixerPrimed(); })) {
                ADD_FAILURE() << "the mixer never primed before the device asked";
                return;
            }
            device.pump(kBlock);
        }
    }
    std::vector<std::pair<uint32_t, const void*>> events() {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        return events_;
    }

    static vtest::TempDir* dir_;
    static vtest::Standin* server_;
    static bool ok_;
    static rtest::Track a_, b_, c_;

    vtest::TempDir cacheDir_;
    std::shared_ptr<network::CacheManager> cache_;
    player::EventLoop loop_;
    std::unique_ptr<player::CurlUvMulti> multi_;
    std::unique_ptr<vtest::LoopThread> loopThread_;
    vtest::VirtualRig rig_;
    // Its initialiser uses rig_, so rig_ must stay declared above it.
    std::shared_ptr<platform::audio::VirtualDevice> device_ = rig_.add("d");
    vorlind::PlaybackPipeline pipeline_;
    std::mutex eventsMutex_;
    std::vector<std::pair<uint32_t, const void*>> events_;
};

vtest::TempDir* Pipeline::dir_ = nullptr;
vtest::Standin* Pipeline::server_ = nullptr;
bool Pipeline::ok_ = false;
rtest::Track Pipeline::a_, Pipeline::b_, Pipeline::c_;

TEST_F(Pipeline, GaplessPairOverAThrottledDroppingServerIsSampleExact) {
    ASSERT_GT(server_->addFault({{"match", "/files/"}, {"throttle", 400000}}), 0);
    const int64_t dropAt = 60000;
    // Breaks off one transfer of a.flac after 60000 bytes; a later request for it meets only the
    // throttle.
    ASSERT_GT(server_->addFault({{"match", "/files/a.flac"}, {"drop_at", dropAt}, {"times", 1}}),
              0);

    std::shared_ptr<player::StreamingCacheSource> sourceA, sourceB;
    auto a = open(a_, &sourceA);
    auto b = open(b_, &sourceB);
    ASSERT_TRUE(a && b);
    // 64 bits because the mixer here works in doubles.
    ASSERT_EQ(a->getFormat(), (player::AudioFormat{48000, 2, 64}));
    ASSERT_EQ(pipeline_.outputFrames(*a), a_.frames);
    ASSERT_TRUE(pipeline_.play(a));
    ASSERT_TRUE(pipeline_.playAfter(b, a));
    startOnceDecoded({a, b});

    // Halfway through A: what is heard lags what the device took by the queue's depth.
    pump(48000);
    platform::AudioOutputBackend::QueueDepth depth;
    auto heard = pipeline_.mixer().getHeardMediaPosition(
        std::static_pointer_cast<player::Stream>(a), &depth);
    ASSERT_EQ(heard.status, 0u);
    EXPECT_NE(depth.source, 0u);
    // A began at captured frame 0 and runs at the device's rate, so the heard frame is the number
    // taken less the number still queued.
    EXPECT_EQ(heard.mediaFrame, device_->capturedFrames() - depth.frames);

    const size_t total = a_.frames + b_.frames;
    // A and B make 96123 + 48457 = 144580 frames; the 4096 on top leave a tail of which 1024
    // frames are checked for silence.
    pump(total + 4096 - 48000);
    auto captured = device_->captured();
    ASSERT_GE(captured.size(), (total + 1024) * 2);
    // Exact equality can be asked for because a 16-bit value over 32768 fits a float without
    // rounding, and equal rates mean nothing is resampled.
    for (size_t f = 0; f < a_.frames; ++f)
        for (unsigned c = 0; c < 2; ++c)
            ASSERT_EQ(captured[f * 2 + c], a_.sample(f, c)) << "A frame " << f;
    for (size_t f = 0; f < b_.frames; ++f)
        for (unsigned c = 0; c < 2; ++c)
            ASSERT_EQ(captured[(a_.frames + f) * 2 + c], b_.sample(f, c)) << "B frame " << f;
    for (size_t i = total * 2; i < (total + 1024) * 2; ++i)
        ASSERT_EQ(captured[i], 0.0f) << "after B, " << i;

    using E = Mixer::Event;
    // Both tracks stay held until the events are compared, so neither address can be reused by
    // another stream.
    const void* pa = a.get();
    const void* pb = b.get();
    ASSERT_TRUE(vtest::eventually([&] { return events().size() >= 5; }));
    // B is scheduled and started before A is removed and finished. Anything after the fifth event
    // is cut off below.
    std::vector<std::pair<uint32_t, const void*>> expected = {{E::InputStarted, pa},
                                                              {E::ScheduledInputStarted, pb},
                                                              {E::InputStarted, pb},
                                                              {E::InputRemoved, pa},
                                                              {E::InputFinished, pa}};
    auto got = events();
    got.resize(std::min<size_t>(got.size(), 5));
    EXPECT_EQ(got, expected);

    // The dropped transfer was taken up again where its data ended.
    nlohmann::json log = server_->requestLog();
    std::vector<nlohmann::json> forA;
    for (const auto& e : log)
        if (e["path"] == "/files/a.flac") forA.push_back(e);
    ASSERT_GE(forA.size(), 2u) << log.dump();
    EXPECT_TRUE(forA[0]["dropped"].get<bool>());
    EXPECT_EQ(forA[0]["bytes_sent"].get<int64_t>(), dropAt);
    bool resumed = false;
    // The offset must lie from 1 to 60000: 0 would be a fresh download, and more would leave a
    // hole in the data. stoll() stops at the dash behind the number.
    for (size_t i = 1; i < forA.size(); ++i) {
        const std::string range = vtest::Standin::header(forA[i], "Range");
        if (range.rfind("bytes=", 0) == 0 && std::stoll(range.substr(6)) > 0 &&
            std::stoll(range.substr(6)) <= dropAt)
            resumed = true;
    }
    EXPECT_TRUE(resumed) << log.dump();

    // The path names every stage from the codec to the device.
    auto path = pipeline_.signalPath(*a);
    std::vector<std::string> labels;
    for (const auto& s : path.stages) labels.push_back(s.label);
    ASSERT_GE(path.stages.size(), 4u) << ::testing::PrintToString(labels);
    EXPECT_EQ(path.stages.front().label, "FLAC");
    EXPECT_TRUE(path.stages.front().lossless);
    EXPECT_EQ(path.stages.front().outputSampleRate, 48000u);
    // The file's own depth, although the chain and mixer run at 64 bits.
    EXPECT_EQ(path.stages.front().outputBits, 16u);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Format Conversion"), labels.end());
    EXPECT_EQ(path.stages[path.stages.size() - 2].label, "Mixer");
    EXPECT_EQ(path.stages.back().type, player::kStageOutput);
    EXPECT_NE(path.stages.back().detail.find("Virtual d"), std::string::npos)
        << path.stages.back().detail;
    EXPECT_EQ(path.stages.back().outputSampleRate, 48000u);

    // Played again on a fresh pipeline: the disk cache serves both tracks, no request goes
    // out, and the device hears the very same samples.
    ASSERT_TRUE(vtest::eventually(
        [&] { return sourceA->getStats().fullyCached && sourceB->getStats().fullyCached; }));
    // Counted once both tracks are wholly in the cache, when the first run has nothing left to
    // fetch.
    const size_t requestsBefore = requestsForFiles();
    pipeline_.stop();
    // Lets go of the test's handles on the first run before the same URLs are opened again.
    a.reset();
    b.reset();
    sourceA.reset();
    sourceB.reset();
    // A device of its own gives the replay an empty capture, so both recordings start at their
    // first frame.
    auto second = rig_.add("e");
    vorlind::PlaybackPipeline replay;
    openPipeline(replay, "virtual:e");
    auto a2 = open(a_);
    auto b2 = open(b_);
    ASSERT_TRUE(a2 && b2);
    ASSERT_TRUE(replay.play(a2));
    ASSERT_TRUE(replay.playAfter(b2, a2));
    startOnceDecoded(replay, {a2, b2});
    pump(replay, *second, total + 4096);
    auto again = second->captured();
    ASSERT_GE(again.size(), (total + 1024) * 2);
    // Either recording may run on past this point; the audio and 1024 frames of silence are
    // compared.
    EXPECT_TRUE(std::equal(again.begin(),
                           again.begin() + static_cast<std::ptrdiff_t>((total + 1024) * 2),
                           captured.begin()));
    EXPECT_EQ(requestsForFiles(), requestsBefore) << server_->requestLog().dump();
    replay.stop();
}

TEST_F(Pipeline, SeekTo1500MsStartsAtFrame72000) {
    auto a = open(a_);
    ASSERT_TRUE(a);
    std::mutex m;
    bool sought = false;
    // The callback may run on another thread, so the flag is written and read under the lock.
    a->setOnSeekComplete([&](uint64_t, uint64_t) {
        std::lock_guard<std::mutex> lock(m);
        sought = true;
    });
    ASSERT_TRUE(pipeline_.play(a));
    // 1500 ms at 48 frames each is frame 72000. The seek is awaited before the output starts, so
    // nothing from the track's beginning is captured ahead of it.
    a->seekAsync(1500, 1);
    ASSERT_TRUE(vtest::eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return sought;
    }));
    startOnceDecoded({a});
    // 96123 - 72000 leaves 24123 frames to hear.
    const size_t rest = a_.frames - 72000;
    pump(rest + 1024);
    auto captured = device_->captured();
    ASSERT_GE(captured.size(), rest * 2);
    for (size_t f = 0; f < rest; ++f)
        for (unsigned c = 0; c < 2; ++c)
            ASSERT_EQ(captured[f * 2 + c], a_.sample(72000 + f, c)) << "frame " << f;
}

TEST_F(Pipeline, A44100HzTrackResampledTo48kHzKeepsItsLengthAndTone) {
    auto c = open(c_);
    ASSERT_TRUE(c);
    // The rate of the file itself, before the chain resamples it.
    ASSERT_EQ(c->decoderFormat().sampleRate, 44100u);
    ASSERT_TRUE(pipeline_.play(c));
    startOnceDecoded({c});
    const uint64_t expected = pipeline_.outputFrames(*c);
    // Adding half the divisor rounds to nearest: 88255 frames become 96059.86, so 96060.
    EXPECT_EQ(expected, (c_.frames * 48000 + 22050) / 44100);
    pump(expected + 4096);
    auto captured = device_->captured();
    // Walks back over frames whose two channels are both exactly 0 to find where the audio ends.
    // The 4096 extra frames pumped above supply that silence, and the check below allows 64 frames
    // either way.
    size_t last = captured.size() / 2;
    while (last > 0 && captured[(last - 1) * 2] == 0.0f && captured[(last - 1) * 2 + 1] == 0.0f)
        --last;
    EXPECT_NEAR(static_cast<double>(last), static_cast<double>(expected), 64.0);
    for (int ch = 0; ch < 2; ++ch) {
        // The tone is fitted rather than compared sample by sample because resampling changes the
        // samples. The fit begins 4800 frames in, 100 ms at 48 kHz, and the residual limit leaves
        // room for the little noise the tracks carry.
        dtest::ToneFit fit =
            dtest::fitTone(captured.data(), 2, ch, 4800, expected - 4800, dtest::toneHz(ch), 48000);
        EXPECT_NEAR(fit.amplitude, dtest::kToneAmplitude, 0.005) << ch;
        EXPECT_LT(fit.residualDb, -30.0) << ch;
    }
    auto path = pipeline_.signalPath(*c);
    // Found by type rather than by position, so other stages may come before or after it.
    auto resampler = std::find_if(path.stages.begin(), path.stages.end(),
                                  [](const auto& s) { return s.type == player::kStageResampler; });
    ASSERT_NE(resampler, path.stages.end());
    EXPECT_EQ(resampler->label, "soxr");
    EXPECT_EQ(resampler->inputSampleRate, 44100u);
    EXPECT_EQ(resampler->outputSampleRate, 48000u);
}

}  // namespace
