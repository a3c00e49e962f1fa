/*
 * Runs the disk cache source against a test server that can drop, throttle, pause or refuse
 * replies, and checks the bytes read, the stored entry and the server's request log. A test
 * typically installs its fault, opens a source, starts the fill and polls for a state, because the
 * download runs beside the test. A fault with a times of 1 is used up by one request, so the next
 * gets a normal reply. Sources opened under the same key share one entry in the fixture's store,
 * which is how reopening is tested.
 */
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/disk_cache_source.h"
#include "tests/engine/audio/cache_net_fixture.h"

namespace {

using namespace std::chrono_literals;
using player::ActiveDiskCacheSource;

class DiskCacheSourceTest : public vtest::CacheNetTest {
protected:
    // The key alone picks the cache entry, whatever the path. Tests that open a second source with
    // the default key rely on finding the first one's entry.
    std::shared_ptr<ActiveDiskCacheSource> makeSource(const std::string& path,
                                                      const std::string& key = "track") {
        ActiveDiskCacheSource::Config c;
        c.settings.directory = dir();
        auto s = std::make_shared<ActiveDiskCacheSource>(c, store_);
        EXPECT_TRUE(s->open(server_->url(path), key));
        return s;
    }
    // Ended only means no longer running: a finished, a failed and a rejected download all get
    // here, so callers check the outcome themselves.
    static bool ended(const std::shared_ptr<ActiveDiskCacheSource>& s) {
        return vtest::eventually([&] { return !s->isRunning(); });
    }
    std::string dataFile(const std::string& key = "track") const {
        return network::CacheManager::cachePath(dir(), key);
    }
    // Joins short reads until count is reached and stops at 0 (the end) or a negative result (an
    // error). The string can be shorter than asked: 100 bytes from offset 399990 of 400000 give
    // 10.
    std::string readAll(ActiveDiskCacheSource& s, int64_t from, size_t count) {
        std::string out(count, '\0');
        size_t got = 0;
        while (got < count) {
            const int64_t n = s.readAt(from + static_cast<int64_t>(got),
                                       reinterpret_cast<uint8_t*>(&out[got]), count - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        return out;
    }
};

TEST_F(DiskCacheSourceTest, InterruptedDownloadResumesWhereItBrokeOff) {
    constexpr int64_t kSize = 400000;
    const std::string path = "/bytes/400000?type=audio/flac";
    // The connection drops at 40 %; the retry resumes from the cached prefix.
    server_->addFault({{"match", "/bytes/400000"}, {"drop_at", 160000}, {"times", 1}});
    auto s = makeSource(path);
    std::atomic<int> completions{0};
    s->setDiskFillCompleteCallback([&] { ++completions; });
    s->startDiskFill(multi_.get());
    ASSERT_TRUE(ended(s));
    EXPECT_TRUE(s->isFullyCached());
    EXPECT_EQ(completions.load(), 1);
    auto log = requestsTo("/bytes/400000");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(vtest::Standin::header(log[0], "Range"), "bytes=0-");
    // The expected offset comes from the server's own count of bytes sent, so a gap or an overlap
    // between the two attempts would show.
    EXPECT_EQ(vtest::Standin::header(log[1], "Range"),
              "bytes=" + std::to_string(log[0]["bytes_sent"].get<int64_t>()) + "-");
    EXPECT_EQ(log[0]["bytes_sent"], 160000);
    s->close();
    EXPECT_EQ(fileBytes(dataFile()), vtest::standinBytes(0, kSize));
    EXPECT_TRUE(network::CacheManager::isComplete(dir(), "track"));
    auto entry = store_->getEntry("track");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->totalSize, kSize);
    EXPECT_EQ(entry->cachedBytes, kSize);
    EXPECT_EQ(entry->contentType, "audio/flac");

    // A complete entry is served from disk without the network.
    auto again = makeSource(path);
    EXPECT_TRUE(again->isFullyCached());
    // A plain bool is enough: on a complete entry the callback runs before the setter returns.
    bool ready = false;
    again->setDiskFillCompleteCallback([&] { ready = true; });
    EXPECT_TRUE(ready);
    again->startDiskFill(multi_.get());
    EXPECT_EQ(readAll(*again, kSize - 10, 100), vtest::standinBytes(kSize - 10, 10));
    uint8_t b;
    EXPECT_EQ(again->readAt(kSize, &b, 1), 0);
    // Still the two requests from the first download, so neither the fill nor the reads on the
    // complete entry went to the network.
    EXPECT_EQ(requestsTo("/bytes/400000").size(), 2u);
}

TEST_F(DiskCacheSourceTest, NextOpenResumesAPartialEntryAndARestartedBodyRewritesIt) {
    constexpr int64_t kSize = 300000;
    const std::string path = "/bytes/300000";
    // Slows the body down so that the source can be closed after 120000 bytes but before all
    // 300000 are in.
    server_->addFault({{"match", "/bytes/300000"}, {"throttle", 400000}, {"times", 1}});
    auto first = makeSource(path);
    first->startDiskFill(multi_.get());
    ASSERT_TRUE(vtest::eventually([&] { return first->cachedBytes() >= 120000; }));
    first->close();
    auto partial = store_->getEntry("track");
    ASSERT_TRUE(partial);
    // How far the download got depends on timing, so the prefix is taken from the entry and only
    // checked to lie strictly between nothing and everything.
    const int64_t prefix = partial->cachedBytes;
    ASSERT_GT(prefix, 0);
    ASSERT_LT(prefix, kSize);
    partial.reset();
    // Waits until the server has logged the first request as done, so that no transfer is left
    // over when the second source starts.
    ASSERT_TRUE(vtest::eventually([&] {
        auto l = requestsTo(path);
        return !l.empty() && l[0].value("done", false);
    }));

    // The server answers the resume with the whole body (200): the file starts over
    // instead of getting the body appended after the prefix.
    server_->addFault({{"match", "/bytes/300000"}, {"ignore_range", 1}, {"times", 1}});
    auto second = makeSource(path);
    EXPECT_EQ(second->cachedBytes(), prefix);
    EXPECT_EQ(second->size(), kSize);
    second->startDiskFill(multi_.get());
    ASSERT_TRUE(ended(second));
    auto log = requestsTo(path);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(vtest::Standin::header(log[1], "Range"), "bytes=" + std::to_string(prefix) + "-");
    EXPECT_EQ(log[1]["status"], 200);
    EXPECT_TRUE(second->isFullyCached());
    second->close();
    EXPECT_EQ(fileBytes(dataFile()), vtest::standinBytes(0, kSize));
    EXPECT_TRUE(network::CacheManager::isComplete(dir(), "track"));
}

TEST_F(DiskCacheSourceTest, FarSeekOnAThrottledServerIssuesOneExactRangedRead) {
    const std::string path = "/bytes/600000";
    server_->addFault({{"match", path}, {"throttle", 100000}});
    auto s = makeSource(path);
    s->startDiskFill(multi_.get());
    ASSERT_TRUE(vtest::eventually([&] { return s->cachedBytes() > 0; }));
    std::vector<uint8_t> buf(8192);
    // The offset lies far beyond the prefix, so the source fetches these bytes with a request of
    // its own while the primary download goes on.
    ASSERT_EQ(s->readAt(500000, buf.data(), buf.size()), 8192);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), vtest::standinBytes(500000, 8192));
    EXPECT_LT(s->cachedBytes(), 500000) << "secondary bytes never enter the entry";
    auto log = requestsTo(path);
    ASSERT_EQ(log.size(), 2u);
    // HTTP ranges include their last byte: 500000 + 8192 - 1 = 508191. The range in the stats
    // below has an exclusive end, 508192.
    EXPECT_EQ(vtest::Standin::header(log[1], "Range"), "bytes=500000-508191");
    const auto stats = s->getStats();
    EXPECT_EQ(stats.secondaryBytes, 8192u);
    ASSERT_EQ(stats.secondaryRanges.size(), 1u);
    EXPECT_EQ(stats.secondaryRanges[0], (std::pair<int64_t, int64_t>(500000, 508192)));
    s->stopFill();
}

// How far a read starts past the prefix decides its way. With the prefix at 1000, an offset of
// 263144 (262144 ahead) waits for the primary, and 263145 sends a ranged request. The gate keeps
// the prefix fixed, since a moving one would shift this boundary.
TEST_F(DiskCacheSourceTest, WaitWindowBoundaryAndRefusedRangedReplies) {
    const std::string path = "/bytes/400000";
    // The primary delivers 1,000 bytes and then holds back until the test lets it go on:
    // the prefix stays put while the reads below run, however slowly.
    constexpr int64_t kPrefix = 1000;
    server_->addFault(
        {{"match", path}, {"pause_at", kPrefix}, {"pause_gate", "primary"}, {"times", 1}});
    auto s = makeSource(path);
    s->startDiskFill(multi_.get());
    ASSERT_TRUE(vtest::eventually([&] { return s->cachedBytes() == kPrefix; }));
    uint8_t buf[100];
    ASSERT_EQ(s->readAt(kPrefix + 262145, buf, sizeof buf), 100)
        << "one byte past the window: a ranged read";
    EXPECT_EQ(std::string(buf, buf + 100), vtest::standinBytes(kPrefix + 262145, 100));
    ASSERT_EQ(requestsTo(path).size(), 2u);
    EXPECT_EQ(vtest::Standin::header(requestsTo(path)[1], "Range"), "bytes=263145-263244");

    // A ranged read answered with the whole file (200) is an error, never audio.
    server_->addFault({{"match", path}, {"ignore_range", 1}, {"times", 1}});
    // 300000 is 299000 bytes past the prefix, beyond the window, so this read sends a request and
    // meets the fault.
    EXPECT_EQ(s->readAt(300000, buf, sizeof buf), -1);
    EXPECT_NE(s->getLastError().find("unexpected reply"), std::string::npos) << s->getLastError();
    ASSERT_EQ(requestsTo(path).size(), 3u);
    // So is a 206 for another range than the one asked for.
    server_->addFault({{"match", path}, {"range_shift", 7}, {"times", 1}});
    EXPECT_EQ(s->readAt(300000, buf, sizeof buf), -1);
    // A shift of 7 turns the requested 300000-300099 into 300007-300106, and the error text quotes
    // the range the server gave.
    EXPECT_NE(s->getLastError().find("bytes 300007-300106/400000"), std::string::npos)
        << s->getLastError();
    ASSERT_EQ(requestsTo(path).size(), 4u);
    EXPECT_EQ(s->getStats().secondaryBytes, 100u) << "only the first ranged read counted";
    // The prefix must still be 1000, or the next read would not start exactly at the window's
    // edge.
    ASSERT_EQ(s->cachedBytes(), kPrefix);

    // At the window's edge the read waits for the primary.
    ASSERT_TRUE(server_->openGate("primary"));
    ASSERT_EQ(s->readAt(kPrefix + 262144, buf, sizeof buf), 100);
    EXPECT_EQ(std::string(buf, buf + 100), vtest::standinBytes(kPrefix + 262144, 100));
    // No fifth request: the bytes came with the primary download.
    EXPECT_EQ(requestsTo(path).size(), 4u);
    ASSERT_TRUE(ended(s));
    EXPECT_TRUE(s->isFullyCached());
}

TEST_F(DiskCacheSourceTest, ThreeRetriesWithoutProgressThenStop) {
    const std::string path = "/bytes/50000";
    // Without a times limit the fault hits each attempt, and a drop at byte 0 means that none of
    // them makes progress.
    server_->addFault({{"match", path}, {"drop_at", 0}});
    auto s = makeSource(path);
    s->startDiskFill(multi_.get());
    ASSERT_TRUE(ended(s));
    EXPECT_TRUE(s->primaryDone());
    EXPECT_FALSE(s->isFullyCached());
    ASSERT_TRUE(vtest::eventually([&] { return requestsTo(path).size() == 4u; }));
    // Leaves time for an unwanted fifth request to show up; the wait above is satisfied as soon as
    // the fourth is logged.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(requestsTo(path).size(), 4u) << "the first attempt and three retries";
    uint8_t b;
    // With nothing cached and no download left to wait for, the read gives an error, not the 0
    // that stands for the end of the data.
    EXPECT_EQ(s->readAt(0, &b, 1), -1);
}

TEST_F(DiskCacheSourceTest, RejectedDownloadDeletesTheEntry) {
    const std::string path = "/bytes/5000";
    server_->addFault({{"match", path}, {"status", 404}});
    auto s = makeSource(path);
    struct stat st;
    // Opening alone already creates the data file, so its absence after the 404 shows that it was
    // deleted.
    ASSERT_EQ(::stat(dataFile().c_str(), &st), 0);
    s->startDiskFill(multi_.get());
    ASSERT_TRUE(ended(s));
    EXPECT_EQ(s->getLastError(), "HTTP error 404");
    EXPECT_EQ(s->size(), 0);
    EXPECT_NE(::stat(dataFile().c_str(), &st), 0);
    EXPECT_FALSE(store_->getEntry("track"));
    EXPECT_EQ(requestsTo(path).size(), 1u) << "a rejection is not retried";
}

TEST_F(DiskCacheSourceTest, StopFillWakesAWaitingReaderAndDropsLateChunks) {
    const std::string path = "/bytes/200000";
    server_->addFault({{"match", path}, {"pause_at", 1000}, {"pause_ms", 3000}});
    auto s = makeSource(path);
    s->startDiskFill(multi_.get());
    ASSERT_TRUE(vtest::eventually([&] { return s->cachedBytes() == 1000; }));
    // Starts at 1, which neither a failed read (-1) nor a full one (10) would leave behind.
    std::atomic<int64_t> result{1};
    std::thread reader([&] {
        uint8_t b[10];
        result = s->readAt(5000, b, sizeof b);
    });
    // Gives the reader time to block. Offset 5000 is 4000 bytes past the prefix, inside the wait
    // window, so it waits for the primary instead of sending a request.
    std::this_thread::sleep_for(100ms);
    s->stopFill();
    reader.join();
    EXPECT_EQ(result.load(), -1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s->cachedBytes(), 1000) << "nothing is stored after the stop";
}

// A completion callback set while the last bytes arrive runs once: the look at whether
// the entry is complete and the store of the callback are one step for the download.
TEST_F(DiskCacheSourceTest, ACompletionCallbackSetAsTheLastBytesArriveRunsOnce) {
    int lost = 0;
    // The overlap being tested is short, so it is tried up to 150 times. A new key per round keeps
    // a finished entry from being found again, and a new gate holds back each round's last byte.
    for (int i = 0; i < 150 && lost == 0; ++i) {
        const std::string gate = "last-" + std::to_string(i);
        auto s =
            makeSource("/bytes/4096?pause_at=4095&pause_gate=" + gate, "key-" + std::to_string(i));
        s->startDiskFill(multi_.get());
        ASSERT_TRUE(vtest::eventually([&] { return s->cachedBytes() == 4095; }));
        std::atomic<int> completions{0};
        ASSERT_TRUE(server_->openGate(gate));
        // Set right after the gate opens, so byte 4096 may arrive before, during or after this
        // call. Each order has to give exactly one completion.
        s->setDiskFillCompleteCallback([&] { ++completions; });
        ASSERT_TRUE(ended(s));
        ASSERT_TRUE(s->isFullyCached());
        // The download has ended: a completion it told is done, and none comes later.
        if (completions.load() != 1) ++lost;
        EXPECT_EQ(completions.load(), 1) << "round " << i;
        s->close();
    }
}

}  // namespace
