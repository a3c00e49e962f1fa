#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/streaming_source_request.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "tests/engine/audio/pipeline_fixtures.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/playback/list_play_queue.h"
#include "tests/support/standin.h"

using namespace ctltest;

namespace {

// Four server tracks of one second on a loopback stand-in, streamed into a disk cache in
// a temp folder; the transfer engine on a loop of its own.
class PrecacheTest : public ControllerFixture {
protected:
    void SetUp() override {
        vtest::Standin::Options options;
        options.modules = {rtest::writeFilesModule(dir.path())};
        for (int i = 0; i < 4; ++i) {
            rtest::Track t;
            ASSERT_TRUE(rtest::makeFlacTrack(dir.path(), "a" + std::to_string(i) + ".flac", kRate,
                                             kRate, t));
        }
        server = std::make_unique<vtest::Standin>(options);
        ASSERT_TRUE(server->running());
        cache = std::make_shared<network::CacheManager>(
            network::CacheConfig{cacheDir.path().string(), 0});
        multi = std::make_unique<player::CurlUvMulti>(loop);
        loopThread = std::make_unique<vtest::LoopThread>(loop);
        Controller::Config c = leveledOff();
        c.cacheDirectory = cacheDir.path().string();
        c.diskCache = cache;
        c.curlMulti = multi.get();
        c.precacheCount = 2;
        start(c);
    }
    void TearDown() override {
        // Streams hold downloads on the transfer engine: the controller goes first.
        controller.reset();
        multi.reset();
        loopThread.reset();
    }
    std::shared_ptr<player::PlayQueueItem> serverItem(int i) {
        auto item = std::make_shared<player::PlayQueueItem>();
        item->id = "item-" + std::to_string(i);
        item->title = "Track " + std::to_string(i);
        item->url = server->url("/files/a" + std::to_string(i) + ".flac");
        item->machineId = "machine";
        item->ratingKey = "k" + std::to_string(i);
        return item;
    }
    bool complete(int i) {
        return network::CacheManager::isComplete(
            cacheDir.path().string(),
            player::streamingCacheKey("machine", "k" + std::to_string(i), ""));
    }

    vtest::TempDir cacheDir;
    std::unique_ptr<vtest::Standin> server;
    std::shared_ptr<network::CacheManager> cache;
    player::EventLoop loop;
    std::unique_ptr<player::CurlUvMulti> multi;
    std::unique_ptr<vtest::LoopThread> loopThread;
};

}  // namespace

// The downloads of the playing and the next track come first; once both are complete the
// track two places on is pre-cached, and when it is due its pre-cached source is adopted
// instead of being requested again.
TEST_F(PrecacheTest, PrecachingWaitsForTheActivePipelineAndItsSourceIsAdopted) {
    vtest::LogCapture log;
    auto q =
        std::make_shared<vtest::ListPlayQueue>(std::vector<std::shared_ptr<player::PlayQueueItem>>{
            serverItem(0), serverItem(1), serverItem(2), serverItem(3)});
    q->load("streamed");
    ASSERT_TRUE(controller->transport().play(q));
    // Downloads do not wait for the device: with nothing played yet, the first two tracks
    // download (the second once the first is complete) and then the third is pre-cached.
    ASSERT_TRUE(eventually([&] { return rec.has("cached item-2"); }))
        << "the third track was pre-cached";
    EXPECT_TRUE(complete(0));
    EXPECT_TRUE(complete(1));
    EXPECT_TRUE(complete(2));
    EXPECT_FALSE(controller->getActiveCacheFileHashes().empty());
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(pumpUntil("track item-2", kRate * 4));
    ASSERT_TRUE(pumpUntil("stopped", kRate * 6)) << "the queue plays to its end";
    for (const auto& e : server->requestLog())
        EXPECT_NE(e["path"], "/files/a2.flac") << "the pre-cached track is not fetched again";
    controller.reset();
    auto lines = log.lines();
    // While the active pipeline's two tracks download, nothing is pre-cached. (The gate says
    // it is closed only when it is looked at during a download: on a loaded machine both
    // downloads may be complete by the time it first is.)
    size_t activeDownloads = 0;
    size_t activeComplete = lines.size(), precache = lines.size(), adopted = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("/Disk: Download complete") != std::string::npos &&
            ++activeDownloads == 2)
            activeComplete = i;
        if (precache == lines.size() && lines[i].find("Pre-caching track 2") != std::string::npos)
            precache = i;
        if (adopted == lines.size() &&
            lines[i].find("Using pre-cached source for track 2") != std::string::npos)
            adopted = i;
    }
    EXPECT_LT(activeComplete, precache);
    EXPECT_LT(precache, adopted);
    EXPECT_LT(adopted, lines.size());
    EXPECT_EQ(countLines(lines, "Pre-caching track 1"), 0u)
        << "the next track is the active pipeline's own";
}

namespace {

// A complete entry of `bytes` bytes whose last use lies a day back.
void addOldEntry(network::CacheManager& store, const std::string& dir, const std::string& key,
                 size_t bytes, int hoursAgo) {
    auto e = store.createEntry(key, static_cast<int64_t>(bytes));
    ASSERT_TRUE(e);
    const std::vector<uint8_t> data(bytes, 0x5A);
    ASSERT_TRUE(store.writeToCache(e.get(), 0, data.data(), data.size()));
    store.finalizeEntry(e.get());
    store.closeEntry(e.get());
    const time_t when = std::time(nullptr) - hoursAgo * 3600;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, network::CacheManager::cachePath(dir, key).c_str(), times, 0),
              0);
}

}  // namespace

// The size limit evicts the least recently used entries but spares the protected ones and
// those the playing tracks use; clearing the cache spares the same, until the protection
// is lifted.
TEST_F(PrecacheTest, CacheLimitProtectionAndClearingOfTheDiskCache) {
    const std::string d = cacheDir.path().string();
    addOldEntry(*cache, d, "old-a", 200000, 30);
    addOldEntry(*cache, d, "old-b", 200000, 20);
    addOldEntry(*cache, d, "old-c", 200000, 10);
    auto q = std::make_shared<vtest::ListPlayQueue>(
        std::vector<std::shared_ptr<player::PlayQueueItem>>{serverItem(0), serverItem(1)});
    q->load("streamed");
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(eventually([&] { return complete(0) && complete(1); }));
    // Set once the track has started: the controller replaces the set with its own
    // current and next items at every track change (see the note to the lead).
    controller->precache().setQueueProtectionHashes({network::CacheManager::urlToHash("old-b")});

    // The first limit the store hears is only recorded (the saved setting at start-up);
    // a change after it takes effect at once. Set once the downloads are done, so that the
    // quota pass runs alone.
    controller->precache().setCacheMaxSizeBytes(100000000);
    controller->precache().setCacheMaxSizeBytes(450000);
    cache->waitForCleanup();
    EXPECT_FALSE(network::CacheManager::isComplete(d, "old-a")) << "least recently used";
    EXPECT_FALSE(network::CacheManager::isComplete(d, "old-c"));
    EXPECT_TRUE(network::CacheManager::isComplete(d, "old-b")) << "protected for the queue";
    EXPECT_TRUE(complete(0)) << "in use by the playing track";

    // A clear spares what is in use and what is protected.
    const auto first = controller->precache().clearAudioCache();
    EXPECT_GE(first.protectedCount, 4u) << "old-b and the playing track: data and record each";
    EXPECT_TRUE(network::CacheManager::isComplete(d, "old-b"));
    EXPECT_TRUE(complete(0));
    controller->precache().setQueueProtectionHashes({});
    const auto second = controller->precache().clearAudioCache();
    EXPECT_EQ(second.deletedCount, 2u) << "old-b's data file and record";
    EXPECT_GE(second.freedBytes, 200000);
    EXPECT_FALSE(network::CacheManager::isComplete(d, "old-b"));
    EXPECT_TRUE(complete(0));
}

// A seek asked for while the track is still opening waits for it; a navigation that the
// session readies drops that seek, and a stopped controller is playing again.
TEST_F(PrecacheTest, PrepareForNavigationDropsAPendingSeekAndSetsPlaying) {
    vtest::LogCapture log;
    server->addFault({{"match", "/files/a0.flac"}, {"gate", "open-a0"}});
    auto q = std::make_shared<vtest::ListPlayQueue>(
        std::vector<std::shared_ptr<player::PlayQueueItem>>{serverItem(0), serverItem(1)});
    q->load("streamed");
    ASSERT_TRUE(controller->transport().play(q));
    // The track's open waits at the stand-in's gate.
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : server->requestLog())
            if (e["path"] == "/files/a0.flac") return true;
        return false;
    }));
    ASSERT_TRUE(controller->transport().seek(700));
    unsigned int ms = 0;
    ASSERT_TRUE(controller->getPendingSeek(&ms));
    EXPECT_EQ(ms, 700u);
    controller->transport().prepareForNavigation();
    ASSERT_TRUE(eventually([&] { return !controller->getPendingSeek(nullptr); }));
    ASSERT_TRUE(server->openGate("open-a0"));
    ASSERT_TRUE(pumpUntil("track item-0", kRate * 4));
    pumpFrames(kRate / 4);
    EXPECT_FALSE(rec.has("seeked 700")) << "the dropped seek is never applied";
    EXPECT_LT(controller->getPositionMs(), 600u);

    controller->transport().stop();
    ASSERT_TRUE(eventually([&] { return !controller->isPlaying(); }));
    controller->transport().prepareForNavigation();
    EXPECT_TRUE(eventually([&] { return controller->isPlaying(); }));
    // The seek had been kept for the opening track until the navigation dropped it.
    EXPECT_EQ(countLines(log.lines(), "is still opening; seeking it when it joins"), 1u);
}
