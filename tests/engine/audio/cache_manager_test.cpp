/*
 * Checks the cache store on a real temporary folder, from key hashing and the binary record format
 * to eviction and clearing. Many tests write entries through the store and then cut, replace or
 * age the files directly, so that the next lookup or pass has to cope with what is on disk.
 * Eviction order follows the data files' modification times, and protection goes by hash, so tests
 * pass urlToHash(key) and not the key. A pass runs directly through enforceQuota or in the
 * background after a changed limit; then waitForCleanup has to come before the results are
 * checked.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/cache_meta.h"
#include "engine/foundation/sha256.h"
#include "tests/support/temp_dir.h"

namespace {

using network::CacheManager;
using network::MetaRecord;

std::vector<uint8_t> bytesOf(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A record as an older release or a damaged disk would have left it.
std::vector<uint8_t> rawRecord(char digit, uint32_t number, int64_t total, int64_t cached,
                               size_t length, const char* info = "", int32_t infoValue = 0,
                               const char* type = "") {
    // Builds the full 76 bytes first: magic at 0, digit at 3, number at 4, total at 8, prefix at
    // 16, info text at 24, info value at 40 and type at 44.
    std::vector<uint8_t> b(76, 0);
    std::memcpy(b.data(), "QDF", 3);
    // The version is stored twice, as a digit and as a number. Separate parameters let a case make
    // the two disagree.
    b[3] = static_cast<uint8_t>(digit);
    // Shifting writes the lowest byte first on any machine: 5 becomes 05 00 00 00.
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(number >> (8 * i));
    for (int i = 0; i < 8; ++i)
        b[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(total) >> (8 * i));
    for (int i = 0; i < 8; ++i)
        b[16 + i] = static_cast<uint8_t>(static_cast<uint64_t>(cached) >> (8 * i));
    // strncpy fills the rest of the field with zeros and never writes more than 16 bytes, so a
    // long text cannot run into the info value.
    std::strncpy(reinterpret_cast<char*>(b.data() + 24), info, 16);
    for (int i = 0; i < 4; ++i)
        b[40 + i] = static_cast<uint8_t>(static_cast<uint32_t>(infoValue) >> (8 * i));
    std::strncpy(reinterpret_cast<char*>(b.data() + 44), type, 32);
    // Cutting comes last, so a shorter length drops the trailing fields: 24 bytes end before the
    // info text and 44 before the type.
    b.resize(length);
    return b;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // A failed assertion leaves this helper only; the calling test goes on.
    ASSERT_NE(f, nullptr) << path;
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// A file that cannot be opened gives an empty vector, just as a file of zero bytes does.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Fixes the age of a file in whole seconds, so that eviction order does not depend on how fast the
// test wrote its entries.
void setMtime(const std::string& path, time_t seconds) {
    struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(path.c_str(), tv);
}

TEST(CacheKeys, HashAndKeyDerivation) {
    // The digits fit a hash that starts at 5381 and takes h * 33 + c for each character: 177670,
    // 5863208, then 193485963, which is b885c8b in hex, padded to 16 digits.
    EXPECT_EQ(CacheManager::urlToHash("abc"), "000000000b885c8b");
    EXPECT_EQ(CacheManager::urlToHash(""), "0000000000001505");
    // Scheme and path do not count: a full URL and its bare host and port give the same key.
    EXPECT_EQ(CacheManager::computeCacheKey("https://10.0.0.5:32400/library", "123"),
              CacheManager::computeCacheKey("10.0.0.5:32400", "123"));
    EXPECT_EQ(CacheManager::computeCacheKey("abcdef0123", "77"),
              player::sha256Hex("abcdef0123-77"));
    // The first digit of the hash names the subfolder, 0 here and f in the next check.
    EXPECT_EQ(CacheManager::cachePath("/c", "abc"), "/c/0/000000000b885c8b.cache");
    EXPECT_EQ(network::hashPath("/c", "f00", ".meta"), "/c/f/f00.meta");
}

// The last three fields are compared only for valid records, so rejected rows leave them zero or
// empty.
struct RecordCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
    int64_t total;
    int64_t cached;
    const char* type;
};

TEST(CacheMeta, ReadsVersionsThreeToFiveAndRejectsDamagedRecords) {
    // A version 3 record is whole at 24 bytes and a version 4 record at 44, so 43 bytes are
    // refused. A total of -1 means unknown and accepts a prefix of 300; a known total of 1000
    // accepts a prefix of 1000 but not 1001.
    const std::vector<RecordCase> cases = {
        {"v3 of exactly 24 bytes", rawRecord('3', 3, 1000, 500, 24), true, 1000, 500, ""},
        {"v4 with media info", rawRecord('4', 4, 1000, 1000, 44, "flac", 7), true, 1000, 1000, ""},
        {"v5 with content type", rawRecord('5', 5, 2000, 10, 76, "", 0, "audio/flac"), true, 2000,
         10, "audio/flac"},
        {"v5 unknown total", rawRecord('5', 5, -1, 300, 76), true, -1, 300, ""},
        {"v4 of 43 bytes", rawRecord('4', 4, 1000, 10, 43), false, 0, 0, ""},
        {"digit 5 with number 4", rawRecord('5', 4, 1000, 10, 76), false, 0, 0, ""},
        {"unknown digit", rawRecord('6', 6, 1000, 10, 76), false, 0, 0, ""},
        {"short", rawRecord('5', 5, 1000, 10, 23), false, 0, 0, ""},
        {"wrong magic",
         [] {
             auto b = rawRecord('5', 5, 1, 1, 76);
             b[0] = 'X';
             return b;
         }(),
         false, 0, 0, ""},
        {"negative prefix", rawRecord('5', 5, 1000, -4, 76), false, 0, 0, ""},
        {"total below unknown", rawRecord('5', 5, -7, 0, 76), false, 0, 0, ""},
        {"prefix beyond total", rawRecord('5', 5, 1000, 1001, 76), false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        MetaRecord r;
        EXPECT_EQ(network::parseMetaRecord(c.bytes.data(), c.bytes.size(), r), c.valid) << c.name;
        if (!c.valid) continue;
        EXPECT_EQ(r.totalSize, c.total) << c.name;
        EXPECT_EQ(r.cachedBytes, c.cached) << c.name;
        EXPECT_EQ(r.contentType, c.type) << c.name;
    }
    MetaRecord in;
    // Needs more than 32 bits, so a size cut to 32 bits on the way would not compare equal.
    in.totalSize = 123456789012;
    in.cachedBytes = 42;
    // This text and the content type are longer than their fields. The 16 and 32 bytes keep 15 and
    // 31 characters, which leaves room for a closing zero.
    in.mediaInfo = "a-much-too-long-media-info";
    in.mediaInfoValue = -3;
    in.contentType = "audio/x-some-extremely-long-content-type";
    const auto encoded = network::encodeMetaRecord(in);
    MetaRecord out;
    ASSERT_TRUE(network::parseMetaRecord(encoded.data(), encoded.size(), out));
    EXPECT_EQ(out.version, 5u);
    EXPECT_EQ(out.totalSize, in.totalSize);
    EXPECT_EQ(out.mediaInfo, "a-much-too-long");
    EXPECT_EQ(out.mediaInfoValue, -3);
    EXPECT_EQ(out.contentType.size(), 31u);
}

class CacheStoreTest : public ::testing::Test {
protected:
    std::string dir() const { return tmp_.path().string(); }
    std::string dataPath(const std::string& key) const {
        return CacheManager::cachePath(dir(), key);
    }
    std::string metaPath(const std::string& key) const {
        return network::hashPath(dir(), CacheManager::urlToHash(key), ".meta");
    }
    // A finished entry of `size` bytes written through the store.
    void makeEntry(CacheManager& store, const std::string& key, size_t size) {
        // The total is unknown (-1) while writing; finalizeEntry then settles it at the bytes
        // written, which makes the entry complete.
        auto e = store.createEntry(key, -1);
        ASSERT_TRUE(e);
        std::vector<uint8_t> data(size, 0x5a);
        ASSERT_TRUE(store.writeToCache(e.get(), 0, data.data(), data.size()));
        store.finalizeEntry(e.get());
        store.closeEntry(e.get());
    }
    vtest::TempDir tmp_;
};

TEST_F(CacheStoreTest, PrefixGrowsOnlyThroughContiguousWrites) {
    CacheManager store({dir(), 0});
    auto e = store.createEntry("track", -1);
    ASSERT_TRUE(e);
    const auto a = bytesOf("0123456789");
    ASSERT_TRUE(store.writeToCache(e.get(), 20, a.data(), a.size()));
    EXPECT_EQ(e->cachedBytes, 0) << "bytes past a gap do not extend the prefix";
    ASSERT_TRUE(store.writeToCache(e.get(), 0, a.data(), a.size()));
    // Bytes 5 to 14 overlap the prefix of 10 and extend it to 15. The block at 20 stays outside,
    // because 15 to 19 were never written.
    ASSERT_TRUE(store.writeToCache(e.get(), 5, a.data(), a.size()));
    EXPECT_EQ(e->cachedBytes, 15);
    uint8_t buf[32];
    EXPECT_EQ(store.readFromCache(e.get(), 15, buf, sizeof buf), 0);
    EXPECT_EQ(store.readFromCache(e.get(), 10, buf, sizeof buf), 5)
        << "a read straddling the prefix end is cut";
    // Offset 10 falls on the sixth character of the write made at 5, so the later write is the one
    // read back.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "56789");
    EXPECT_FALSE(store.writeToCache(e.get(), 0, a.data(), 0));
    store.finalizeEntry(e.get());
    store.closeEntry(e.get());
    EXPECT_TRUE(CacheManager::isComplete(dir(), "track"));

    auto again = store.getEntry("track");
    ASSERT_TRUE(again);
    // The total becomes the prefix of 15, not 30, where the block past the gap ended.
    EXPECT_EQ(again->totalSize, 15);
    EXPECT_EQ(again->cachedBytes, 15);
}

TEST_F(CacheStoreTest, LoadingRepairsOrRejectsWhatTheDiskHolds) {
    CacheManager store({dir(), 0});
    makeEntry(store, "short-data", 100);
    // The data file lost its tail: the claim is cut to what is there.
    ::truncate(dataPath("short-data").c_str(), 60);
    auto e = store.getEntry("short-data");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->cachedBytes, 60);
    EXPECT_EQ(e->savedBytes, 60);

    // A record without its data file is removed when looked up.
    makeEntry(store, "no-data", 10);
    ::unlink(dataPath("no-data").c_str());
    EXPECT_FALSE(store.getEntry("no-data"));
    struct stat st;
    EXPECT_NE(::stat(metaPath("no-data").c_str(), &st), 0);

    // A damaged record is no entry, and a new entry replaces both files.
    makeEntry(store, "damaged", 10);
    // Magic and version are intact here; the prefix of -1 alone makes the record invalid.
    writeFile(metaPath("damaged"), rawRecord('5', 5, 10, -1, 76));
    EXPECT_FALSE(store.getEntry("damaged"));
    EXPECT_FALSE(CacheManager::isComplete(dir(), "damaged"));
    auto fresh = store.createEntry("damaged", -1);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(readFile(dataPath("damaged")).size(), 0u);

    // Older versions written by earlier releases still load.
    makeEntry(store, "old", 24);
    // This record ends after the two sizes, so the content type loads as empty.
    writeFile(metaPath("old"), rawRecord('3', 3, 24, 24, 24));
    auto old = store.getEntry("old");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->cachedBytes, 24);
    EXPECT_TRUE(old->contentType.empty());
    EXPECT_TRUE(CacheManager::isComplete(dir(), "old"));
}

TEST_F(CacheStoreTest, QuotaEvictsLeastRecentlyUsedDownToEightyPercentAndSparesProtected) {
    CacheManager store({dir(), 0});
    // Ten entries of 100 bytes, oldest first; the oldest two are in use.
    std::vector<std::string> keys;
    for (int i = 0; i < 10; ++i) {
        keys.push_back("k" + std::to_string(i));
        makeEntry(store, keys.back(), 100);
        setMtime(dataPath(keys.back()), 1000000 + i * 10);
    }
    store.registerActiveHash(CacheManager::urlToHash(keys[0]));
    store.setQueueHashes({CacheManager::urlToHash(keys[1])});
    store.setMaxCacheSize(500);  // the first setting starts no pass
    // The total is not known before a pass has scanned the folder.
    EXPECT_FALSE(store.totalKnown());
    store.enforceQuota();
    // Target 400: six unprotected oldest go (k2..k7), the protected two and k8, k9 stay.
    for (int i = 0; i < 10; ++i) {
        struct stat st;
        const bool present = ::stat(dataPath(keys[i]).c_str(), &st) == 0;
        EXPECT_EQ(present, i < 2 || i >= 8) << keys[i];
    }
    EXPECT_TRUE(store.totalKnown());
    EXPECT_EQ(store.runningTotalBytes(), 400u);

    // Under the limit nothing goes.
    store.enforceQuota();
    // 400 bytes are above no limit here (500), so the pass leaves all four entries.
    EXPECT_EQ(store.scanCacheDirectory().size(), 4u);

    // Protected entries alone above the target: everything else goes and the pass stops.
    store.setQueueHashes({CacheManager::urlToHash(keys[1]), CacheManager::urlToHash(keys[8])});
    makeEntry(store, "big", 100);
    setMtime(dataPath("big"), 1000000);
    // Five entries make 500 bytes against a target of 160. The pass removes k9 and the new entry,
    // then stops at the 300 bytes of k0, k1 and k8, which are protected.
    store.setMaxCacheSize(200);  // second setting: a forced pass at once
    store.waitForCleanup();
    const auto left = store.scanCacheDirectory();
    EXPECT_EQ(left.size(), 3u);
    EXPECT_EQ(store.runningTotalBytes(), 300u);

    // A limit of 0 disables eviction.
    store.setMaxCacheSize(0);
    store.waitForCleanup();
    store.enforceQuota();
    EXPECT_EQ(store.scanCacheDirectory().size(), 3u);
}

TEST_F(CacheStoreTest, TenGibibyteLimitTargetsEightyPercent) {
    // Sparse files make an 11 GiB folder cheap.
    CacheManager store({dir(), 0});
    const uint64_t gib = 1024ull * 1024 * 1024;
    for (int i = 0; i < 11; ++i) {
        const std::string key = "g" + std::to_string(i);
        auto e = store.createEntry(key, -1);
        ASSERT_TRUE(e);
        store.closeEntry(e.get());
        // Grows the empty file to 1 GiB without writing data. The record knows nothing of these
        // bytes, so the scan has to count the size of the file.
        ASSERT_EQ(::truncate(dataPath(key).c_str(), static_cast<off_t>(gib)), 0);
        setMtime(dataPath(key), 2000000 + i);
    }
    store.setMaxCacheSize(10 * gib);
    store.enforceQuota();
    uint64_t sum = 0;
    for (const auto& item : store.scanCacheDirectory()) sum += item.size;
    // The target fits dividing before multiplying: 10737418240 / 100 = 107374182, times 80 is
    // 8589934560. Eight files of 1 GiB are 32 bytes too many, so four of the eleven go.
    EXPECT_LE(sum, 8589934560ull);
    EXPECT_EQ(sum, 7 * gib) << "8 GiB is 32 bytes above the target";
}

TEST_F(CacheStoreTest, ClearAllSparesProtectedAndForgetsTheTotal) {
    CacheManager store({dir(), 0});
    makeEntry(store, "gone", 50);
    makeEntry(store, "kept", 50);
    store.registerActiveHash(CacheManager::urlToHash("kept"));
    store.setMaxCacheSize(1 << 20);
    // Both entries fit the limit, so this pass evicts nothing and only makes the total known.
    store.enforceQuota();
    ASSERT_TRUE(store.totalKnown());
    const auto s = store.getStats();
    EXPECT_EQ(s.entryCount, 2u);
    EXPECT_EQ(s.completeCount, 2u);
    EXPECT_EQ(s.totalBytes, 100u);
    const auto cleared = store.clearAll();
    // The counts are of files, not entries: a data file and a record for each key. The freed bytes
    // include the 76-byte record, whereas totalBytes above counts data only.
    EXPECT_EQ(cleared.deletedCount, 2u);
    EXPECT_EQ(cleared.protectedCount, 2u);
    EXPECT_EQ(cleared.freedBytes, 50 + 76);
    EXPECT_FALSE(store.totalKnown());
    EXPECT_TRUE(store.getEntry("kept"));
    EXPECT_FALSE(store.getEntry("gone"));
}

TEST_F(CacheStoreTest, RestartEmptiesTheEntryForARewriteFromByteZero) {
    CacheManager store({dir(), 0});
    auto e = store.createEntry("r", -1);
    const auto a = bytesOf("abcdefghij");
    ASSERT_TRUE(store.writeToCache(e.get(), 0, a.data(), a.size()));
    // The 4 is the new total. Once four bytes are rewritten, the entry is complete without a
    // finalizeEntry call.
    ASSERT_TRUE(store.restartEntry(e.get(), 4));
    EXPECT_EQ(e->cachedBytes, 0);
    EXPECT_EQ(readFile(dataPath("r")).size(), 0u);
    ASSERT_TRUE(store.writeToCache(e.get(), 0, a.data(), 4));
    store.closeEntry(e.get());
    EXPECT_EQ(readFile(dataPath("r")), bytesOf("abcd"));
    EXPECT_TRUE(CacheManager::isComplete(dir(), "r"));
}

TEST_F(CacheStoreTest, AsyncCleanupNeverOutlivesTheStore) {
    for (int round = 0; round < 5; ++round) {
        // Held by pointer so that the store can be destroyed right after a pass has started. The
        // limit of 10 bytes gives that pass a 100-byte entry to delete.
        auto store = std::make_unique<CacheManager>(network::CacheConfig{dir(), 0});
        makeEntry(*store, "x" + std::to_string(round), 100);
        store->setMaxCacheSize(10);
        store->setMaxCacheSize(10);  // starts a pass on its own thread
        store.reset();               // waits for it
    }
    SUCCEED();
}

// An entry in a cache folder the player may not write fails with the folder's own errno
// (what the user is told), not the ENOENT of the file then missing its subfolder.
TEST_F(CacheStoreTest, AReadOnlyFolderIsReportedAsPermissionDenied) {
    CacheManager store({dir(), 0});
    ASSERT_EQ(::chmod(dir().c_str(), 0555), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The rights are dropped in a child process, because a setuid away from root cannot be taken
    // back and would affect the tests that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group changes first, since after setuid the right to change it is gone. _exit skips the
    // destructors and exit handlers copied from the parent, and the codes 2 and 3 tell a failed
    // drop from a failed write.
    if (child == 0) {
        // Root writes anywhere: the child takes a user's rights first.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        errno = 0;
        int err = store.createEntry("track", -1) ? 0 : errno;
        ::_exit(::write(fds[1], &err, sizeof err) == sizeof err ? 0 : 3);
    }
    int status = 0;
    // Waiting before reading cannot block the child, because one int fits into the pipe's buffer.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Stays -1 if nothing arrives, which matches neither success (0) nor EACCES.
    int err = -1;
    EXPECT_EQ(::read(fds[0], &err, sizeof err), static_cast<ssize_t>(sizeof err));
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(err, EACCES) << std::strerror(err);
}

TEST(CacheStoreDisabled, EmptyFolderDoesNothing) {
    // Without a folder the store is switched off: creating and looking up give no entry, and
    // clearing deletes nothing.
    CacheManager store({"", 0});
    EXPECT_FALSE(store.createEntry("a", -1));
    EXPECT_FALSE(store.getEntry("a"));
    const auto c = store.clearAll();
    EXPECT_EQ(c.deletedCount, 0u);
    EXPECT_FALSE(CacheManager::isComplete("", "a"));
}

}  // namespace
