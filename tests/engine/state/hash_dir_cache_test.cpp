/*
 * Checks a disk cache whose entries are files named by a 64-digit lower-case hex key, each in a
 * sub-folder named after the key's first digit, with an index.json that holds a last-use time for
 * each key. The constructor reads the index and then adds entry files the index does not know, so
 * several tests lay out the folder by hand before they create the cache. Changes stay in memory
 * and mark the index dirty until it is written. Tests that read index.json back therefore call
 * saveIndexNow() first or let the cache go out of scope.
 */
#include "engine/state/hash_dir_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/foundation/file_util.h"
#include "engine/foundation/sha256.h"
#include "tests/engine/state/state_test_support.h"

namespace fs = std::filesystem;
using player::HashDirCache;

namespace {

// A real SHA-256 hex string passes the cache's key check, and the same n gives the same key each
// time, so tests can name an entry by number.
std::string key(int n) { return player::sha256Hex("entry-" + std::to_string(n)); }

// The parent folders are made first because an output stream does not create them. The stream is a
// temporary that closes at the end of its statement, so the text is on disk when the function
// returns.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const std::string& path) { return player::readFileContents(path); }

// A max of 0 means no limit, so prune() then removes nothing.
HashDirCache::Config config(const vtest::TempDir& dir, size_t max = 0) {
    return {dir.file("cache"), ".json", max};
}

}  // namespace

TEST(HashDirCache, SaveLoadAndIndexRoundTrip) {
    vtest::TempDir dir;
    const std::string k = key(1);
    {
        HashDirCache cache(config(dir));
        EXPECT_EQ(cache.entryPath(k), dir.file("cache") + "/" + k.substr(0, 1) + "/" + k + ".json");
        EXPECT_FALSE(cache.isDirty());
        ASSERT_TRUE(cache.saveJson(k, {{"lufs", -9.5}}));
        EXPECT_TRUE(cache.exists(k));
        // Entry files are indented by two spaces and end in a newline, while the index checked
        // below is written without any spaces.
        EXPECT_EQ(slurp(cache.entryPath(k)), "{\n  \"lufs\": -9.5\n}\n");
        EXPECT_TRUE(cache.isDirty());
        cache.saveIndexNow();
        EXPECT_FALSE(cache.isDirty());
        const std::string index = slurp(dir.file("cache/index.json"));
        EXPECT_EQ(index.back(), '\n');
        EXPECT_EQ(index.find(' '), std::string::npos);
        const auto doc = nlohmann::json::parse(index);
        EXPECT_EQ(doc["v"], 1);
        EXPECT_TRUE(doc["entries"][k].is_number_integer());
    }
    // A second cache on the same folder has only the files to go by, so this shows that the saved
    // index and entry can be read back.
    HashDirCache again(config(dir));
    EXPECT_EQ(again.entryCount(), 1u);
    nlohmann::json value;
    ASSERT_TRUE(again.loadJson(k, value));
    EXPECT_EQ(value["lufs"], -9.5);
    std::string raw;
    // load() hands the open file to the callback. The entry is 19 bytes long, so one read into 64
    // bytes takes all of it.
    EXPECT_TRUE(again.load(k, [&](FILE* f) {
        char buf[64];
        raw.assign(buf, std::fread(buf, 1, sizeof buf, f));
        return true;
    }));
    EXPECT_FALSE(raw.empty());
    // The callback would report success, so the false result comes from the missing file.
    EXPECT_FALSE(again.load(key(2), [](FILE*) { return true; }));
}

TEST(HashDirCache, PruneDropsTheLeastRecentlyUsed) {
    // Times are set through the index file, so the ages are exact whatever the clock does.
    struct Case {
        size_t max;
        int entries;
        int filesPresent;  // the first n entries have files
        int expectedDeleted;
        size_t expectedLeft;
        bool expectLog;
    };
    const Case cases[] = {
        {3, 5, 5, 2, 3, true},                           // times 10..50: 10 and 20 go
        {3, 3, 3, 0, 3, false},                          // at the limit
        {3, 2, 2, 0, 2, false}, {0, 5, 5, 0, 5, false},  // no limit
        {3, 5, 0, 0, 3, false},  // files already gone: the index shrinks, nothing deleted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "max " << c.max << " entries " << c.entries << " files " << c.filesPresent);
        // Each case gets its own folder, since files left by an earlier case would be picked up as
        // orphans.
        vtest::TempDir dir;
        nlohmann::json entries = nlohmann::json::object();
        for (int i = 0; i < c.entries; ++i) {
            // Times rise with i, so key(0) is the least recently used and the first to go.
            entries[key(i)] = (i + 1) * 10;
            if (i < c.filesPresent) {
                writeFile(dir.file("cache/" + key(i).substr(0, 1) + "/" + key(i) + ".json"), "{}");
            }
        }
        writeFile(dir.file("cache/index.json"),
                  nlohmann::json({{"entries", entries}, {"v", 1}}).dump());
        vtest::StateLogCapture log;
        HashDirCache cache(config(dir, c.max));
        ASSERT_EQ(cache.entryCount(), static_cast<size_t>(c.entries));
        cache.saveIndexNow();  // files present without index times would have made it dirty
        ASSERT_FALSE(cache.isDirty());
        // prune() returns the number of files it deleted, not of entries it dropped. In the last
        // case two of five entries leave the index, yet the result is 0 because there were no
        // files, and no log line is written either.
        EXPECT_EQ(cache.prune(), c.expectedDeleted);
        EXPECT_EQ(cache.entryCount(), c.expectedLeft);
        EXPECT_EQ(log.contains("Pruned "), c.expectLog);
        // Whenever entries left the index it must reach the disk, also when their files
        // were gone already.
        EXPECT_EQ(cache.isDirty(), c.expectedLeft < static_cast<size_t>(c.entries));
        if (c.max == 3 && c.entries == 5) {
            EXPECT_FALSE(cache.exists(key(0)));
            EXPECT_FALSE(cache.exists(key(1)));
            if (c.filesPresent == 5) {
                EXPECT_TRUE(cache.exists(key(2)));
            }
            // The index on disk still lists all five keys until this call.
            cache.saveIndexNow();
            const auto doc = nlohmann::json::parse(slurp(dir.file("cache/index.json")));
            EXPECT_EQ(doc["entries"].size(), 3u);
            EXPECT_FALSE(doc["entries"].contains(key(0)));
        }
    }
}

TEST(HashDirCache, ReconcilesOrphansFromTheirModificationTimes) {
    vtest::TempDir dir;
    const std::string a = key(1), b = key(2), indexed = key(3);
    const std::string root = dir.file("cache");
    writeFile(root + "/" + a.substr(0, 1) + "/" + a + ".json", "{}");
    writeFile(root + "/" + b.substr(0, 1) + "/" + b + ".json", "{}");
    writeFile(root + "/" + indexed.substr(0, 1) + "/" + indexed + ".json", "{}");
    // Not entries: an interrupted write, another extension, a file outside its sub-folder,
    // a name that is no key, a deeper folder.
    writeFile(root + "/" + a.substr(0, 1) + "/" + a + ".json.tmp.Ab12Cd", "{");
    writeFile(root + "/" + a.substr(0, 1) + "/" + a + ".jpg", "x");
    // Picks a sub-folder that differs from the key's first digit whatever that digit is, so the
    // file is always misplaced.
    writeFile(root + "/" + (a[0] == '0' ? "1" : "0") + "/" + a + ".json", "{}");
    writeFile(root + "/x/notakey.json", "{}");
    writeFile(root + "/ab/" + a + ".json", "{}");
    struct utimbuf times {
        1000000, 1000000
    };
    // File times are in seconds and index times in milliseconds, so 1000000 here becomes
    // 1000000000 in the index.
    ASSERT_EQ(::utime((root + "/" + a.substr(0, 1) + "/" + a + ".json").c_str(), &times), 0);
    // Only one of the three valid files is indexed, which leaves the other two as orphans.
    writeFile(root + "/index.json",
              nlohmann::json({{"entries", {{indexed, 77}}}, {"v", 1}}).dump());

    vtest::StateLogCapture log;
    HashDirCache cache(config(dir));
    // One indexed entry and two orphans; the five decoys add nothing. Adopting orphans changes the
    // index, so it is dirty straight after loading.
    EXPECT_EQ(cache.entryCount(), 3u);
    EXPECT_TRUE(cache.isDirty());
    EXPECT_TRUE(log.contains("HashDirCache: reconciled 2 orphaned entries from disk"));
    cache.saveIndexNow();
    const auto doc = nlohmann::json::parse(slurp(root + "/index.json"));
    EXPECT_EQ(doc["entries"][a], 1000000000LL);
    EXPECT_EQ(doc["entries"][indexed], 77);  // an indexed key keeps its stored time
    // This file keeps the time at which the test wrote it, so only its presence can be checked.
    EXPECT_TRUE(doc["entries"].contains(b));
}

TEST(HashDirCache, KeysThatAreNotCacheKeysAreRefused) {
    vtest::TempDir dir;
    writeFile(dir.file("outside.json"), "{\"keep\":true}");
    HashDirCache cache(config(dir));
    // Besides the path tricks, the list covers the edges of the key rule: lengths 63 and 65,
    // upper-case hex digits, the letter just after f, and a slash as the last of 64 characters.
    const std::string bad[] = {"",
                               "../x",
                               "../outside",
                               "a/../../outside",
                               "/etc/passwd",
                               std::string(64, 'A'),
                               std::string(63, 'a'),
                               std::string(65, 'a'),
                               std::string(63, 'a') + "g",
                               std::string(63, 'a') + "/"};
    for (const std::string& k : bad) {
        SCOPED_TRACE(k);
        // An empty path is the sign of a refused key.
        EXPECT_TRUE(cache.entryPath(k).empty());
        EXPECT_FALSE(cache.saveJson(k, {{"x", 1}}));
        EXPECT_FALSE(cache.save(k, [](FILE*) { return true; }));
        nlohmann::json v;
        EXPECT_FALSE(cache.loadJson(k, v));
        EXPECT_FALSE(cache.exists(k));
        // These two calls return nothing, so the entry count after the loop is what shows that
        // they ignored the key.
        cache.registerExternal(k);
        cache.touch(k);
    }
    EXPECT_EQ(cache.entryCount(), 0u);
    cache.clear();
    EXPECT_EQ(slurp(dir.file("outside.json")), "{\"keep\":true}");
    // Nothing was written anywhere but the cache folder itself.
    size_t files = 0;
    // Each regular file adds 1 and each folder 0. The only file counted is outside.json, so the
    // cache has not even written an index.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(HashDirCache, TamperedIndexDeletesNothingOutsideItsFolder) {
    vtest::TempDir dir;
    const std::string victim = dir.file("victim.txt");
    writeFile(victim, "precious");
    // This file lies inside the cache folder and the index entry "e/victim" spells out its path,
    // so only the key check keeps it from being deleted.
    const std::string nested = dir.file("cache/e/victim");
    writeFile(nested + ".json", "also precious");
    const std::string good = key(7);
    writeFile(dir.file("cache/" + good.substr(0, 1) + "/" + good + ".json"), "{}");
    // Each pair starts with a string, so the JSON library builds an object from the list. Just two
    // entries have both a valid key and a numeric time: good with 6 and key(9), whose 12.75 is
    // read as 12.
    nlohmann::json entries = {{"/etc/passwd", 1},   {"../../victim", 2}, {"../victim.txt", 3},
                              {"e/victim", 4},      {"victim", 5},       {good, 6},
                              {key(8), "a string"}, {key(9), 12.75}};
    writeFile(dir.file("cache/index.json"),
              nlohmann::json({{"entries", entries}, {"v", 1}}).dump());
    {
        // With a limit of 1, prune() must drop one of the two accepted entries. It takes the older
        // one, whose file exists, and so returns 1.
        HashDirCache cache(config(dir, 1));
        EXPECT_EQ(cache.entryCount(), 2u);  // the good key and the floating-point time
        EXPECT_EQ(cache.prune(), 1);        // the 6 ms entry goes, the 12 ms one stays
        EXPECT_FALSE(cache.exists(good));
        cache.clear();
        EXPECT_EQ(cache.entryCount(), 0u);
    }
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(slurp(nested + ".json"), "also precious");
    struct stat st {};
    EXPECT_EQ(::stat("/etc/passwd", &st), 0);
    // The cache has gone out of scope by now, so this is the index it left on disk.
    const auto doc = nlohmann::json::parse(slurp(dir.file("cache/index.json")));
    EXPECT_TRUE(doc["entries"].empty());
}

TEST(HashDirCache, IndexVersionsAndTouch) {
    // An empty file, a wrong top-level type, another version, a missing version, text that is no
    // JSON and entries of the wrong type all count as an empty index, and none of them throws.
    for (const char* text : {"", "[]", "{\"v\":2,\"entries\":{}}", "{\"entries\":{}}", "not json",
                             "{\"v\":1,\"entries\":[]}"}) {
        SCOPED_TRACE(text);
        vtest::TempDir dir;
        const std::string k = key(1);
        writeFile(dir.file("cache/index.json"), text);
        HashDirCache cache(config(dir));
        EXPECT_EQ(cache.entryCount(), 0u);
        // touch() only refreshes a key that is already indexed, so here it adds nothing and leaves
        // the index clean.
        cache.touch(k);
        EXPECT_EQ(cache.entryCount(), 0u);
        EXPECT_FALSE(cache.isDirty());
        // registerExternal() does add the key, even though no file for it exists in this test.
        cache.registerExternal(k);
        EXPECT_EQ(cache.entryCount(), 1u);
        EXPECT_TRUE(cache.isDirty());
    }
}

TEST(HashDirCache, ConcurrentSavesOfOneKeyEachPublishAWholeFile) {
    vtest::TempDir dir;
    HashDirCache cache(config(dir));
    const std::string k = key(1);
    // A large entry takes longer to write, which gives writers sharing one file a real chance to
    // mix their output.
    const std::string big(200000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The writer number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                EXPECT_TRUE(cache.saveJson(k, {{"writer", t}, {"pad", big}}));
            }
        });
    }
    for (auto& th : threads) th.join();
    nlohmann::json v;
    // Which writer saved last depends on timing, so only the part common to all of them is
    // compared.
    ASSERT_TRUE(cache.loadJson(k, v));
    EXPECT_EQ(v["pad"], big);
    size_t files = 0;
    // Only the entry's own sub-folder is scanned; the index lies one level up and is not counted.
    for (const auto& e : fs::directory_iterator(fs::path(cache.entryPath(k)).parent_path())) {
        files += e.is_regular_file();
    }
    EXPECT_EQ(files, 1u);  // no temporary file left behind
}
