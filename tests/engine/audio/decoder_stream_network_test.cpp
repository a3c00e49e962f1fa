#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/audio/decode/decoder_stream.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/audio/pipeline_fixtures.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/support/free_port.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

// The decoder stream over a streaming source against the loopback stand-in: what a stalled
// or held download does to seeks, stops and aborts, the bit-rate-driven pre-buffer, and a
// server that refuses the connection.

namespace {

using namespace std::chrono_literals;
using player::ActiveMemoryCacheSource;
using player::BufferingState;
using player::DataSourceDecoderStream;
using player::StreamingCacheSource;

constexpr uint32_t kTrackRate = 48000;
constexpr size_t kTrackFrames = kTrackRate * 8;

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class DecoderStreamNetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vtest::TempDir;
        ok_ = rtest::makeFlacTrack(dir_->path(), "long.flac", kTrackFrames, kTrackRate, track_);
        vtest::Standin::Options options;
        options.modules = {rtest::writeFilesModule(dir_->path())};
        server_ = new vtest::Standin(options);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_TRUE(ok_) << "the flac tool could not make the track";
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
        store_ = std::make_shared<network::CacheManager>(
            network::CacheConfig{cacheDir_.path().string(), 0});
        multi_ = std::make_unique<player::CurlUvMulti>(loop_);
        thread_ = std::make_unique<vtest::LoopThread>(loop_);
    }
    void TearDown() override {
        stream_.reset();
        multi_.reset();
        thread_.reset();
    }

    // A decoder stream over a streaming source of `url`, not opened.
    std::shared_ptr<DataSourceDecoderStream> makeStream(const std::string& url,
                                                        uint64_t aheadBytes = 1 << 20,
                                                        uint64_t ringBytes = 192000) {
        StreamingCacheSource::Config c;
        c.memAheadBytes = aheadBytes;
        c.memBackBytes = 65536;
        c.disk.settings.directory = cacheDir_.path().string();
        c.cacheKey = "key-" + std::to_string(++keys_);
        c.cacheManager = store_;
        source_ = std::make_shared<StreamingCacheSource>(url, c);
        source_->setCurlMulti(multi_.get());
        DataSourceDecoderStream::Config sc;
        sc.buffered.capacityBytes = ringBytes;  // 192000: half a second of the track as float
        stream_ = std::make_shared<DataSourceDecoderStream>(source_, sc);
        return stream_;
    }
    // Reads up to `frames` frames by hand (the test is the device); returns channel 0.
    std::vector<float> readSome(size_t frames) {
        std::vector<float> buf(frames * 2), out;
        const size_t n = stream_->readFrames(reinterpret_cast<uint8_t*>(buf.data()), frames);
        for (size_t i = 0; i < n; ++i) out.push_back(buf[i * 2]);
        return out;
    }
    // Reads whatever the stream holds until its fill thread is left waiting in a read that
    // the download does not answer: the memory window holds every byte before `stallAt`
    // (read or not: a rebuffer may wait for more than the stall left it) and the reader
    // waits. A wait while the download starts looks the same otherwise.
    bool drainUntilStalled(size_t stallAt) {
        ActiveMemoryCacheSource* mem = source_->memorySource().get();
        const bool ok = waitUntil(
            [&] {
                readSome(4096);
                const int64_t reached = mem->tell();
                return stream_->bufferedBytes() == 0 && mem->rebufferTarget.load() != 0 &&
                       reached + static_cast<int64_t>(mem->bufferedBytes()) >=
                           static_cast<int64_t>(stallAt);
            },
            10s);
        if (!ok)
            ADD_FAILURE() << "ring " << stream_->bufferedBytes() << " target "
                          << mem->rebufferTarget.load() << " mem " << mem->bufferedBytes()
                          << " pos " << mem->tell();
        return ok;
    }
    static nlohmann::json requestsTo(const std::string& prefix) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : server_->requestLog())
            if (e.value("target", std::string()).rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }

    static vtest::TempDir* dir_;
    static vtest::Standin* server_;
    static rtest::Track track_;
    static bool ok_;

    vtest::TempDir cacheDir_;
    std::shared_ptr<network::CacheManager> store_;
    player::EventLoop loop_;
    std::unique_ptr<player::CurlUvMulti> multi_;
    std::unique_ptr<vtest::LoopThread> thread_;
    std::shared_ptr<StreamingCacheSource> source_;
    std::shared_ptr<DataSourceDecoderStream> stream_;
    int keys_ = 0;
};

vtest::TempDir* DecoderStreamNetworkTest::dir_ = nullptr;
vtest::Standin* DecoderStreamNetworkTest::server_ = nullptr;
rtest::Track DecoderStreamNetworkTest::track_;
bool DecoderStreamNetworkTest::ok_ = false;

// The download stalls a third of the way in and stays stalled for longer than the test
// may take: a fill thread waiting for it is released by the seek and again by the stop,
// and the stop's fade completes although no more audio arrives.
TEST_F(DecoderStreamNetworkTest, AStalledDownloadReleasesTheFillThreadForASeekAndAStop) {
    const size_t stallAt = track_.bytes / 3;
    auto s = makeStream(
        server_->url("/files/long.flac?pause_at=" + std::to_string(stallAt) + "&pause_ms=120000"),
        131072);
    ASSERT_TRUE(s->open());
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(drainUntilStalled(stallAt)) << "the reads reach the stall";

    std::promise<uint64_t> seekDone;
    s->setOnSeekComplete([&](uint64_t seq, uint64_t) { seekDone.set_value(seq); });
    s->seekAsync(1000, 5);
    auto done = seekDone.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready)
        << "the seek waited for the stalled download";
    EXPECT_EQ(done.get(), 5u);
    ASSERT_TRUE(waitUntil([&] { return s->bufferedBytes() > 0; }));
    const auto after = readSome(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NEAR(after[0], track_.sample(kTrackRate, 0), 1e-4) << "the audio at 1 s follows";

    ASSERT_TRUE(drainUntilStalled(stallAt)) << "the reads reach the stall again";
    constexpr uint32_t kFadeMs = 100;
    s->stopWithFade(kFadeMs);
    size_t faded = 0;
    // Well before the download's own low-speed time-out could end the read.
    ASSERT_TRUE(waitUntil(
        [&] {
            faded += readSome(480).size();
            return s->isFinished();
        },
        10s))
        << "the stop completes with nothing left to fade";
    EXPECT_LE(faded, kTrackRate * kFadeMs / 1000);
    auto stopped = std::async(std::launch::async, [&] { s->stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the fill thread has ended";
}

// The reply is held at the stand-in while the decoder probes: an abort from another thread
// ends the open, closes the connection and leaves the stream aborted for good.
TEST_F(DecoderStreamNetworkTest, AbortDuringAnOpenCancelsTheHeldTransfer) {
    auto s = makeStream(server_->url("/files/long.flac?gate=held"));
    auto opening = std::async(std::launch::async, [&] { return s->open(); });
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/files/long.flac").size() == 1; }))
        << "the download is under way";
    s->abort();
    ASSERT_EQ(opening.wait_for(10s), std::future_status::ready) << "the probe was woken";
    EXPECT_FALSE(opening.get());
    EXPECT_TRUE(s->aborted.load());
    EXPECT_FALSE(s->isOpened());
    ASSERT_TRUE(waitUntil([&] {
        auto log = requestsTo("/files/long.flac");
        return log.size() == 1 && log[0].value("done", false);
    })) << "the stand-in saw the connection closed";
    const auto entry = requestsTo("/files/long.flac")[0];
    EXPECT_TRUE(entry.value("client_gone", false));
    EXPECT_EQ(entry.value("bytes_sent", -1), 0);
    EXPECT_FALSE(s->open()) << "an aborted stream stays unopened";
    EXPECT_EQ(requestsTo("/files/long.flac").size(), 1u);
}

// Read while the download is under way (here: held a third of the way in), the read-ahead
// keeps its lowest fill; the report gives it once, under the stream's tag, after the decoded
// buffer's line, and both start over.
TEST_F(DecoderStreamNetworkTest, TheLowWaterReportNamesTheReadAheadOnce) {
    const size_t stallAt = track_.bytes / 3;
    auto s = makeStream(server_->url("/files/long.flac?pause_at=" + std::to_string(stallAt) +
                                     "&pause_gate=low-water"),
                        131072);
    ASSERT_TRUE(s->open());
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(drainUntilStalled(stallAt));
    std::vector<std::string> lines;
    {
        vtest::LogCapture log;
        s->logLowWater();
        s->logLowWater();  // nothing seen since the last report
        for (const auto& line : log.lines())
            if (line.find("low-water: ") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    std::smatch buffer, ahead;
    ASSERT_TRUE(std::regex_match(lines[0], buffer,
                                 std::regex(R"(^(S\d+)/Buffer: low-water: \d+% \(\d+/\d+ KB\)$)")))
        << lines[0];
    ASSERT_TRUE(std::regex_match(
        lines[1], ahead, std::regex(R"(^(S\d+)/Mem: low-water: (\d+)% \((\d+)/(\d+) KB\)$)")))
        << lines[1];
    EXPECT_EQ(buffer[1], ahead[1]) << "both under the stream's own tag";
    EXPECT_LE(std::stoi(ahead[3]), std::stoi(ahead[4])) << "the mark lies within the read-ahead";

    auto stopped = std::async(std::launch::async, [&] { s->stop(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(server_->openGate("low-water"));
}

// Reported by the read-ahead on the reading thread.
struct BufferingEvent {
    BufferingState state;
    uint64_t buffered;
    uint64_t target;
    int32_t underflows;
    uint64_t decodedBytes;  // what the decoder stream held then
};

// The read-ahead waits, after the open, until the seconds of audio its bit rate gives are
// local (two, and half a second more per underflow so far); a stall later makes it rebuffer
// to the target the underflows give. Both ends are reported, the first before any audio
// was decoded.
TEST_F(DecoderStreamNetworkTest, PreBufferAndRebufferFollowTheDetectedBitRate) {
    const size_t stallAt = track_.bytes * 2 / 3;
    auto s = makeStream(server_->url("/files/long.flac?throttle=400000&pause_at=" +
                                     std::to_string(stallAt) + "&pause_gate=stall"));
    std::mutex m;
    std::vector<BufferingEvent> events;
    source_->setBufferingCallback([&](BufferingState st, uint64_t buffered, uint64_t target) {
        auto mem = source_->memorySource();
        std::lock_guard<std::mutex> lock(m);
        events.push_back({st, buffered, target, mem ? mem->underflowCount.load() : -1,
                          stream_->bufferedBytes()});
    });
    ASSERT_TRUE(s->open());
    const int bitrate = s->getDetectedBitrate();
    ASSERT_GT(bitrate, 0);
    EXPECT_NEAR(bitrate, static_cast<double>(track_.bytes) * 8 * kTrackRate / kTrackFrames,
                bitrate * 0.02);
    auto mem = source_->memorySource();
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->detectedBitrate.load(), bitrate);
    const double bytesPerSecond = bitrate / 8.0;
    auto seconds = [](int32_t underflows) {
        return underflows <= 0 ? 2.0 : std::min(2.0 + 0.5 * underflows, 5.0);
    };
    const uint64_t preBuffer = mem->rebufferTarget.load();
    EXPECT_EQ(preBuffer, static_cast<uint64_t>(bytesPerSecond * seconds(mem->underflowCount)))
        << "set by the open";

    ASSERT_TRUE(s->start());
    size_t got = 0;
    auto readUntilEvents = [&](size_t count) {
        return waitUntil(
            [&] {
                got += readSome(4096).size();
                std::lock_guard<std::mutex> lock(m);
                return events.size() >= count;
            },
            30s);
    };
    // The download holds at the stall until the reader has run dry and rebuffers (on a
    // fast machine it catches up with the throttled download before that).
    ASSERT_TRUE(readUntilEvents(3)) << "pre-buffer begun and ended, a rebuffer begun";
    ASSERT_TRUE(server_->openGate("stall"));
    ASSERT_TRUE(readUntilEvents(4)) << "the rebuffer ended";
    std::lock_guard<std::mutex> lock(m);
    // Buffering began with the decoder's probe, before the bit rate was known; it ends
    // only once the pre-buffer is local.
    EXPECT_EQ(events[0].state, BufferingState::Buffering);
    EXPECT_EQ(events[1].state, BufferingState::Ready);
    EXPECT_EQ(events[1].target, preBuffer);
    EXPECT_GE(events[1].buffered, preBuffer);
    EXPECT_EQ(events[1].decodedBytes, 0u) << "no audio before the pre-buffer is local";
    EXPECT_EQ(events[2].state, BufferingState::Buffering);
    EXPECT_GT(events[2].underflows, events[0].underflows);
    EXPECT_EQ(events[2].target,
              static_cast<uint64_t>(bytesPerSecond * seconds(events[2].underflows)));
    EXPECT_GT(events[2].target, preBuffer);
    EXPECT_EQ(events[3].state, BufferingState::Ready);
    // Or all that was left of the track, when the target reaches past its end.
    EXPECT_GE(events[3].buffered, std::min<uint64_t>(events[2].target, track_.bytes - stallAt));
}

// The pre-buffer set by the open is reported met as soon as its bytes are local, also when
// the decoder does not read again by then: its probe may have taken seconds of the track
// into the decoder, and with the device held (a full ring) its next read may be far off.
// An owner that shows "buffering" until that read would show it while the track plays.
TEST_F(DecoderStreamNetworkTest, ThePreBufferEndsOnceItsBytesAreLocalWithoutAnotherRead) {
    struct Case {
        const char* name;
        const char* query;
        bool holdReply;  // the probe waits for the reply, which then comes all at once
    };
    const Case cases[] = {
        {"a reply held while the probe waits", "?gate=reply", true},
        {"a throttled download", "?throttle=400000", false},
    };
    struct Seen {
        std::mutex m;
        std::vector<BufferingState> states;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_->reset());
        // A ring of a few milliseconds, served from what the probe left in the decoder.
        auto s = makeStream(server_->url(std::string("/files/long.flac") + c.query), 1 << 20, 8192);
        auto seen = std::make_shared<Seen>();
        source_->setBufferingCallback([seen](BufferingState st, uint64_t, uint64_t) {
            std::lock_guard<std::mutex> lock(seen->m);
            seen->states.push_back(st);
        });
        ASSERT_TRUE(source_->open());
        auto mem = source_->memorySource();
        ASSERT_TRUE(mem);
        auto opened = std::async(std::launch::async, [s] { return s->open(); });
        if (c.holdReply) {
            const bool probeWaits = waitUntil([&] { return mem->underflowCount.load() > 0; });
            ASSERT_TRUE(server_->openGate("reply"));
            ASSERT_TRUE(probeWaits) << "the probe waits for the held reply";
        }
        ASSERT_TRUE(opened.get());
        ASSERT_GT(mem->detectedBitrate.load(), 0);
        ASSERT_TRUE(s->start());
        // Nothing is read from the stream from here on: the device is held.
        EXPECT_TRUE(waitUntil([&] { return mem->rebufferTarget.load() == 0; }))
            << "the pre-buffer is met; mem " << mem->bufferedBytes() << " target "
            << mem->rebufferTarget.load();
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(seen->m);
            return !seen->states.empty() && seen->states.back() == BufferingState::Ready;
        })) << "the end of buffering is reported";
        s->stop();
        std::lock_guard<std::mutex> lock(seen->m);
        const auto begun =
            std::count(seen->states.begin(), seen->states.end(), BufferingState::Buffering);
        EXPECT_EQ(begun, 1) << "one buffering, from the probe or the pre-buffer";
        EXPECT_EQ(std::count(seen->states.begin(), seen->states.end(), BufferingState::Ready),
                  begun);
    }
}

// Opens `stream`, which must fail well within the connect time-out, naming `cause` in one
// log line and never blaming the decoder.
template <typename Stream>
void expectOpenFailsAtOnce(Stream& stream, const std::string& cause) {
    vtest::LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    const bool opened = stream.open();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(opened);
    EXPECT_LT(took, 10s) << "the connect time-out";
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.find("Failed to open streaming cache source: ") !=
                                           std::string::npos &&
                                       l.find(cause) != std::string::npos;
                            }),
              1)
        << "reported once, naming the cause";
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("FFmpeg decoder failed") != std::string::npos;
    }));
}

// Nobody listens on the port: the open fails as soon as the connection is refused.
TEST_F(DecoderStreamNetworkTest, ARefusedConnectionFailsTheOpenAtOnceWithItsCause) {
    // Bound once to learn a free number, then closed: nobody listens on it.
    const int port = vtest::freeTcpPort();
    ASSERT_GT(port, 0);
    auto s = makeStream("http://127.0.0.1:" + std::to_string(port) + "/files/long.flac");
    expectOpenFailsAtOnce(*s, "Couldn't connect to server");
}

// A host name nobody can resolve. It runs only in a network namespace of its own
// (decoder_stream_unknown_host_test), so that the lookup never leaves the machine.
TEST_F(DecoderStreamNetworkTest, AnUnknownHostFailsTheOpenAtOnceWithItsCause) {
    if (!std::getenv("VORLIND_OWN_NETWORK")) GTEST_SKIP() << "runs in its own network namespace";
    auto s = makeStream("http://no-such-host.invalid/files/long.flac");
    expectOpenFailsAtOnce(*s, "Couldn't resolve host name");
}

}  // namespace
