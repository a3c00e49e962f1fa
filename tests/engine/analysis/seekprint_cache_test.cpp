#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/analysis/seekprint_cache.h"
#include "engine/plex/plex_media_browser.h"
#include "tests/engine/analysis/analyzer_rig.h"
#include "tests/engine/plex/browser_test_support.h"
#include "tests/engine/state/state_test_support.h"
#include "tests/support/poll.h"

namespace {

using player::SeekprintCache;
using Seekprint = SeekprintCache::Seekprint;
constexpr const char* kSeekprintServer = "standin-pms-0001";

// What one fetch handed its completion, and on which thread.
struct Answer {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Seekprint seekprint;
    std::thread::id thread;
    SeekprintCache::Completion completion() {
        return [this](const Seekprint& s) {
            std::lock_guard<std::mutex> l(m);
            seekprint = s;
            thread = std::this_thread::get_id();
            done = true;
            cv.notify_all();
        };
    }
    [[nodiscard]] bool wait() {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, vtest::kWaitLimit, [this] { return done; });
    }
};

struct SeekprintTest : ::testing::Test {
    static void SetUpTestSuite() { standin = new vtest::PlexStandin(); }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(standin->running());
        ASSERT_TRUE(standin->reset());
        browser =
            std::make_shared<player::PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
        browser->setMachineIdentifier(kSeekprintServer);
    }

    atest::AnalyzerRig rig;
    std::shared_ptr<player::PlexMediaBrowser> browser;
    std::atomic<int> serverCalls{0};
    std::atomic<int> analysisCalls{0};
    Seekprint analysis;

    std::unique_ptr<SeekprintCache> makeCache(
        std::function<bool(const std::string&)> service = {}) {
        auto c = std::make_unique<SeekprintCache>(&rig.state, &rig.loop, std::move(service));
        c->levelsFetcher = [this](const std::string& source, const std::string& stream) {
            ++serverCalls;
            EXPECT_EQ(source, kSeekprintServer);
            return browser->getLevels(stream);
        };
        c->analysisLookup = [this](const std::string&) {
            ++analysisCalls;
            return analysis;
        };
        return c;
    }
    Seekprint fetch(SeekprintCache& cache, const std::string& rk, const std::string& stream,
                    const std::string& source = kSeekprintServer) {
        Answer a;
        cache.fetch(source, rk, stream, a.completion());
        EXPECT_TRUE(a.wait());
        return a.seekprint;
    }

    static vtest::PlexStandin* standin;
};
vtest::PlexStandin* SeekprintTest::standin = nullptr;

// Server levels of a stream the stand-in measures from the track's own audio: the first
// fetch goes to the server and saves the levels; a fresh cache finds them on disk; the
// memory answers after that, at once and on the calling thread.
TEST_F(SeekprintTest, ServerThenDiskThenMemoryEachOnce) {
    vtest::StateLogCapture log;
    {
        auto cache = makeCache();
        const Seekprint levels = fetch(*cache, "3002", "8002");
        ASSERT_EQ(levels.size(), 128u) << "the stand-in measures 128 stretches";
        // The stand-in's tracks are steady sines at an eighth of full scale.
        for (float v : levels) EXPECT_NEAR(v, -24.1f, 1.0f);
        EXPECT_EQ(serverCalls.load(), 1);
        EXPECT_EQ(analysisCalls.load(), 1) << "the analysis is asked before the server";
        nlohmann::json entry;
        ASSERT_TRUE(rig.state.loudnessCache()->loadJson(
            player::AppStateCache::makeCacheKey(kSeekprintServer, "3002"), entry));
        ASSERT_EQ(entry.size(), 1u);
        ASSERT_EQ(entry["seekprint"].size(), 128u);
        EXPECT_EQ(cache->getIfCached(kSeekprintServer, "3002"), levels);
    }
    auto cache = makeCache();
    EXPECT_FALSE(cache->isCached(kSeekprintServer, "3002"));
    const Seekprint again = fetch(*cache, "3002", "8002");
    EXPECT_EQ(again.size(), 128u);
    EXPECT_EQ(serverCalls.load(), 1) << "the disk answered";
    EXPECT_EQ(analysisCalls.load(), 1);
    EXPECT_TRUE(cache->isCached(kSeekprintServer, "3002"));

    // The disk hit's own jobs (the save of the record it read) end first, so that what is
    // counted next is the memory hit's work alone.
    ASSERT_TRUE(vtest::eventually([&] { return rig.loop.stats().outstandingJobs == 0; }));
    const auto workBefore = rig.loop.stats().outstandingJobs;
    Answer a;
    cache->fetch(kSeekprintServer, "3002", "8002", a.completion());
    ASSERT_TRUE(a.done) << "a memory hit answers before fetch returns";
    EXPECT_EQ(a.thread, std::this_thread::get_id());
    EXPECT_EQ(a.seekprint, again);
    EXPECT_EQ(rig.loop.stats().outstandingJobs, workBefore);
    EXPECT_EQ(serverCalls.load(), 1);
    cache.reset();
    EXPECT_TRUE(log.contains("Seekprint: network fetch: source=standin-pms-0001 streamId=8002"));
    EXPECT_TRUE(log.contains("Seekprint: network success: 128 samples, saving to disk"));
    EXPECT_TRUE(log.contains("Seekprint: disk hit for key=3002 (128 samples)"));
}

// The stored analysis answers before the server; an analyzer's full record on disk is a
// disk hit; an entry with a broken seekprint is a miss; a levels reply with broken
// entries keeps the good ones.
TEST_F(SeekprintTest, AnalysisAndRecordsAnswerBeforeTheServer) {
    vtest::StateLogCapture log;
    auto cache = makeCache();
    analysis = {-20.0f, -10.0f};
    EXPECT_EQ(fetch(*cache, "3003", "8003"), analysis);
    EXPECT_EQ(serverCalls.load(), 0);
    EXPECT_TRUE(log.contains("Seekprint: analysis hit for key=3003 (2 samples)"));
    analysis.clear();

    ASSERT_TRUE(rig.state.loudnessCache()->saveJson(
        player::AppStateCache::makeCacheKey(kSeekprintServer, "3004"),
        nlohmann::json::parse(R"({"lufs": -9, "peak": -1, "seekprint": [-30, -12.5]})")));
    EXPECT_EQ(fetch(*cache, "3004", "8004"), (Seekprint{-30.0f, -12.5f}));
    EXPECT_EQ(serverCalls.load(), 0);
    ASSERT_TRUE(rig.state.loudnessCache()->saveJson(
        player::AppStateCache::makeCacheKey(kSeekprintServer, "3005"),
        nlohmann::json::parse(R"({"seekprint": [-30, "x"]})")));
    EXPECT_EQ(fetch(*cache, "3001", "8001"), (Seekprint{-20.0f, -10.0f, -3.5f}));
    EXPECT_EQ(fetch(*cache, "3005", "8005").size(), 128u);
    EXPECT_EQ(serverCalls.load(), 2);
}

// No stream id, a service source, a server without levels: an empty answer, nothing kept,
// so a later fetch looks again.
TEST_F(SeekprintTest, MissesAreNotRemembered) {
    vtest::StateLogCapture log;
    auto cache = makeCache([](const std::string& source) { return source == "tidal"; });
    EXPECT_TRUE(fetch(*cache, "3001", "").empty());
    EXPECT_TRUE(log.contains("Seekprint: skip network: fetcher=1 streamId="));
    EXPECT_FALSE(cache->isCached(kSeekprintServer, "3001"));
    EXPECT_TRUE(fetch(*cache, "3001", "8001", "tidal").empty());
    EXPECT_TRUE(log.contains("Seekprint: skip network: source tidal is a service (stream 8001)"));
    EXPECT_TRUE(fetch(*cache, "4999", "9999").empty()) << "the stand-in answers 404";
    EXPECT_TRUE(log.contains("Seekprint: getLevels returned empty for streamId=9999"));
    EXPECT_EQ(serverCalls.load(), 1);
    EXPECT_EQ(fetch(*cache, "3001", "8001").size(), 3u) << "the earlier miss was not kept";
}

TEST_F(SeekprintTest, PutAndEvict) {
    auto cache = makeCache();
    cache->put(kSeekprintServer, "1", {1.0f, 2.0f});
    cache->put(kSeekprintServer, "1", {});
    EXPECT_EQ(cache->getIfCached(kSeekprintServer, "1"), (Seekprint{1.0f, 2.0f}));
    cache->put(kSeekprintServer, "2", {3.0f});
    cache->evict({SeekprintCache::memKey(kSeekprintServer, "2")});
    EXPECT_FALSE(cache->isCached(kSeekprintServer, "1"));
    EXPECT_TRUE(cache->isCached(kSeekprintServer, "2"));
    cache->evict({});
    EXPECT_FALSE(cache->isCached(kSeekprintServer, "2"));
    EXPECT_EQ(SeekprintCache::memKey("a", "b"), "a:b");
}

// Destruction waits for the lookups in flight: three held in the levels fetcher until the
// destructor has begun.
TEST_F(SeekprintTest, DestructionWaitsForLookups) {
    auto cache = makeCache();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> entered{0}, finished{0};
    cache->levelsFetcher = [&](const std::string&, const std::string&) {
        ++entered;
        std::unique_lock<std::mutex> l(m);
        EXPECT_TRUE(cv.wait_for(l, vtest::kWaitLimit, [&] { return release; }));
        return Seekprint{1.0f};
    };
    for (const char* rk : {"11", "12", "13"})
        cache->fetch(kSeekprintServer, rk, "80", [&](const Seekprint&) { ++finished; });
    ASSERT_TRUE(vtest::eventually([&] { return entered.load() >= 1; }));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        cache.reset();
        destroyed = true;
    });
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    destroyer.join();
    EXPECT_EQ(finished.load(), 3) << "every lookup ended before the cache went";
}

}  // namespace
