/*
 * Checks the memory read-ahead that sits on top of a disk cache source, and the ring buffer type
 * on its own. The fixture writes a complete track into a temporary cache store and opens it as the
 * disk layer, and each test puts its own memory source over that. Reads go through readN, which
 * keeps the fill thread started and gathers short reads. Cache counters show whether bytes came
 * from memory or disk, and the buffering callback shows which state was reported with which
 * target.
 */
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/cache_stats.h"
#include "engine/audio/cache/disk_cache_source.h"
#include "engine/audio/cache/memory_read_ahead_source.h"
#include "engine/audio/cache/stream_buffer.h"
#include "tests/engine/foundation/http_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using player::ActiveDiskCacheSource;
using player::ActiveMemoryCacheSource;
using player::BufferingState;
using player::CacheStats;

// 307,200 bytes, more than twice the 131,072-byte window used below, so a seek can land outside
// the buffered range.
constexpr size_t kTrackBytes = 300 * 1024;

// A memory read-ahead over a real disk cache source whose entry is complete, so the
// fill thread reads real files and never the network.
class ReadAheadTest : public ::testing::Test {
protected:
    // The order matters: the entry is written, finalized and closed before the disk source opens
    // the same key "t". The last check guards the premise that the entry is complete.
    void SetUp() override {
        store_ =
            std::make_shared<network::CacheManager>(network::CacheConfig{tmp_.path().string(), 0});
        auto e = store_->createEntry("t", -1);
        ASSERT_TRUE(e);
        const std::string bytes = vtest::standinBytes(0, kTrackBytes);
        ASSERT_TRUE(store_->writeToCache(e.get(), 0, reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size()));
        store_->finalizeEntry(e.get());
        store_->closeEntry(e.get());
        disk_ = std::make_shared<ActiveDiskCacheSource>(ActiveDiskCacheSource::Config{}, store_);
        ASSERT_TRUE(disk_->open("http://127.0.0.1:9/never", "t"));
        ASSERT_TRUE(disk_->isFullyCached());
    }
    std::unique_ptr<ActiveMemoryCacheSource> makeMemory(uint64_t ahead, uint64_t back) {
        ActiveMemoryCacheSource::Config c;
        c.aheadBytes = ahead;
        c.backBytes = back;
        c.readChunkBytes = 16384;
        auto m = std::make_unique<ActiveMemoryCacheSource>(disk_, c);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(m->open());
        return m;
    }
    // Collects up to n bytes, since one read may return fewer. It stops at the end or on an error
    // and returns what it has, so a short result shows up in the caller's comparison.
    static std::string readN(ActiveMemoryCacheSource& m, size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            m.startFilling();
            const int64_t r = m.read(reinterpret_cast<uint8_t*>(&out[got]), n - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

    // Declared first and so destroyed last: the directory outlives the store and the disk source
    // that use it.
    vtest::TempDir tmp_;
    std::shared_ptr<network::CacheManager> store_;
    std::shared_ptr<ActiveDiskCacheSource> disk_;
};

TEST_F(ReadAheadTest, RebufferTargetsFollowTheBitRate) {
    auto m = makeMemory(4 * 1024 * 1024, 262144);
    struct Case {
        int32_t bitrate;
        int32_t underflows;
        bool cached;
        uint64_t target;
    };
    // The target is bytes per second times two seconds plus half a second per underflow, at most
    // five. 1,411,200 bps is 176,400 bytes/s, so one underflow gives 2.5 s or 441,000 bytes, and 6
    // or 20 give 882,000.
    const Case cases[] = {
        {1411200, 1, false, 441000},  // 2.5 s
        {1411200, 4, false, 705600},  // 4 s
        {1411200, 6, false, 882000},  // 5 s
        {1411200, 20, false, 882000}, {1411200, 0, false, 352800},
        {1411200, 3, true, 352800},  // a complete file needs two seconds only
        {0, 5, false, 131072},        {64000, 1, false, 131072},  // never below 128 KiB
    };
    for (const auto& c : cases) {
        m->detectedBitrate = c.bitrate;
        m->underflowCount = c.underflows;
        EXPECT_EQ(m->computeTargetBuffer(c.cached), c.target)
            << c.bitrate << " bps, " << c.underflows << " underflows";
    }
    // With a slow network the base grows: 176.4 kB/s over 100 kbps.
    m->detectedBitrate = 1411200;
    m->underflowCount = 1;
    m->triggerRebuffer(false, 100.0);
    // The two-second base is scaled by 176.4 / 100 = 1.764 to 3.528 s. The one underflow adds 0.5
    // s, and 4.028 s times 176,400 is 710,539 bytes.
    EXPECT_EQ(m->rebufferTarget.load(), 710539u);
    m->triggerRebuffer(false, 0.0);
    // A speed of 0 leaves the base at two seconds, so the target falls back to 2.5 s.
    EXPECT_EQ(m->rebufferTarget.load(), 441000u);
    // Never beyond the window.
    auto small = makeMemory(262144, 0);
    small->detectedBitrate = 1411200;
    small->underflowCount = 6;
    small->triggerRebuffer(false, 0.0);
    // Six underflows ask for 882,000 bytes, but a target larger than the read-ahead window could
    // never be filled, so it is cut to 262,144.
    EXPECT_EQ(small->rebufferTarget.load(), 262144u);
}

TEST_F(ReadAheadTest, SeekBackInsideTheWindowIsServedFromMemory) {
    CacheStats stats;
    // The disk source keeps a pointer to this local object, so it has to be detached before the
    // test ends.
    disk_->setStats(&stats);
    auto m = makeMemory(131072, 32768);
    m->setStats(&stats);
    ASSERT_EQ(readN(*m, 1000), vtest::standinBytes(0, 1000));
    // Let the window fill completely, then nothing more is read from disk.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m->bufferedBytes() < 131072 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Counters are sampled only once the window is full; until then the fill thread would still be
    // changing them.
    ASSERT_EQ(m->bufferedBytes(), 131072u);
    const auto before = stats.counters();

    // The reader stands at 1000, so this goes back 100 bytes, well within the 32,768 kept behind
    // it.
    ASSERT_TRUE(m->seek(900, 0));
    EXPECT_EQ(m->tell(), 900);
    EXPECT_EQ(readN(*m, 100), vtest::standinBytes(900, 100));
    ASSERT_TRUE(m->seek(50000, 0));  // forward, still buffered
    EXPECT_EQ(readN(*m, 100), vtest::standinBytes(50000, 100));
    // Served from the ring: no read missed it (the room the forward seek made is the fill
    // thread's to refill from disk meanwhile).
    EXPECT_EQ(stats.counters().memMisses, before.memMisses)
        << "both seeks were served from the ring";
    // Two reads of 100 bytes each, both counted as memory hits.
    EXPECT_EQ(stats.counters().memHitBytes, before.memHitBytes + 200);
    const uint64_t diskHits = stats.counters().diskHits;

    // Beyond the window the ring restarts there and refills from disk.
    ASSERT_TRUE(m->seek(250000, 0));
    // After the last read at 50,100 the window reaches 181,172 at most, so 250,000 cannot be in
    // the ring.
    EXPECT_EQ(readN(*m, 5000), vtest::standinBytes(250000, 5000));
    EXPECT_GT(stats.counters().diskHits, diskHits);

    // The end: a reader at the size gets 0 at once.
    ASSERT_TRUE(m->seek(-10, 2));
    // 100 bytes are asked for, but only 10 remain from position 307,190.
    EXPECT_EQ(readN(*m, 100), vtest::standinBytes(kTrackBytes - 10, 10));
    uint8_t b;
    EXPECT_EQ(m->read(&b, 1), 0);
    EXPECT_FALSE(m->seek(-1, 0));
    EXPECT_STREQ(m->getLastError(), "Seek position cannot be negative");
    EXPECT_FALSE(m->seek(0, 7));
    EXPECT_STREQ(m->getLastError(), "Invalid whence");
    m->close();
    // The fixture's disk source outlives the local counters, so the pointer is cleared here.
    disk_->setStats(nullptr);
}

TEST_F(ReadAheadTest, ReadyIsReportedOnlyOnceTheBitRateIsKnown) {
    auto m = makeMemory(131072, 0);
    std::mutex mu;
    std::vector<std::pair<BufferingState, uint64_t>> reports;
    m->setBufferingCallback([&](BufferingState s, uint64_t, uint64_t target) {
        std::lock_guard<std::mutex> lock(mu);
        reports.emplace_back(s, target);
    });
    m->triggerRebuffer(true, 0.0);  // bit rate unknown: 128 KiB
    ASSERT_EQ(readN(*m, 4096), vtest::standinBytes(0, 4096));
    {
        // The callback takes the same mutex, so this lock is confined to a block and released
        // before the next rebuffer.
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_EQ(reports.size(), 1u);
        // The read succeeds, yet Ready is held back because no bit rate has been set.
        EXPECT_EQ(reports[0].first, BufferingState::Buffering);
        EXPECT_EQ(reports[0].second, 131072u);
    }
    m->detectedBitrate = 320000;  // 40 kB/s: two seconds are 80,000 bytes
    m->triggerRebuffer(true, 0.0);
    ASSERT_EQ(readN(*m, 4096), vtest::standinBytes(4096, 4096));
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].first, BufferingState::Ready);
    // 80,000 bytes is below the 128 KiB floor, so the reported target stays at 131,072.
    EXPECT_EQ(reports[1].second, 131072u);
}

TEST_F(ReadAheadTest, UnknownSizeAndClosedSource) {
    auto fresh = std::make_shared<ActiveDiskCacheSource>(ActiveDiskCacheSource::Config{}, store_);
    // The key "other" has no cached entry, so the source opens without a known size.
    ASSERT_TRUE(fresh->open("http://127.0.0.1:9/never", "other"));
    ActiveMemoryCacheSource m(fresh, ActiveMemoryCacheSource::Config{});
    uint8_t b;
    EXPECT_EQ(m.read(&b, 1), -1);
    EXPECT_STREQ(m.getLastError(), "Not opened");
    ASSERT_TRUE(m.open());
    // An offset from the end cannot be turned into a position without the size, so the seek fails
    // with its own message.
    EXPECT_FALSE(m.seek(-10, 2));
    EXPECT_STREQ(m.getLastError(), "Cannot seek from end - size unknown");
}

TEST(StreamBuffer, KeepsBytesBehindTheReaderWithoutOverwritingThem) {
    // Room for 8 unread bytes, plus 4 already read ones kept for seeking back.
    network::StreamBuffer ring(8, 4);
    ASSERT_TRUE(ring.allocate());
    const uint8_t data[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    ASSERT_TRUE(ring.write(data, 8));
    // With 8 bytes unread the ring is full, and even one more is refused rather than overwriting.
    EXPECT_FALSE(ring.write(data, 1));
    uint8_t out[12];
    ASSERT_EQ(ring.read(out, 6), 6u);
    EXPECT_EQ(ring.backAvailable(), 4u);
    // Two of the eight bytes are still unread, which leaves room for six; the four kept behind do
    // not reduce it.
    EXPECT_EQ(ring.freeAhead(), 6u);
    ASSERT_TRUE(ring.write(data + 8, 4));  // wraps
    // Bytes 2 to 5 are the four kept behind position 6, so 2 is the oldest one that can be
    // reached.
    EXPECT_TRUE(ring.seek(2));
    EXPECT_FALSE(ring.seek(1)) << "only four bytes are kept behind";
    // From position 2 up to the last written byte, 11, there are ten bytes, so a request for 12
    // comes back short.
    ASSERT_EQ(ring.read(out, 12), 10u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 10), std::vector<uint8_t>(data + 2, data + 12));
    // Position 12 is one past the last byte written, and the seek is refused.
    EXPECT_FALSE(ring.seek(12));
}

}  // namespace
