/*
 * Exercises a keyed JSON cache through its public calls and through the file it writes. The tests
 * cover which entries go when the cap is passed, how a file is loaded, what a save preserves, and
 * when the cache counts as changed. State passes from one cache object to the next only through
 * the file, so a test plants text before making a cache, or saves before reading back.
 */
#include "engine/state/single_file_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/foundation/file_util.h"
#include "tests/engine/state/state_test_support.h"

using nlohmann::json;
using player::SingleFileCache;

namespace {

// Sorting makes the result independent of the order forEach visits in, so a comparison tells which
// keys remain and not their order. Expected lists must therefore be written sorted.
std::vector<std::string> keys(const SingleFileCache& cache) {
    std::vector<std::string> out;
    cache.forEach([&](const std::string& k, const json&) { out.push_back(k); });
    std::sort(out.begin(), out.end());
    return out;
}

using Keys = std::vector<std::string>;

}  // namespace

TEST(SingleFileCache, TrimsInInsertionOrderAtItsCap) {
    struct Step {
        const char* key;
        int value;
        bool readOldestFirst;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Keys expected;
    };
    // With a cap of 2, the second case puts a, b, a again and then c. The second a only changes
    // the value, so a is still the oldest and c pushes it out. Had replacing moved a to the end, b
    // would have gone instead.
    const Case cases[] = {
        {"three new keys", {{"a", 1, false}, {"b", 2, false}, {"c", 3, false}}, {"b", "c"}},
        {"replacing keeps the place",
         {{"a", 1, false}, {"b", 2, false}, {"a", 9, false}, {"c", 3, false}},
         {"b", "c"}},
        {"a read does not protect", {{"a", 1, false}, {"b", 2, false}, {"c", 3, true}}, {"b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::TempDir dir;
        SingleFileCache cache(dir.file("q.json"), 2);
        for (const Step& s : c.steps) {
            if (s.readOldestFirst) {
                json v;
                EXPECT_TRUE(cache.get("a", v));
            }
            cache.put(s.key, s.value);
        }
        EXPECT_EQ(keys(cache), c.expected);
    }
}

TEST(SingleFileCache, LoadOrderIsByteOrderAndTheLimitWaitsForTheNextPut) {
    vtest::TempDir dir;
    const std::string path = dir.file("palette.json");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the cache opens it.
    std::ofstream(path) << R"({"v":1,"entries":{"z":1,"m":2,"a":3,"q":4}})";
    vtest::StateLogCapture log;
    SingleFileCache cache(path, 2);
    EXPECT_EQ(cache.entryCount(), 4u);  // loading does not trim
    EXPECT_FALSE(cache.isDirty());
    cache.put("new", 5);
    // The parsed object holds its keys sorted as a, m, q, z, whatever their order in the text.
    // Adding "new" makes five entries, and trimming to two drops a, m and q.
    EXPECT_EQ(keys(cache), (Keys{"new", "z"}));
    EXPECT_TRUE(log.contains("SingleFileCache: Loaded 4 entries from " + path));
}

TEST(SingleFileCache, ValuesOfEveryTypeSurviveASaveAndReload) {
    vtest::TempDir dir;
    const std::string path = dir.file("sub/dir/album_quality.json");  // folders are made
    const json values = json::parse(
        R"({"s":"FLAC 24/96","n":42,"f":1.5,"arr":[1,"x",null],"obj":{"k":[true]},"null":null,
            "u":"caf\u00e9 \"quoted\" back\\slash"})");
    {
        // All seven values must survive with a cap of 0, so 0 means no limit.
        SingleFileCache cache(path, 0);
        for (const auto& [k, v] : values.items()) cache.put(k, v);
        cache.saveNow();
        EXPECT_FALSE(cache.isDirty());
    }
    const std::string text = player::readFileContents(path);
    // Object keys are written sorted, which puts "entries" ahead of "v".
    EXPECT_EQ(text.substr(0, 16), "{\n  \"entries\": {");
    EXPECT_EQ(text.back(), '\n');
    SingleFileCache again(path, 0);
    for (const auto& [k, v] : values.items()) {
        json got;
        ASSERT_TRUE(again.get(k, got)) << k;
        EXPECT_EQ(got, v) << k;
    }
}

TEST(SingleFileCache, BadFilesLoadEmptyAndAreReplacedByVersionOne) {
    for (const char* text :
         {"", "garbage", "[1]", R"({"v":2,"entries":{"a":1}})", R"({"entries":{"a":1}})",
          R"({"v":1,"entries":[1]})", R"({"v":1})", R"({"MediaContainer":{"v":2}})"}) {
        SCOPED_TRACE(text);
        vtest::TempDir dir;
        const std::string path = dir.file("c.json");
        std::ofstream(path) << text;
        SingleFileCache cache(path, 4);
        EXPECT_EQ(cache.entryCount(), 0u);
        cache.put("k", "v");
        cache.saveNow();
        const json doc = json::parse(player::readFileContents(path));
        EXPECT_EQ(doc["v"], 1);
        // Comparing the whole object also proves that no entry of the rejected file, such as "a",
        // was carried over.
        EXPECT_EQ(doc["entries"], json({{"k", "v"}}));
    }
}

TEST(SingleFileCache, DirtyFlagRules) {
    vtest::TempDir dir;
    const std::string path = dir.file("c.json");
    vtest::StateLogCapture log;
    {
        SingleFileCache cache(path, 4);
        cache.remove("absent");
        EXPECT_FALSE(cache.isDirty());
        cache.saveNow();  // clean: nothing written, nothing logged
        EXPECT_FALSE(player::readFileContents(path).size());
        // Clearing marks the cache as changed even though it was already empty.
        cache.clear();
        EXPECT_TRUE(cache.isDirty());
    }  // destruction saves the cleared cache
    EXPECT_EQ(json::parse(player::readFileContents(path))["entries"], json::object());
    EXPECT_EQ(log.count("Saved 0 entries"), 1);
}
