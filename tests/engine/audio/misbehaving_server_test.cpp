// Streaming from servers that misbehave the way real ones do: whatever the server does, the
// decoded output is the source's samples and the cache entry holds only the source's bytes
// (a complete entry is the file, a partial one a prefix of it).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/player/track_opener.h"
#include "engine/audio/cache/cache_manager.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/audio/pipeline_fixtures.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

using Track = std::shared_ptr<player::DataSourceDecoderStream>;
using namespace std::chrono_literals;

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class MisbehavingServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vtest::TempDir;
        ok_ = rtest::makeFlacTrack(dir_->path(), "t.flac", 2 * 48000 + 321, 48000, track_);
        source_ = readText(dir_->path().string() + "/t.flac");
        vtest::Standin::Options options;
        options.args = {"--files", dir_->path().string()};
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
        startEngine();
    }
    void TearDown() override { stopEngine(); }

    void startEngine() {
        cache_ = std::make_shared<network::CacheManager>(network::CacheConfig{cacheDir(), 0});
        multi_ = std::make_unique<player::CurlUvMulti>(loop_);
        loopThread_ = std::make_unique<vtest::LoopThread>(loop_);
    }
    void stopEngine() {
        multi_.reset();
        loopThread_.reset();
        cache_.reset();
    }

    std::string cacheDir() const { return cacheDir_.path().string(); }
    std::unique_ptr<vorlind::TrackOpener> opener() {
        vorlind::TrackOpener::Config c;
        c.curlMulti = multi_.get();
        c.cache = cache_;
        c.cacheDirectory = cacheDir();
        c.mixerFormat = {48000, 2, 64};
        c.decoderBufferKb = 4096;  // the whole track fits
        return std::make_unique<vorlind::TrackOpener>(c);
    }
    static std::string url(const std::string& query = "") {
        return server_->url("/files/t.flac" + query);
    }
    static size_t requests() {
        size_t n = 0;
        for (const auto& e : server_->requestLog())
            if (e.value("path", std::string()) == "/files/t.flac") ++n;
        return n;
    }

    // Decodes the whole track and checks every sample against the source.
    static void expectSourceSamples(const Track& t) {
        ASSERT_TRUE(t->start());
        const size_t frameBytes = t->getFormat().bytesPerFrame();
        ASSERT_EQ(frameBytes, 16u);
        std::vector<double> out;
        std::vector<double> buf(4096 * 2);
        ASSERT_TRUE(vtest::eventually(
            [&] {
                const size_t n = t->readFrames(reinterpret_cast<uint8_t*>(buf.data()), 4096);
                out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n * 2));
                return t->isFinished();
            },
            std::chrono::seconds(60)))
            << "the track did not finish decoding";
        ASSERT_EQ(out.size(), track_.frames * 2);
        for (size_t f = 0; f < track_.frames; ++f)
            for (unsigned c = 0; c < 2; ++c)
                ASSERT_EQ(static_cast<float>(out[f * 2 + c]), track_.sample(f, c)) << f;
    }

    // The cache entry of `address`: a complete one must be the source file, a partial one a
    // prefix of it of the length its record says. Returns the bytes the record says it holds.
    int64_t expectEntryFromSource(const std::string& address, bool complete) {
        network::CacheManager store(network::CacheConfig{cacheDir(), 0});
        auto entry = store.getEntry(key(address));
        if (!entry) {
            EXPECT_FALSE(complete) << "no entry";
            return 0;
        }
        const std::string data = readText(entry->dataPath);
        EXPECT_LE(entry->cachedBytes, static_cast<int64_t>(data.size()));
        EXPECT_LE(data.size(), source_.size());
        EXPECT_EQ(data, source_.substr(0, data.size())) << "cache bytes differ from the source";
        if (entry->totalSize > 0) {
            EXPECT_LE(entry->cachedBytes, entry->totalSize);
        }
        if (complete) {
            EXPECT_EQ(entry->totalSize, static_cast<int64_t>(source_.size()));
            EXPECT_EQ(entry->cachedBytes, static_cast<int64_t>(source_.size()));
            EXPECT_EQ(data, source_);
        } else {
            EXPECT_LT(entry->cachedBytes, static_cast<int64_t>(source_.size()));
        }
        const int64_t cached = entry->cachedBytes;
        store.closeEntry(entry.get());
        return cached;
    }
    static std::string key(const std::string& address) {
        return network::CacheManager::computeCacheKey("direct", address);
    }

    static vtest::TempDir* dir_;
    static vtest::Standin* server_;
    static bool ok_;
    static rtest::Track track_;
    static std::string source_;

    vtest::TempDir cacheDir_;
    std::shared_ptr<network::CacheManager> cache_;
    player::EventLoop loop_;
    std::unique_ptr<player::CurlUvMulti> multi_;
    std::unique_ptr<vtest::LoopThread> loopThread_;
};

vtest::TempDir* MisbehavingServer::dir_ = nullptr;
vtest::Standin* MisbehavingServer::server_ = nullptr;
bool MisbehavingServer::ok_ = false;
rtest::Track MisbehavingServer::track_;
std::string MisbehavingServer::source_;

// Faults after which the track still plays whole and the entry ends up the source file.
struct RecoverableCase {
    const char* name;
    std::vector<nlohmann::json> faults;
    size_t minRequests;  // the faults cost at least this many requests
};

TEST_F(MisbehavingServer, RecoverableFaultsPlayTheSourceAndCacheOnlyItsBytes) {
    const std::vector<RecoverableCase> cases = {
        {"wrong Content-Range start",
         {{{"match", "/files/t.flac"}, {"range_shift", 1234}, {"times", 1}}},
         2},
        {"Content-Length 10 % larger than the body",
         {{{"match", "/files/"}, {"length_extra_pct", 10}}},
         1},
        {"the audio labelled as plain text", {{{"match", "/files/"}, {"type", "text/plain"}}}, 1},
        {"the audio labelled as JSON, broken off in its first block",
         {{{"match", "/files/"}, {"type", "application/json"}},
          {{"match", "/files/t.flac"}, {"drop_at", 300}, {"times", 1}}},
         2},
        {"drop at an odd byte, then a wrong range",
         {{{"match", "/files/t.flac"}, {"drop_at", 77777}, {"times", 1}},
          {{"match", "/files/t.flac"}, {"range_shift", -999}, {"after", 1}, {"times", 1}}},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_->reset());
        for (const auto& f : c.faults) ASSERT_GT(server_->addFault(f), 0);
        // Each case its own address (and so its own entry); the query only names the case.
        const std::string address = url("?case=" + std::to_string(&c - cases.data()));
        auto o = opener();
        std::string error;
        auto t = o->open(address, error);
        ASSERT_NE(t, nullptr) << error;
        expectSourceSamples(t);
        ASSERT_TRUE(vtest::eventually(
            [&] { return o->lastStreamingSource()->diskSource()->isFullyCached(); },
            std::chrono::seconds(30)));
        EXPECT_GE(requests(), c.minRequests);
        t.reset();
        o.reset();
        expectEntryFromSource(address, true);

        // The complete entry plays again without asking the server.
        const size_t before = requests();
        o = opener();
        t = o->open(address, error);
        ASSERT_NE(t, nullptr) << error;
        expectSourceSamples(t);
        EXPECT_EQ(requests(), before);
    }
}

// A server that ignores ranges and announces 10 % more than it sends: the resume after
// the short first reply is answered with the whole file, whose bytes the entry holds are
// skipped rather than stored again; that reply ending at the same byte is the file's end.
// The entry is written once, with no restart, and the server asked twice, not four times.
TEST_F(MisbehavingServer, AServerThatIgnoresRangesAndOverstatesTheLengthIsReadOnce) {
    vtest::LogCapture log;
    ASSERT_GT(
        server_->addFault({{"match", "/files/"}, {"length_extra_pct", 10}, {"ignore_range", 1}}),
        0);
    auto o = opener();
    std::string error;
    auto t = o->open(url(), error);
    ASSERT_NE(t, nullptr) << error;
    expectSourceSamples(t);
    const auto disk = o->lastStreamingSource()->diskSource();
    ASSERT_TRUE(vtest::eventually([&] { return disk->isFullyCached(); }, std::chrono::seconds(30)))
        << disk->getLastError();
    EXPECT_FALSE(disk->downloadOutcome().gaveUp);
    EXPECT_EQ(disk->size(), static_cast<int64_t>(source_.size()));
    EXPECT_EQ(requests(), 2u);
    EXPECT_FALSE(log.contains("restarting from byte 0"));
    EXPECT_TRUE(log.contains("answered with HTTP 200 and the whole file"));
    EXPECT_TRUE(log.contains("the file ends there, not at the announced"));
    t.reset();
    o.reset();
    expectEntryFromSource(url(), true);
}

TEST_F(MisbehavingServer, AServerThatAlwaysAnswersAnotherRangeIsRefusedAndCachesNothing) {
    ASSERT_GT(server_->addFault({{"match", "/files/"}, {"range_shift", 1234}}), 0);
    auto o = opener();
    std::string error;
    EXPECT_EQ(o->open(url(), error), nullptr);
    EXPECT_NE(error.find("other bytes than those asked for"), std::string::npos) << error;
    // One try and three retries, each at the same missing byte, then it gives up.
    EXPECT_EQ(requests(), 4u);
    o.reset();
    EXPECT_EQ(expectEntryFromSource(url(), false), 0);
}

TEST_F(MisbehavingServer, AnErrorPageServedWithStatus200IsNeverCachedAsTheTrack) {
    ASSERT_GT(server_->addFault({{"match", "/files/"}, {"html", 1}}), 0);
    auto o = opener();
    std::string error;
    EXPECT_EQ(o->open(url(), error), nullptr);
    EXPECT_EQ(error, "not an audio file (the server sent text/html)");
    o.reset();
    EXPECT_FALSE(network::CacheManager::isComplete(cacheDir(), key(url())));
    EXPECT_EQ(expectEntryFromSource(url(), false), 0);

    // Once the server serves the audio there, it is asked again and the track plays.
    ASSERT_TRUE(server_->clearFaults());
    const size_t before = requests();
    o = opener();
    auto t = o->open(url(), error);
    ASSERT_NE(t, nullptr) << error;
    EXPECT_GT(requests(), before);
    expectSourceSamples(t);
}

TEST_F(MisbehavingServer, ACachedEntryThatDoesNotDecodeIsFetchedAgainOnce) {
    {
        auto o = opener();
        std::string error;
        auto t = o->open(url(), error);
        ASSERT_NE(t, nullptr) << error;
        ASSERT_TRUE(vtest::eventually(
            [&] { return o->lastStreamingSource()->diskSource()->isFullyCached(); },
            std::chrono::seconds(30)));
    }
    ASSERT_TRUE(network::CacheManager::isComplete(cacheDir(), key(url())));
    {
        // The data file goes bad on disk, its record still saying complete.
        network::CacheManager store(network::CacheConfig{cacheDir(), 0});
        auto entry = store.getEntry(key(url()));
        ASSERT_NE(entry, nullptr);
        std::ofstream(entry->dataPath, std::ios::binary | std::ios::trunc)
            << std::string(source_.size(), 'x');
        store.closeEntry(entry.get());
    }
    const size_t before = requests();
    auto o = opener();
    std::string error;
    auto t = o->open(url(), error);
    ASSERT_NE(t, nullptr) << error;
    EXPECT_GT(requests(), before);
    expectSourceSamples(t);
    ASSERT_TRUE(
        vtest::eventually([&] { return o->lastStreamingSource()->diskSource()->isFullyCached(); },
                          std::chrono::seconds(30)));
    t.reset();
    o.reset();
    expectEntryFromSource(url(), true);
}

TEST_F(MisbehavingServer, ATrickleIsAbortedAtOnceAndLeavesAPrefix) {
    ASSERT_GT(server_->addFault({{"match", "/files/"}, {"throttle", 2048}}), 0);
    auto o = opener();
    auto* raw = o.get();
    auto opened = std::async(std::launch::async, [raw] {
        std::string error;
        auto t = raw->open(url(), error);
        return std::make_pair(t != nullptr, error);
    });
    // Starved: the decoder's probe waits for bytes that come at 2 KB/s.
    ASSERT_TRUE(vtest::eventually(
        [&] {
            auto s = raw->lastStreamingSource();
            return s && s->diskSource() && s->diskSource()->cachedBytes() >= 4096;
        },
        std::chrono::seconds(30)));
    const auto t0 = std::chrono::steady_clock::now();
    raw->abort();
    ASSERT_EQ(opened.wait_for(5s), std::future_status::ready) << "the open did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    const auto result = opened.get();
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, "stopped");
    o.reset();
    EXPECT_GE(expectEntryFromSource(url(), false), 4096);
}

TEST_F(MisbehavingServer, AStallLongerThanTheLowSpeedLimitIsTakenUpAgain) {
    // Longer than the 15 s the media transfers allow without a byte.
    ASSERT_GT(server_->addFault(
                  {{"match", "/files/"}, {"pause_at", 100001}, {"pause_ms", 22000}, {"times", 1}}),
              0);
    auto o = opener();
    std::string error;
    auto t = o->open(url(), error);
    ASSERT_NE(t, nullptr) << error;
    expectSourceSamples(t);
    ASSERT_TRUE(
        vtest::eventually([&] { return o->lastStreamingSource()->diskSource()->isFullyCached(); },
                          std::chrono::seconds(30)));
    EXPECT_GE(requests(), 2u);
    t.reset();
    o.reset();
    expectEntryFromSource(url(), true);
}

TEST_F(MisbehavingServer, AServerThatIsGoneLeavesTheCachedPrefixAlone) {
    vtest::TempDir dir;
    ASSERT_TRUE(std::system(("cp '" + dir_->path().string() + "/t.flac' '" + dir.path().string() +
                             "/t.flac'")
                                .c_str()) == 0);
    vtest::Standin::Options options;
    options.args = {"--files", dir.path().string()};
    auto gone = std::make_unique<vtest::Standin>(options);
    ASSERT_TRUE(gone->running());
    const std::string address = gone->url("/files/t.flac");
    // A drop, then only wrong ranges: the download gives up with a prefix.
    ASSERT_GT(gone->addFault({{"match", "/files/"}, {"drop_at", 65537}, {"times", 1}}), 0);
    ASSERT_GT(gone->addFault({{"match", "/files/"}, {"range_shift", 5}, {"after", 1}}), 0);
    {
        auto o = opener();
        std::string error;
        auto t = o->open(address, error);
        if (t) {
            ASSERT_TRUE(vtest::eventually(
                [&] { return !o->lastStreamingSource()->diskSource()->isRunning(); },
                std::chrono::seconds(30)));
        }
    }
    const int64_t before = expectEntryFromSource(address, false);
    EXPECT_EQ(before, 65537);
    gone.reset();

    // The prefix still plays from the cache; the refused resume takes nothing from it.
    auto o = opener();
    std::string error;
    auto t = o->open(address, error);
    ASSERT_NE(t, nullptr) << error;
    ASSERT_TRUE(t->start());
    std::vector<double> buf(4096 * 2);
    ASSERT_TRUE(vtest::eventually(
        [&] {
            t->readFrames(reinterpret_cast<uint8_t*>(buf.data()), 4096);
            return t->isFinished();
        },
        std::chrono::seconds(30)));
    const auto outcome = o->lastStreamingSource()->diskSource()->downloadOutcome();
    EXPECT_EQ(outcome.curlResult, 7);
    EXPECT_TRUE(outcome.gaveUp);
    t.reset();
    o.reset();
    EXPECT_EQ(expectEntryFromSource(address, false), before);
}

}  // namespace
