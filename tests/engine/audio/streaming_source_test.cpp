/*
 * Plays tracks from a local test server through the caching source and compares the bytes with the
 * generated originals. A source is given its multi handle, opened, told to precache and then read
 * to the end, while the download and the disk entry advance on their own; state that settles later
 * is therefore polled. Log lines are captured where the test needs to see what was reported. Two
 * tests make the disk cache fail, by filling it and by blocking its folder, and expect playback to
 * go on regardless. The closing tests check the pure rules for log URLs, buffer sizes and cache
 * keys.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/audio/cache/streaming_source_request.h"
#include "engine/audio/source/streaming_log_url.h"
#include "engine/foundation/logger.h"
#include "tests/engine/audio/cache_net_fixture.h"
#include "tests/engine/audio/small_filesystem.h"

namespace {

using namespace std::chrono_literals;
using player::StreamingCacheSource;

// Log lines as the logger thread writes them (tag and text).
class LogCapture {
public:
    explicit LogCapture(const std::string& dir) {
        AudioLogger::getInstance().setLogDirectory(dir.c_str());
        AudioLogger::getInstance().init();
        AudioLogger::getInstance().setLogCallback([this](const AudioLogger::LogMessage& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::string(m.tag) + ": " + m.text);
        });
    }
    // The callback holds this, so the logger must be done with it before mutex_ and lines_ are
    // destroyed.
    ~LogCapture() {
        AudioLogger::getInstance().deinit();
        AudioLogger::getInstance().setLogCallback(nullptr);
    }
    // Returns a copy taken under the lock, since the logger may append while the caller iterates.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class StreamingSourceTest : public vtest::CacheNetTest {
protected:
    // The memory window is 131072 + 16384 = 147456 bytes, less than half of the 350000-byte track,
    // so such a track cannot sit in memory whole. Sources built with the same key share one entry
    // through store_.
    StreamingCacheSource::Config config(const std::string& key) {
        StreamingCacheSource::Config c;
        c.memAheadBytes = 131072;
        c.memBackBytes = 16384;
        c.disk.settings.directory = dir();
        c.cacheKey = key;
        c.cacheManager = store_;
        return c;
    }
    // Stops on an error as well as at the end, so a failed read shows up as a string that is too
    // short.
    static std::string readToEnd(StreamingCacheSource& s) {
        std::string out;
        std::vector<uint8_t> buf(7000);
        for (;;) {
            const int64_t n = s.read(buf.data(), buf.size());
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
        }
        return out;
    }
};

TEST_F(StreamingSourceTest, StreamsAThrottledTrackByteExactWhileItDownloads) {
    constexpr size_t kSize = 350000;
    const std::string path = "/bytes/350000";
    // The throttle stretches the download so that reading overlaps it.
    server_->addFault({{"match", path}, {"throttle", 1500000}});
    StreamingCacheSource s(server_->url(path + "?type=audio/flac"), config("key-1"));
    s.setCurlMulti(multi_.get());
    // Stats can be asked for before open(): the total is -1 for unknown and nothing is buffered,
    // whereas a read fails with a message.
    const auto closed = s.getStats();
    EXPECT_EQ(closed.totalSize, -1);
    EXPECT_EQ(closed.memBufferedBytes, 0u);
    EXPECT_TRUE(closed.secondaryRanges.empty());
    uint8_t b;
    EXPECT_EQ(s.read(&b, 1), -1);
    EXPECT_STREQ(s.getLastError(), "Not opened");

    ASSERT_TRUE(s.open());
    s.startPrecaching();
    const std::string got = readToEnd(s);
    EXPECT_EQ(got.size(), kSize);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 350000-byte strings.
    EXPECT_TRUE(got == vtest::standinBytes(0, kSize));
    EXPECT_TRUE(s.isEof());
    EXPECT_EQ(s.getContentType(), "audio/flac");
    // Back to the start: the entry is on disk now.
    ASSERT_TRUE(s.seek(1000, 0));
    std::vector<uint8_t> buf(100);
    ASSERT_EQ(s.read(buf.data(), buf.size()), 100);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), vtest::standinBytes(1000, 100));
    // The last byte can be read before the disk entry is finished, so completion is polled before
    // the exact figures are checked.
    ASSERT_TRUE(vtest::eventually([&] { return s.getStats().fullyCached; }));
    const auto stats = s.getStats();
    EXPECT_EQ(stats.diskCachedBytes, static_cast<int64_t>(kSize));
    EXPECT_EQ(stats.totalSize, static_cast<int64_t>(kSize));
    EXPECT_DOUBLE_EQ(stats.percentCached, 100.0);
    s.close();
}

TEST_F(StreamingSourceTest, LogLinesNeverCarryTheToken) {
    const std::string path = "/bytes/20000";
    std::vector<std::string> lines;
    {
        // Declared outside the source's scope, so lines logged while the source is destroyed are
        // captured too.
        LogCapture logs(dir());
        {
            StreamingCacheSource s(server_->url(path + "?X-Plex-Token=sekr1t"), config(""));
            s.setCurlMulti(multi_.get());
            // Set before open() so that the lines logged while opening carry the tag as well.
            s.setStreamTag("S3");
            ASSERT_TRUE(s.open());
            s.startPrecaching();
            std::string got;
            std::vector<uint8_t> buf(4096);
            for (;;) {
                const int64_t n = s.read(buf.data(), buf.size());
                if (n <= 0) break;
                got.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
            }
            EXPECT_EQ(got.size(), 20000u);
        }
        // The same URL written by any component is masked by the logger itself.
        logInfo("StreamCache", "raw %s", server_->url(path + "?X-Plex-Token=sekr1t").c_str());
        // Lines arrive on the logger's thread, so wait for the one logged last before taking the
        // copy.
        ASSERT_TRUE(vtest::eventually([&] {
            for (const auto& l : logs.lines())
                if (l.find("raw ") != std::string::npos) return true;
            return false;
        }));
        lines = logs.lines();
    }
    bool cache = false, disk = false, mem = false, masked = false;
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("sekr1t"), std::string::npos) << l;
        // rfind with position 0 matches only at the start of the line, which makes it a prefix
        // test; |= remembers a hit from any line.
        cache |= l.rfind("S3/Cache:", 0) == 0;
        disk |= l.rfind("S3/Disk:", 0) == 0;
        mem |= l.rfind("S3/Mem:", 0) == 0;
        masked |= l.find("X-Plex-Token=***") != std::string::npos;
    }
    EXPECT_TRUE(cache && disk && mem) << "the stream tag reaches both halves";
    EXPECT_TRUE(masked);
}

TEST_F(StreamingSourceTest, CompleteEntryOpensFullyCachedWithoutTheNetwork) {
    const std::string path = "/bytes/30000";
    {
        StreamingCacheSource first(server_->url(path), config("k"));
        first.setCurlMulti(multi_.get());
        ASSERT_TRUE(first.open());
        bool done = false;
        // The callback may run on another thread, hence the lock around done on both sides.
        std::mutex m;
        first.onReady([&] {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        });
        // Nothing is read from this source: precaching alone has to fill the entry.
        first.startPrecaching();
        ASSERT_TRUE(vtest::eventually([&] {
            std::lock_guard<std::mutex> lock(m);
            return done;
        }));
    }
    // Counted once the first source is gone; the same count at the end proves that the second one
    // sent no request.
    const size_t requests = requestsTo(path).size();
    StreamingCacheSource s(server_->url(path), config("k"));
    s.setCurlMulti(multi_.get());
    ASSERT_TRUE(s.open());
    EXPECT_TRUE(s.getStats().fullyCached);
    bool ready = false;
    // A plain bool is enough here, because with a complete entry the callback runs inside onReady
    // itself.
    s.onReady([&] { ready = true; });
    EXPECT_TRUE(ready);
    s.startPrecaching();
    EXPECT_EQ(readToEnd(s), vtest::standinBytes(0, 30000));
    EXPECT_EQ(requestsTo(path).size(), requests);
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
int countContaining(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The cache folder's file system fills up while a track streams into it: the track still
// plays byte for byte (from memory and ranged requests), the partial entry is removed and
// its space given back, another track's complete entry stays, and one line says so.
TEST_F(StreamingSourceTest, FullDiskStopsCachingButTheTrackPlaysOn) {
    // The limit is 1048576 bytes, so the 100000-byte track fits and the 3000000-byte one fails
    // partway. This holds for a small file system and for a per-file limit alike.
    constexpr uint64_t kDiskBytes = 1 << 20;
    constexpr size_t kOther = 100000;
    constexpr size_t kSize = 3000000;
    vtest::SmallFilesystem disk(tmp_.path() / "small", kDiskBytes);
    ASSERT_TRUE(disk.ready()) << "neither a tmpfs nor a file-size limit could be set up";
    auto store = std::make_shared<network::CacheManager>(network::CacheConfig{disk.dir(), 0});
    // The directory and the manager must be replaced together, or the source would write to one
    // folder while its entries are tracked in another.
    auto cfg = [&](const std::string& key) {
        StreamingCacheSource::Config c = config(key);
        c.disk.settings.directory = disk.dir();
        c.cacheManager = store;
        return c;
    };
    std::vector<std::string> lines;
    {
        LogCapture logs(dir());
        {
            StreamingCacheSource other(server_->url("/bytes/100000"), cfg("other"));
            other.setCurlMulti(multi_.get());
            ASSERT_TRUE(other.open());
            other.startPrecaching();
            ASSERT_EQ(readToEnd(other), vtest::standinBytes(0, kOther));
            // The other entry has to be complete before the disk fills, as its survival is checked
            // later.
            ASSERT_TRUE(vtest::eventually([&] { return other.getStats().fullyCached; }));
        }
        // Measured with the other entry already in place, so a later difference comes from the
        // track alone.
        const uint64_t freeBefore = disk.freeBytes();
        const std::string path = "/bytes/3000000";
        StreamingCacheSource s(server_->url(path + "?type=audio/flac"), cfg("track"));
        s.setCurlMulti(multi_.get());
        s.setStreamTag("S7");
        ASSERT_TRUE(s.open());
        s.startPrecaching();
        std::string got;
        // Kept outside the loop so that the failure message can tell a normal end (0) from an
        // error (negative).
        int64_t last = 0;
        {
            std::vector<uint8_t> buf(7000);
            for (;;) {
                last = s.read(buf.data(), buf.size());
                if (last <= 0) break;
                got.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(last));
            }
        }
        EXPECT_EQ(got.size(), kSize) << "last read " << last << ": " << s.getLastError();
        EXPECT_TRUE(got == vtest::standinBytes(0, kSize)) << "the track plays on, byte exact";
        EXPECT_TRUE(s.isEof());
        // Asserted first because the next line dereferences it.
        ASSERT_TRUE(s.diskSource());
        EXPECT_TRUE(s.diskSource()->isUncached());
        const auto stats = s.getStats();
        EXPECT_FALSE(stats.fullyCached);
        EXPECT_EQ(stats.diskCachedBytes, 0);
        // The entry no longer counts on disk, so bytes fetched outside the main download must show
        // up here.
        EXPECT_GT(stats.secondaryBytes, 0);
        // A seek back is served too, now from the network.
        ASSERT_TRUE(s.seek(1000, SEEK_SET));
        std::vector<uint8_t> buf(100);
        ASSERT_EQ(s.read(buf.data(), buf.size()), 100);
        EXPECT_EQ(std::string(buf.begin(), buf.end()), vtest::standinBytes(1000, 100));

        struct stat st;
        // A non-zero result means that the file cannot be found; the store is asked separately,
        // since it could still list an entry whose file is gone.
        EXPECT_NE(::stat(network::CacheManager::cachePath(disk.dir(), "track").c_str(), &st), 0)
            << "the partial entry is removed";
        EXPECT_FALSE(store->getEntry("track"));
        EXPECT_TRUE(network::CacheManager::isComplete(disk.dir(), "other"));
        // Compares the stored bytes too, as a completeness mark alone would not reveal damaged
        // content.
        EXPECT_EQ(fileBytes(network::CacheManager::cachePath(disk.dir(), "other")),
                  vtest::standinBytes(0, kOther));
        // Under a mere file-size limit the free space is that of the host's file system, which
        // other processes change. The check allows 16384 bytes of slack: with 900000 free before,
        // 883616 still passes.
        if (disk.mounted()) {
            EXPECT_GE(disk.freeBytes() + 16384, freeBefore) << "the space is given back";
        }
        // Close first, then wait for the message to reach the capture, as logging is asynchronous.
        s.close();
        ASSERT_TRUE(vtest::eventually(
            [&] { return countContaining(logs.lines(), "S7/Disk: Cache write failed") > 0; }));
        lines = logs.lines();
    }
    // Many writes could fail over 3000000 bytes, yet the failure must be reported a single time.
    EXPECT_EQ(countContaining(lines, "Cache write failed"), 1) << "said once";
    EXPECT_EQ(countContaining(lines, "caching stopped for this track"), 1);
}

// A cache folder in which no entry can be made at all: the track plays from the network.
TEST_F(StreamingSourceTest, EntryThatCannotBeMadeStreamsFromTheNetwork) {
    const std::string blocked = network::CacheManager::cachePath(dir(), "k");
    // Cuts off the file name, leaving the folder that would hold the entry: /c/ab/f becomes /c/ab.
    const std::string fanOut = blocked.substr(0, blocked.rfind('/'));
    // A regular file then takes the folder's place, so creating anything below it fails with
    // ENOTDIR. Unlike removed permissions, this also stops root.
    std::filesystem::remove_all(fanOut);
    { std::ofstream(fanOut) << "not a folder"; }
    std::vector<std::string> lines;
    {
        LogCapture logs(dir());
        StreamingCacheSource s(server_->url("/bytes/200000"), config("k"));
        s.setCurlMulti(multi_.get());
        ASSERT_TRUE(s.open());
        s.startPrecaching();
        EXPECT_TRUE(readToEnd(s) == vtest::standinBytes(0, 200000));
        // The bytes alone would not show this: a working cache would deliver the same ones.
        EXPECT_TRUE(s.diskSource()->isUncached());
        s.close();
        ASSERT_TRUE(vtest::eventually(
            [&] { return countContaining(logs.lines(), "could not be created") > 0; }));
        lines = logs.lines();
    }
    // The text in brackets is the system's message for ENOTDIR, so the line must carry the real
    // cause.
    EXPECT_EQ(countContaining(lines, "Cache entry could not be created (Not a directory)"), 1);
}

TEST(StreamingLogUrl, ShortensWithoutQuery) {
    // Scheme, host and query are all dropped, which keeps a token in the query out of the log.
    EXPECT_EQ(
        player::shortUrlForLog("https://host:32400/library/parts/1/file.flac?X-Plex-Token=abc"),
        "/library/parts/1/file.flac");
    // The path has 101 characters and the result keeps the last 80, so the leading slash is gone
    // and only the letters remain.
    const std::string longPath = "/" + std::string(100, 'a');
    EXPECT_EQ(player::shortUrlForLog("http://h" + longPath + "?q=1"), std::string(80, 'a'));
    // Text without a scheme or path comes back unchanged.
    EXPECT_EQ(player::shortUrlForLog("ab"), "ab");
}

TEST(StreamingSourceRules, ReadAheadSizingAndCacheKey) {
    struct Case {
        int64_t kbps;
        uint64_t ahead;
        uint64_t back;
    };
    // Read-ahead is ten seconds of audio, kept between 4194304 and 20971520 bytes: 5000 kbps is
    // 625000 bytes a second, hence 6250000, while 320 kbps would give just 400000 and is raised to
    // the floor. The part kept behind is an eighth of that, at most 2097152: 20000000 / 8 =
    // 2500000 is cut down.
    const Case cases[] = {
        {0, 4194304, 524288},       {320, 4194304, 524288},     {5000, 6250000, 781250},
        {16000, 20000000, 2097152}, {20000, 20971520, 2097152},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(player::streamingMemAheadBytes(c.kbps), c.ahead) << c.kbps;
        EXPECT_EQ(player::streamingMemBackBytes(c.ahead), c.back) << c.kbps;
    }
    const std::string base = network::CacheManager::computeCacheKey("server-1", "42");
    // The variant is appended to the key, so a converted copy and the original never share an
    // entry. Without a rating key there is no key at all.
    EXPECT_EQ(player::streamingCacheKey("server-1", "42", ":opus:128"), base + ":opus:128");
    EXPECT_EQ(player::streamingCacheKey("server-1", "", ""), "");

    vtest::TempDir tmp;
    player::StreamingSourceRequest r;
    r.serverId = "server-1";
    r.ratingKey = "42";
    // The source is built but not opened here, so nothing has to listen at this address.
    r.url = "http://127.0.0.1:9/t";
    r.variant = ":opus:128";
    r.transcoded = true;
    r.bitrateKbps = 5000;
    r.cacheDirectory = tmp.path().string();
    r.cacheSizeLimit = 1 << 30;
    const auto made = player::makeStreamingSource(r);
    ASSERT_TRUE(made.source);
    // Set for a transcoded request; the last check flips that flag alone and expects it to be
    // empty.
    EXPECT_TRUE(made.noteOpened);
    const auto& c = made.source->config();
    // 5000 kbps must reach the config as the sizes from the table above.
    EXPECT_EQ(c.memAheadBytes, 6250000u);
    EXPECT_EQ(c.memBackBytes, 781250u);
    EXPECT_EQ(c.fillThreadPriority, 0);
    EXPECT_TRUE(c.disk.downloadFromStart);
    EXPECT_TRUE(c.transcoded);
    EXPECT_EQ(c.disk.settings.maxSizeBytes, 1u << 30);
    EXPECT_EQ(c.cacheKey, base + ":opus:128");
    r.transcoded = false;
    EXPECT_FALSE(player::makeStreamingSource(r).noteOpened);
}

}  // namespace
