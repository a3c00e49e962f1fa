/*
 * Exercises the preferences store from both sides: what its getters return, and which bytes, modes
 * and neighbouring files it leaves on disk. A typical test plants a preferences.json in a
 * temporary folder, constructs a store on that folder, and then compares getters, file text and
 * captured stderr. Loading, migration and the setting aside of unreadable files happen during
 * construction, so the planted text and the stderr capture have to come before it. Later checks
 * rely on a set having reached the disk by the time it returns. The last test leaves the store
 * alone and covers how the default folder is derived from the environment.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/preferences.h"
#include "engine/foundation/preferences_dir.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using player::Preferences;

// A file that can't be opened gives the same empty string as an empty one, so tests that care
// about the difference ask fs::exists as well. Binary mode keeps the bytes exact for the layout
// comparisons.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const std::string& path, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before a store is constructed. Existing content is truncated, while the mode of an existing
    // file stays as it was.
    std::ofstream(path, std::ios::binary) << text;
}

// Returns the permission bits alone, without the file type. A failed stat gives 0, which matches
// neither of the modes expected here, so a missing file fails the comparison.
unsigned fileModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Files in the folder whose names start with `prefix`.
std::vector<std::string> filesStartingWith(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // With a start position of 0, rfind can match only at the beginning of the name, which
        // makes this a prefix test. Names come back in directory order, which is unspecified.
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

// "vorlind-" and 32 lowercase hexadecimal digits.
bool isClientIdentifier(const std::string& id) {
    // 40 is the 8 characters of the prefix plus 32 digits.
    if (id.size() != 40 || id.rfind("vorlind-", 0) != 0) return false;
    // The search starts at index 8 because the prefix itself holds letters outside the hexadecimal
    // set, such as "v". Uppercase digits are refused too.
    return id.find_first_not_of("0123456789abcdef", 8) == std::string::npos;
}

// GoogleTest builds a new fixture object for each test, so each one begins with its own folder and
// can't see files left by another.
class PrefsStore : public ::testing::Test {
protected:
    std::string file() const { return dir.file("preferences.json"); }

    vtest::TempDir dir;
};

TEST_F(PrefsStore, WritesGroupsSortedWithTwoSpaceIndentAndFinalNewline) {
    Preferences prefs(dir.path().string());
    EXPECT_EQ(prefs.path(), file());
    EXPECT_FALSE(fs::exists(file()));  // nothing is written until the first set

    prefs.set<std::string>("audio.outputDeviceUid", "default");
    // Set second but expected first in the file: members are ordered by name, not by time of
    // insertion.
    prefs.set<int>("audio.masterVolume", 35);
    EXPECT_EQ(readText(file()),
              "{\n"
              "  \"audio\": {\n"
              "    \"masterVolume\": 35,\n"
              "    \"outputDeviceUid\": \"default\"\n"
              "  }\n"
              "}\n");

    // The literal is split because a hexadecimal escape takes in as many hex digits as follow it;
    // unsplit, the "c" of "che" would be read as part of \xBC.
    prefs.set<std::string>("companion.clientName",
                           "K\xC3\xBC"
                           "che");  // Küche
    // Sorting goes by byte value, so "Zroot" (Z is 0x5A) lands ahead of "audio" (a is 0x61). Root
    // values and groups share the one order.
    prefs.set<bool>("Zroot", true);
    // A whole-valued double has to keep its ".0" in the file, or it would be read back as an
    // integer.
    prefs.set<double>("eq.gain", 2.0);
    prefs.set<json>("eq.bands", json::array({json{{"frequency", 60}, {"gain", -1.5}}}));
    // 4294967296 is 2^32, one more than 32 unsigned bits can hold, so any narrowing on the way
    // would show up as 0.
    prefs.set<long long>("cache.maxSizeBytes", 4294967296LL);
    // An unsigned char must be stored as the number 2, not as a character.
    prefs.set<unsigned char>("player.repeatMode", 2);
    EXPECT_EQ(readText(file()),
              "{\n"
              "  \"Zroot\": true,\n"
              "  \"audio\": {\n"
              "    \"masterVolume\": 35,\n"
              "    \"outputDeviceUid\": \"default\"\n"
              "  },\n"
              "  \"cache\": {\n"
              "    \"maxSizeBytes\": 4294967296\n"
              "  },\n"
              "  \"companion\": {\n"
              "    \"clientName\": \"K\xC3\xBC"
              "che\"\n"
              "  },\n"
              "  \"eq\": {\n"
              "    \"bands\": [\n"
              "      {\n"
              "        \"frequency\": 60,\n"
              "        \"gain\": -1.5\n"
              "      }\n"
              "    ],\n"
              "    \"gain\": 2.0\n"
              "  },\n"
              "  \"player\": {\n"
              "    \"repeatMode\": 2\n"
              "  }\n"
              "}\n");
    EXPECT_FALSE(fs::exists(file() + ".tmp"));
    EXPECT_TRUE(prefs.getRaw("player.repeatMode")->is_number_unsigned());
    EXPECT_TRUE(prefs.getRaw("cache.maxSizeBytes")->is_number_integer());
}

TEST_F(PrefsStore, KeysSplitAtTheFirstDotOnly) {
    Preferences prefs(dir.path().string());
    // The group is "a" and the member is "b.c"; the second dot is just part of the member's name.
    prefs.set<int>("a.b.c", 1);
    EXPECT_EQ(json::parse(readText(file())), json::parse(R"({"a": {"b.c": 1}})"));
    EXPECT_EQ(prefs.getRaw("a.b.c"), json(1));
    EXPECT_EQ(prefs.getRaw("a"), json::parse(R"({"b.c": 1})"));
    // This looks for a member "b" inside "a", and the only member there is "b.c".
    EXPECT_EQ(prefs.getRaw("a.b"), std::nullopt);
    EXPECT_EQ(prefs.getRaw("missing.key"), std::nullopt);

    // A key without a dot lives at the root.
    prefs.set<int>("plain", 7);
    EXPECT_EQ(prefs.getRaw("plain"), json(7));
    EXPECT_EQ(json::parse(readText(file()))["plain"], json(7));
}

TEST_F(PrefsStore, ANonObjectGroupIsReplacedByAnObject) {
    writeText(file(), R"({"audio": 5, "other": {"x": 1}})");
    Preferences prefs(dir.path().string());
    EXPECT_EQ(prefs.getRaw("audio"), json(5));
    EXPECT_EQ(prefs.getRaw("audio.exclusiveMode"), std::nullopt);  // 5 holds no members
    // Storing a member needs an object to hold it, so the 5 gives way to one, while the unrelated
    // "other" group has to survive.
    prefs.set<bool>("audio.exclusiveMode", true);
    EXPECT_EQ(json::parse(readText(file())),
              json::parse(R"({"audio": {"exclusiveMode": true}, "other": {"x": 1}})"));
}

TEST_F(PrefsStore, EverySetRewritesTheFileOwnerOnly) {
    // An older file readable by everyone: the store's rewrite tightens it.
    writeText(file(), R"({"audio": {"masterVolume": 35}})");
    ::chmod(file().c_str(), 0644);
    Preferences prefs(dir.path().string());
    EXPECT_EQ(fileModeOf(file()), 0644u);  // loading alone changes nothing

    prefs.set<std::string>("plex.token", "secret-token");
    EXPECT_EQ(fileModeOf(file()), 0600u);

    // Storing the value already there still writes the file.
    writeText(file(), "tampered");
    // The store doesn't read the file again before saving. The whole document is written from
    // memory, which is why audio.masterVolume comes back as well as the token.
    prefs.set<std::string>("plex.token", "secret-token");
    EXPECT_EQ(json::parse(readText(file())),
              json::parse(R"({"audio": {"masterVolume": 35}, "plex": {"token": "secret-token"}})"));
    EXPECT_EQ(fileModeOf(file()), 0600u);
    EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST_F(PrefsStore, UnknownKeysAreKeptAndSeenAfterReopening) {
    writeText(
        file(),
        R"({"zz": {"list": [1, "two", null], "obj": {"k": 1.5}}, "audio": {"future": "x"}, "top": false})");
    {
        // The inner scope ends the first store before the next one opens, so what the second sees
        // can only have come from the file.
        Preferences prefs(dir.path().string());
        prefs.set<int>("audio.masterVolume", 40);
    }
    Preferences reopened(dir.path().string());
    EXPECT_EQ(reopened.getRaw("audio.masterVolume"), json(40));
    EXPECT_EQ(json::parse(readText(file())),
              json::parse(R"({"zz": {"list": [1, "two", null], "obj": {"k": 1.5}},
                              "audio": {"future": "x", "masterVolume": 40}, "top": false})"));
}

TEST_F(PrefsStore, CreatesMissingConfigFolders) {
    // None of the three levels exists yet. Construction alone has to create them; the file follows
    // with the first set.
    const std::string nested = (dir.path() / "a" / "b" / "Vorlind Music").string();
    Preferences prefs(nested);
    EXPECT_TRUE(fs::is_directory(nested));
    prefs.set<int>("audio.masterVolume", 1);
    EXPECT_TRUE(fs::exists(nested + "/preferences.json"));
}

TEST_F(PrefsStore, GroupReadsAndSnapshotsLeaveOutSecrets) {
    Preferences prefs(dir.path().string());
    prefs.set<std::string>("plex.token", "tok-123");
    prefs.set<std::string>("plex.serverMachineId", "abc");
    prefs.set<int>("audio.masterVolume", 30);

    EXPECT_EQ(prefs.getRaw("plex.token"), json("tok-123"));  // the engine reads its token
    // Asking for the whole group drops the token, although asking for its full key just above
    // returned it. Code that passes groups or snapshots on therefore doesn't carry the secret
    // along.
    EXPECT_EQ(prefs.getRaw("plex"), json::parse(R"({"serverMachineId": "abc"})"));
    EXPECT_EQ(
        prefs.snapshot(),
        json::parse(R"({"audio": {"masterVolume": 30}, "plex": {"serverMachineId": "abc"}})"));
    EXPECT_EQ(json::parse(readText(file()))["plex"]["token"], json("tok-123"));  // still stored
}

// Adds a text parameter to the fixture, so that the one test body below runs once for each sample
// of unusable content.
class CorruptFile : public PrefsStore, public ::testing::WithParamInterface<const char*> {};

TEST_P(CorruptFile, IsKeptAsideAndTheStoreStartsEmpty) {
    const std::string original = GetParam();
    writeText(file(), original);
    ::chmod(file().c_str(), 0644);

    ::testing::internal::CaptureStderr();
    // The damaged file is dealt with inside this constructor, so the capture has to surround it.
    Preferences prefs(dir.path().string());
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(prefs.snapshot(), json::object());
    // The damaged file has been moved, not copied: its old name is free until the next set.
    EXPECT_FALSE(fs::exists(file()));
    const auto aside = filesStartingWith(dir.path(), "preferences.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    const std::string asidePath = dir.file(aside[0]);
    EXPECT_EQ(readText(asidePath), original);
    // The file was made 0644 above, so 0600 shows that the mode is tightened on the way aside;
    // damaged text may still contain a token.
    EXPECT_EQ(fileModeOf(asidePath), 0600u);
    EXPECT_NE(log.find("(Preferences): Corrupt preferences, starting fresh"), std::string::npos)
        << log;
    EXPECT_NE(log.find(asidePath), std::string::npos) << log;

    prefs.set<int>("audio.masterVolume", 10);
    EXPECT_EQ(readText(file()), "{\n  \"audio\": {\n    \"masterVolume\": 10\n  }\n}\n");
    // Saving fresh preferences must leave the kept copy alone.
    EXPECT_EQ(readText(asidePath), original);
}

// Well-formed JSON counts as corrupt too when its top level isn't an object, as with the array and
// the bare string. The others are plain text, a document cut off midway, and an object followed by
// a comment, which strict JSON doesn't allow.
INSTANTIATE_TEST_SUITE_P(Texts, CorruptFile,
                         ::testing::Values("[1, 2, 3]", "not json at all",
                                           "{\"audio\": {\"masterVolume\": 3", "\"just a string\"",
                                           "{} // comment"));

TEST_F(PrefsStore, RepeatedCorruptionKeepsEveryOldFile) {
    for (int i = 0; i < 3; ++i) {
        writeText(file(), "broken " + std::to_string(i));
        ::testing::internal::CaptureStderr();
        // Each round constructs a store on a newly broken file within moments of the last, so the
        // names given to the kept files must differ even then, or an earlier one would be
        // overwritten.
        Preferences prefs(dir.path().string());
        ::testing::internal::GetCapturedStderr();
    }
    const auto aside = filesStartingWith(dir.path(), "preferences.json.corrupt-");
    ASSERT_EQ(aside.size(), 3u);
    std::vector<std::string> contents;
    for (const auto& name : aside) contents.push_back(readText(dir.file(name)));
    // Directory order is unspecified, so the contents are sorted before they are compared.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"broken 0", "broken 1", "broken 2"}));
}

TEST_F(PrefsStore, AFileTooLargeToReadIsKeptAsideToo) {
    // Valid JSON of 10485771 bytes: 10 MiB of padding plus 11 characters around it. Since it would
    // parse, only its size can be the reason for setting it aside.
    const std::string big = "{\"pad\": \"" + std::string(10 * 1024 * 1024, 'x') + "\"}";
    writeText(file(), big);
    ::testing::internal::CaptureStderr();
    Preferences prefs(dir.path().string());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(prefs.snapshot(), json::object());
    const auto aside = filesStartingWith(dir.path(), "preferences.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(dir.file(aside[0])), big.size());
    EXPECT_NE(log.find(dir.file(aside[0])), std::string::npos) << log;
}

TEST_F(PrefsStore, MissingOrEmptyFileStartsEmptySilently) {
    // An empty file is treated like a missing one, not as corruption: no log line and no kept
    // copy. One capture spans both constructions.
    writeText(file(), "");
    ::testing::internal::CaptureStderr();
    {
        Preferences prefs(dir.path().string());
        EXPECT_EQ(prefs.snapshot(), json::object());
    }
    fs::remove(file());
    {
        Preferences prefs(dir.path().string());
        EXPECT_EQ(prefs.snapshot(), json::object());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(filesStartingWith(dir.path(), "preferences.json.corrupt-").empty());
}

TEST_F(PrefsStore, LoadingAGoodFileIsLogged) {
    writeText(file(), R"({"audio": {"masterVolume": 35}})");
    ::testing::internal::CaptureStderr();
    Preferences prefs(dir.path().string());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("(Preferences): Loaded preferences from " + file()), std::string::npos)
        << log;
    // A top-level "MediaContainer" member is an ordinary group here.
    writeText(file(), R"({"MediaContainer": {"x": 1}})");
    Preferences other(dir.path().string());
    EXPECT_EQ(other.getRaw("MediaContainer.x"), json(1));
}

// One row of the migration table: the id found in the file, the id expected after loading, and
// whether the file should have been rewritten.
struct Migration {
    const char* stored;
    const char* after;
    bool migrated;
};

TEST_F(PrefsStore, OutputDeviceAliasesAreMigratedAtConstruction) {
    const Migration cases[] = {
        {"aaudio:default", "default", true},
        {"oboe:default", "default", true},
        {"", "default", true},
        {"default", "default", false},
        {"hw:CARD=DAC,DEV=0", "hw:CARD=DAC,DEV=0", false},
    };
    for (const Migration& c : cases) {
        SCOPED_TRACE(c.stored);
        // Hand-written layout, so that a rewrite shows.
        const std::string original =
            std::string(R"({"audio":{"outputDeviceUid":")") + c.stored + R"("},"keep":1})";
        // Replaces whatever the previous row left behind, so the rows don't depend on their order.
        writeText(file(), original);
        ::testing::internal::CaptureStderr();
        Preferences prefs(dir.path().string());
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(prefs.outputDeviceUid(), c.after);
        EXPECT_EQ(prefs.getRaw("audio.outputDeviceUid"), json(c.after));
        const std::string line =
            std::string("Migrating audio.outputDeviceUid \"") + c.stored + "\" -> \"default\"";
        if (c.migrated) {
            EXPECT_NE(log.find(line), std::string::npos) << log;
            // Compared as parsed JSON, because a rewrite also changes the layout; "keep" shows
            // that the rest of the document is carried over.
            EXPECT_EQ(json::parse(readText(file())),
                      json::parse(R"({"audio": {"outputDeviceUid": "default"}, "keep": 1})"));
        } else {
            EXPECT_EQ(log.find("Migrating"), std::string::npos) << log;
            // Compared byte for byte: with nothing to migrate, the compact layout must still be
            // there, so loading wrote nothing.
            EXPECT_EQ(readText(file()), original);
        }
    }
}

TEST_F(PrefsStore, OutputDeviceUidFallsBackAndNormalises) {
    writeText(file(), R"({"audio": {"outputDeviceUid": 12}})");
    Preferences prefs(dir.path().string());
    EXPECT_EQ(prefs.outputDeviceUid(), "default");               // a number is not an id
    EXPECT_EQ(prefs.getRaw("audio.outputDeviceUid"), json(12));  // and is not migrated
    // The setter maps aliases as well, so "oboe:default" is stored as "default" without waiting
    // for the next construction.
    prefs.setOutputDeviceUid("oboe:default");
    EXPECT_EQ(prefs.getRaw("audio.outputDeviceUid"), json("default"));
    prefs.setOutputDeviceUid("hw:1");
    EXPECT_EQ(prefs.outputDeviceUid(), "hw:1");

    Preferences empty((dir.path() / "other").string());
    EXPECT_EQ(empty.outputDeviceUid(), "default");
}

TEST_F(PrefsStore, ClientIdentifierIsMadeOnceAndKept) {
    std::string id;
    {
        Preferences prefs(dir.path().string());
        // The plain getter only reports; it doesn't create an identifier. Creation is left to
        // ensureClientIdentifier, which also saves the result.
        EXPECT_EQ(prefs.clientIdentifier(), "");
        id = prefs.ensureClientIdentifier();
        EXPECT_TRUE(isClientIdentifier(id)) << id;
        EXPECT_EQ(prefs.ensureClientIdentifier(), id);
        EXPECT_EQ(prefs.clientIdentifier(), id);
    }
    EXPECT_EQ(json::parse(readText(file()))["companion"]["clientIdentifier"], json(id));
    {
        Preferences restarted(dir.path().string());
        EXPECT_EQ(restarted.ensureClientIdentifier(), id);
    }
    // Another installation draws another identifier.
    Preferences elsewhere((dir.path() / "elsewhere").string());
    EXPECT_NE(elsewhere.ensureClientIdentifier(), id);

    // A stored identifier is taken as it is; a stored non-text counts as none.
    Preferences custom((dir.path() / "custom").string());
    custom.setClientIdentifier("my-id");
    EXPECT_EQ(custom.ensureClientIdentifier(), "my-id");
    // 5 is not text, so the call below draws a new identifier in the full format instead of
    // returning it.
    custom.set<int>("companion.clientIdentifier", 5);
    EXPECT_TRUE(isClientIdentifier(custom.ensureClientIdentifier()));
}

TEST_F(PrefsStore, StoresOnOneFolderSeeEachOthersSavedValues) {
    {
        Preferences first(dir.path().string());
        first.set<int>("audio.masterVolume", 12);
    }
    Preferences second(dir.path().string());
    EXPECT_EQ(second.masterVolume(), 12);
    second.set<int>("audio.masterVolume", 13);
    // The second store is still alive here, so 13 must have been saved by set itself and not by a
    // destructor.
    Preferences third(dir.path().string());
    EXPECT_EQ(third.masterVolume(), 13);
}

TEST_F(PrefsStore, TextThatIsNotUtf8IsWrittenWithReplacements) {
    Preferences prefs(dir.path().string());
    // 0xFF and 0xFE can't occur in UTF-8. Each is written as its own U+FFFD (EF BF BD), so the
    // file stays parseable and the save doesn't fail.
    prefs.set<std::string>("companion.clientName", std::string("bad\xFF\xFEname"));
    const json onDisk = json::parse(readText(file()));
    EXPECT_EQ(onDisk["companion"]["clientName"], json("bad\xEF\xBF\xBD\xEF\xBF\xBDname"));
}

TEST(PrefsConfigDir, FollowsXdgConfigHome) {
    const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    // Copied at once, because the setenv and unsetenv calls below may invalidate the pointers that
    // getenv returned.
    const std::string xdg = savedXdg ? savedXdg : "";
    const std::string home = savedHome ? savedHome : "";

    ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(player::defaultConfigDir("Vorlind Music"), "/x/config/Vorlind Music");
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
    // A relative XDG_CONFIG_HOME is ignored, and the folder falls back to .config under HOME.
    EXPECT_EQ(player::defaultConfigDir("Vorlind Music"), "/home/u/.config/Vorlind Music");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(player::defaultConfigDir("App"), "/home/u/.config/App");
    ::unsetenv("HOME");
    // With neither variable to build on, the result is an empty string.
    EXPECT_EQ(player::defaultConfigDir("App"), "");

    // Both variables are unset by now, so one that was absent at the start needs no restoring.
    if (savedXdg) ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    if (savedHome) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
