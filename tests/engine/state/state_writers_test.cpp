#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/foundation/file_util.h"
#include "engine/foundation/preferences.h"
#include "engine/state/hash_dir_cache.h"
#include "engine/state/play_history_cache.h"
#include "engine/state/single_file_cache.h"
#include "tests/engine/audio/small_filesystem.h"
#include "tests/engine/state/state_test_support.h"

// Every writer of state files: the preferences, the one-file caches (palette, album
// quality), the folder caches (artwork, loudness) and the play history.

namespace fs = std::filesystem;

namespace {

void plant(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

const std::string kEntryKey(64, 'a');

}  // namespace

// A save a kill cut short leaves its temporary behind; each writer removes its own when it
// starts, and nothing that is not one of them.
TEST(StateWriters, EachSweepsItsOwnInterruptedWritesAtStart) {
    vtest::TempDir dir;
    const std::vector<std::string> leftovers = {
        "preferences.json.tmp.Ab12Cd",
        "palette.json.tmp.x9Y8z7",
        "history.jsonl.tmp.AAAAAA",
        "loudness/index.json.tmp.BBBBBB",
        "loudness/a/" + kEntryKey + ".json.tmp.CCCCCC",
    };
    const std::vector<std::string> keepers = {
        "notes.tmp",         "preferences.json.tmp.toolong7",     "other.json.tmp.DDDDDD",
        "palette.json.tmp.", "loudness/a/" + kEntryKey + ".json",
    };
    for (const auto& name : leftovers) plant(dir.file(name), "cut short");
    for (const auto& name : keepers) plant(dir.file(name), "{}");
    {
        player::Preferences prefs(dir.path().string());
        player::SingleFileCache palette(dir.file("palette.json"), 10);
        player::PlayHistoryCache history(dir.path().string());
        player::HashDirCache loudness({dir.file("loudness"), ".json", 10, 64});
    }
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    for (const auto& name : keepers) EXPECT_TRUE(fs::exists(dir.file(name))) << name;
}

// On a full disk every writer says once which file it could not write (the temporary it
// was writing, and why), keeps what it could not save, and saves it all once there is room.
TEST(StateWriters, AFullDiskIsReportedOnceAndNothingIsLost) {
    vtest::TempDir dir;
    // A mount of the test's own, seen by no other process.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    vtest::SmallFilesystem disk(dir.path() / "state", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "needs a file system of its own (root)";
    const std::string root = disk.dir();
    player::Preferences prefs(root);
    player::SingleFileCache palette(root + "/palette.json", 1024);
    player::HashDirCache loudness({root + "/loudness", ".json", 100, 64});
    {
        // The disk fills up.
        std::FILE* filler = std::fopen((root + "/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
               std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }
    vtest::StateLogCapture log;
    for (int i = 0; i < 3; ++i) prefs.set("audio.masterVolume", 30 + i);
    for (int i = 0; i < 50; ++i)
        palette.put("key" + std::to_string(i), nlohmann::json{{"color", i}});
    palette.saveNow();
    palette.saveNow();
    EXPECT_TRUE(palette.isDirty()) << "what could not be saved stays to be saved";
    EXPECT_FALSE(loudness.saveJson(kEntryKey, nlohmann::json{{"lufs", -14.5}}));
    EXPECT_FALSE(loudness.saveJson(kEntryKey, nlohmann::json{{"lufs", -14.5}}));
    loudness.registerExternal(std::string(64, 'b'));
    loudness.saveIndexNow();
    EXPECT_TRUE(loudness.isDirty());

    const auto lines = log.lines();
    auto once = [&](const std::string& tag, const std::string& file) {
        // The real temporary's name: the file, ".tmp." and six characters.
        const std::regex line(tag + ": Could not save " + file + ": writing " + file +
                              "\\.tmp\\.[A-Za-z0-9]{6} failed \\(No space left on device\\).*");
        int n = 0;
        for (const auto& l : lines) n += std::regex_match(l, line) ? 1 : 0;
        EXPECT_EQ(n, 1) << file;
    };
    once("Preferences", root + "/preferences.json");
    once("SingleFileCache", root + "/palette.json");
    once("HashDirCache", root + "/loudness/index.json");
    int entryLines = 0;
    for (const auto& l : lines)
        entryLines += l.find("HashDirCache: Could not save entries in " + root + "/loudness") == 0;
    EXPECT_EQ(entryLines, 1);

    // Room again: the next saves write everything kept meanwhile.
    fs::remove(root + "/filler");
    prefs.set("audio.masterVolume", 40);
    palette.saveNow();
    EXPECT_FALSE(palette.isDirty());
    EXPECT_TRUE(loudness.saveJson(kEntryKey, nlohmann::json{{"lufs", -14.5}}));
    loudness.saveIndexNow();
    EXPECT_FALSE(loudness.isDirty());
    EXPECT_EQ(player::Preferences(root).getRaw("audio.masterVolume"), nlohmann::json(40));
    player::SingleFileCache reread(root + "/palette.json", 1024);
    EXPECT_EQ(reread.entryCount(), 50u);
    player::HashDirCache reloaded({root + "/loudness", ".json", 100, 64});
    EXPECT_TRUE(reloaded.exists(kEntryKey));
    EXPECT_TRUE(log.contains("Preferences: Saved " + root + "/preferences.json again"));
    EXPECT_TRUE(log.contains("SingleFileCache: Saved " + root + "/palette.json again"));
}
