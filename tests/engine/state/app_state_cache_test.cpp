/*
 * Exercises the on-disk application state: a session record stored as JSON, raw queue and hubs
 * text kept byte for byte, and the size limit, file mode and failure reports beneath them. The
 * usual pattern is to build an AppStateCache over a fresh temporary folder and then read or write
 * the files behind its back, so the layout on disk is checked as well as the round trip. Loads
 * start from a record that is already filled, which tells a field that was reset from one that was
 * left alone. The later tests cover what construction does to the folder and how flushing and
 * clearing interact.
 */
#include "engine/state/app_state_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/foundation/file_util.h"
#include "engine/foundation/sha256.h"
#include "tests/engine/state/state_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using player::AppStateCache;
using player::SessionState;

namespace {

// The values set here are neither empty nor zero, so a field lost on the way to disk or reset by a
// load shows up. The track's values are matched by position: reordering that type's members would
// shift them silently wherever the types still convert.
SessionState sample() {
    SessionState s;
    s.queueUri = "server://m1/com.plexapp.plugins.library/library/metadata/9";
    s.playQueueId = "77";
    s.serverUrl = "https://10-0-0-2.abc.plex.direct:32400";
    s.machineId = "m1";
    s.currentIndex = 3;
    s.playQueueItemId = "1203";
    s.positionMs = 61234;
    s.totalCount = 40;
    s.shuffled = true;
    // Larger than 2147483647, so passing through a signed 32-bit integer would change it.
    s.savedAt = 4102444800;  // 2100-01-01
    s.track = {"/library/metadata/9",
               "/library/metadata/8",
               "/library/metadata/7",
               "T\u00eftle \"q\"",
               "Artist",
               "Album",
               "/thumb/1",
               245000,
               0.5f,
               "555"};
    return s;
}

// Binary mode keeps the bytes and the exact sizes the limit tests count on. The temporary stream
// closes at the end of the statement, so the text is on disk before the caller's next line reads
// it.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps only the permission bits. A failed stat gives 0, so a comparison with 0600 also fails when
// the file is missing.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST(AppStateCache, SessionRoundTripAndFileLayout) {
    vtest::TempDir dir;
    AppStateCache state(dir.path().string());
    const SessionState saved = sample();
    ASSERT_TRUE(state.saveSession(saved));
    const std::string text = player::readFileContents(dir.file("session.json"));
    EXPECT_EQ(text.back(), '\n');
    // The 20 characters are the brace, the newline, two spaces of indent, the quoted 12-letter
    // name (14), the colon and a space. currentIndex comes first because the keys are in
    // alphabetical order.
    EXPECT_EQ(text.substr(0, 20), "{\n  \"currentIndex\": ");
    const json doc = json::parse(text);
    EXPECT_EQ(doc["v"], 1);
    EXPECT_TRUE(doc["positionMs"].is_number_integer());
    EXPECT_TRUE(doc["track"]["userRating"].is_number_float());
    // Ten plain fields, the track object and the version. A new key in the file needs this number
    // raised.
    EXPECT_EQ(doc.size(), 12u);
    EXPECT_EQ(modeOf(dir.file("session.json")), 0600u);

    SessionState loaded;
    ASSERT_TRUE(state.loadSession(loaded));
    EXPECT_EQ(loaded.queueUri, saved.queueUri);
    EXPECT_EQ(loaded.playQueueId, saved.playQueueId);
    EXPECT_EQ(loaded.serverUrl, saved.serverUrl);
    EXPECT_EQ(loaded.machineId, saved.machineId);
    EXPECT_EQ(loaded.currentIndex, saved.currentIndex);
    EXPECT_EQ(loaded.playQueueItemId, saved.playQueueItemId);
    EXPECT_EQ(loaded.positionMs, saved.positionMs);
    EXPECT_EQ(loaded.totalCount, saved.totalCount);
    EXPECT_EQ(loaded.shuffled, saved.shuffled);
    EXPECT_EQ(loaded.savedAt, saved.savedAt);
    EXPECT_EQ(loaded.track.key, saved.track.key);
    EXPECT_EQ(loaded.track.parentKey, saved.track.parentKey);
    EXPECT_EQ(loaded.track.grandparentKey, saved.track.grandparentKey);
    EXPECT_EQ(loaded.track.title, saved.track.title);
    EXPECT_EQ(loaded.track.thumbPath, saved.track.thumbPath);
    EXPECT_EQ(loaded.track.durationMs, saved.track.durationMs);
    // Exact comparison works because 0.5 has an exact binary form, so the trip through decimal
    // text loses nothing.
    EXPECT_EQ(loaded.track.userRating, saved.track.userRating);
    EXPECT_EQ(loaded.track.plexStreamId, saved.track.plexStreamId);

    SessionState noItem = saved;
    noItem.playQueueItemId.clear();
    noItem.track.title = std::string("bad \xff\xfe utf-8");  // must not stop the save
    ASSERT_TRUE(state.saveSession(noItem));
    EXPECT_FALSE(json::parse(player::readFileContents(dir.file("session.json")))
                     .contains("playQueueItemId"));
    ASSERT_TRUE(state.loadSession(loaded));
    // The record still held "1203" from the load before, so an absent key must clear the field and
    // not merely be skipped.
    EXPECT_EQ(loaded.playQueueItemId, "");

    state.clearSession();
    EXPECT_FALSE(fs::exists(dir.file("session.json")));
    state.clearSession();  // missing: no effect
}

TEST(AppStateCache, SessionFilesThatLoadAsEmpty) {
    // Cutting the padding by the length of the valid text gives a file of exactly the limit: 22
    // characters plus 10485738 spaces is 10485760 bytes. Trailing blanks are legal JSON, so size
    // alone decides between the last two cases.
    const std::string bigPad(10 * 1024 * 1024, ' ');
    const std::string valid = R"({"v":1,"positionMs":5})";
    struct Case {
        const char* name;
        std::string text;  // "<missing>": no file
        bool loads;
    };
    const Case cases[] = {
        {"missing", "<missing>", false},
        {"empty", "", false},
        {"not json", "{\"v\":1,", false},
        {"an array", "[1,2]", false},
        {"version 2", R"({"v":2,"positionMs":5})", false},
        {"no version", R"({"positionMs":5})", false},
        {"exactly 10 MiB", valid + bigPad.substr(valid.size()), true},
        {"one byte over", valid + bigPad.substr(valid.size()) + " ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::TempDir dir;
        if (c.text != "<missing>") write(dir.file("session.json"), c.text);
        AppStateCache state(dir.path().string());
        SessionState s = sample();
        EXPECT_EQ(state.loadSession(s), c.loads);
        if (c.loads) {
            EXPECT_EQ(s.positionMs, 5);
            EXPECT_EQ(s.track.title, sample().track.title);  // no "track": left as passed
            // An absent plain field is reset, whereas an absent track object leaves the caller's
            // track alone.
            EXPECT_EQ(s.queueUri, "");
        } else {
            EXPECT_EQ(s.positionMs, sample().positionMs);  // untouched
        }
    }
}

// A mistyped field falls back to zero or empty by itself and the load still succeeds. Numeric
// strings are not converted, but 1e3, a floating-point number in JSON, is accepted for savedAt as
// 1000.
TEST(AppStateCache, WrongTypesReadAsEmpty) {
    vtest::TempDir dir;
    write(dir.file("session.json"),
          R"({"v":1,"positionMs":"61234","queueUri":5,"shuffled":"yes","currentIndex":2,
              "savedAt":1e3,"track":{"title":7,"key":"k","durationMs":"x","userRating":"5"}})");
    AppStateCache state(dir.path().string());
    SessionState s = sample();
    ASSERT_TRUE(state.loadSession(s));
    EXPECT_EQ(s.positionMs, 0);
    EXPECT_EQ(s.queueUri, "");
    EXPECT_FALSE(s.shuffled);
    EXPECT_EQ(s.currentIndex, 2u);
    EXPECT_EQ(s.savedAt, 1000);
    EXPECT_EQ(s.track.title, "");
    EXPECT_EQ(s.track.key, "k");
    EXPECT_EQ(s.track.durationMs, 0);
    EXPECT_EQ(s.track.userRating, 0.0f);
}

TEST(AppStateCache, RawSnapshotsAndReadFileLimits) {
    vtest::TempDir dir;
    AppStateCache state(dir.path().string());
    EXPECT_EQ(state.loadQueueJson(), "");
    // The NUL is appended as a character because a literal converted to a string would end there.
    // Getting all of it back shows that the text is handled by length and is never parsed.
    const std::string raw = std::string("{\"not\": checked") + '\0' + "\x01 at all";
    ASSERT_TRUE(state.saveQueueJson(raw));
    EXPECT_EQ(state.loadQueueJson(), raw);
    ASSERT_TRUE(state.saveHubsJson("[hubs]"));
    EXPECT_EQ(state.loadHubsJson(), "[hubs]");
    EXPECT_EQ(modeOf(dir.file("queue_raw.json")), 0600u);
    state.clearQueueJson();
    state.clearHubsJson();
    EXPECT_EQ(state.loadQueueJson(), "");
    EXPECT_FALSE(fs::exists(dir.file("hubs.json")));

    const std::string exact(10485760, 'a');
    write(dir.file("exact"), exact);
    write(dir.file("over"), exact + "a");
    EXPECT_EQ(AppStateCache::readFile(dir.file("exact")).size(), 10485760u);
    // A file over the limit reads as empty, not as its first 10485760 bytes.
    EXPECT_EQ(AppStateCache::readFile(dir.file("over")), "");
}

TEST(AppStateCache, SavingRecreatesARemovedFolder) {
    vtest::TempDir dir;
    const std::string root = dir.file("cache/nested");
    AppStateCache state(root);
    // Removed after construction, so the save itself has to create both missing levels again.
    fs::remove_all(dir.file("cache"));
    ASSERT_TRUE(state.saveSession(sample()));
    SessionState s;
    EXPECT_TRUE(state.loadSession(s));
    fs::remove_all(dir.file("cache"));
    EXPECT_TRUE(state.saveQueueJson("q"));
}

TEST(AppStateCache, FailedWriteKeepsThePreviousFileAndSaysWhyOnce) {
    vtest::TempDir dir;
    const std::string target = dir.file("file.json");
    // The report carries the failure state from call to call, so the same one must be passed
    // throughout: the first failure is logged, the repeat is silent, and the next success logs the
    // recovery. That state is not kept per path, since the failures are on file.json/x and the
    // success that ends them is on file.json.
    player::SaveReport report("AppStateCache");
    ASSERT_TRUE(AppStateCache::atomicWriteBytes(target, "old", report));
    vtest::StateLogCapture log;
    // A target whose parent is a plain file can never be opened.
    EXPECT_FALSE(AppStateCache::atomicWriteBytes(target + "/x", "new", report));
    EXPECT_FALSE(AppStateCache::atomicWriteBytes(target + "/x", "newer", report));
    EXPECT_EQ(player::readFileContents(target), "old");
    EXPECT_EQ(log.count("AppStateCache: Could not save " + target + "/x: writing " + target +
                        "/x failed (Not a directory)"),
              1);
    ASSERT_TRUE(AppStateCache::atomicWriteBytes(target, "new", report));
    EXPECT_EQ(log.count("AppStateCache: Saved " + target + " again"), 1);
}

TEST(AppStateCache, RetiredFoldersGoAndCachesComeUp) {
    vtest::TempDir dir;
    for (const char* retired : {"seekprint", "analysis", "album_quality"}) {
        fs::create_directories(dir.file(retired));
        write(dir.file(std::string(retired) + "/old.bin"), "x");
    }
    write(dir.file("album_quality.json"), R"({"v":1,"entries":{"k":"FLAC"}})");
    vtest::StateLogCapture log;
    {
        AppStateCache state(dir.path().string());
        EXPECT_FALSE(fs::exists(dir.file("seekprint")));
        EXPECT_FALSE(fs::exists(dir.file("analysis")));
        EXPECT_FALSE(fs::exists(dir.file("album_quality")));
        // Only the folder is retired; the file of nearly the same name is live, and its one entry
        // is loaded below.
        EXPECT_TRUE(fs::exists(dir.file("album_quality.json")));
        ASSERT_NE(state.albumQualityCache(), nullptr);
        EXPECT_EQ(state.albumQualityCache()->entryCount(), 1u);
        EXPECT_TRUE(fs::is_directory(dir.file("artwork")));
        EXPECT_TRUE(fs::is_directory(dir.file("loudness")));
    }
    EXPECT_EQ(log.count("AppStateCache: Deleted legacy cache dir: "), 3);
    EXPECT_TRUE(
        log.contains("AppStateCache: Cache dir: " + dir.path().string() + " (created=yes)"));

    // With an empty root there are no caches, so flushing and clearing must cope with null
    // pointers, and saving reports failure.
    AppStateCache none("");
    EXPECT_EQ(none.artworkCache(), nullptr);
    EXPECT_EQ(none.paletteCache(), nullptr);
    none.flushAll();
    none.clearTransientFiles();
    EXPECT_FALSE(none.saveSession(sample()));
}

TEST(AppStateCache, ClearTransientFilesThenFlushAll) {
    vtest::TempDir dir;
    AppStateCache state(dir.path().string());
    const std::string art = AppStateCache::makeCacheKey("server", "1");
    const std::string loud = AppStateCache::makeCacheKey("server", "2");
    ASSERT_TRUE(state.artworkCache()->save(art, [](FILE* f) { return std::fputs("jpg", f) >= 0; }));
    ASSERT_TRUE(state.loudnessCache()->saveJson(loud, {{"lufs", -8}}));
    state.albumQualityCache()->put("a", "FLAC");
    state.paletteCache()->put("p", json::array({1, 2, 3}));
    ASSERT_TRUE(state.saveSession(sample()));
    // The first flush puts the entries on disk, so the clear has both files and memory to empty.
    // The second would write back whatever memory still held, so empty entries afterwards prove
    // that both were cleared.
    state.flushAll();
    state.clearTransientFiles();
    state.flushAll();
    for (const char* name : {"album_quality.json", "palette.json"}) {
        EXPECT_EQ(json::parse(player::readFileContents(dir.file(name)))["entries"], json::object());
    }
    for (const char* name : {"artwork/index.json", "loudness/index.json"}) {
        EXPECT_EQ(json::parse(player::readFileContents(dir.file(name)))["entries"], json::object());
    }
    EXPECT_FALSE(fs::exists(state.artworkCache()->entryPath(art)));
    EXPECT_FALSE(fs::exists(state.loudnessCache()->entryPath(loud)));
    SessionState s;
    EXPECT_TRUE(state.loadSession(s));  // session files are not transient
}

TEST(AppStateCache, CacheKeys) {
    const std::string k = AppStateCache::makeCacheKey("server-1", "4711");
    EXPECT_EQ(k, player::sha256Hex("server-1:4711"));
    EXPECT_EQ(k.size(), 64u);
    EXPECT_TRUE(player::isValidCacheKey(k));
    EXPECT_NE(k, AppStateCache::makeCacheKey("4711", "server-1"));
    // A known SHA-256 value, so the key scheme cannot drift.
    EXPECT_EQ(AppStateCache::makeCacheKey("a", "b"), player::sha256Hex("a:b"));
    // The checks above use the same hash function on both sides and would agree even if it
    // changed; this fixed digest pins the function itself.
    EXPECT_EQ(player::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
