// The deck over real folders: which files are presets, names, the manifest, both sort
// orders, families and the shuffle cycle, navigation, key picks, and the host thread's
// blacklist changes while the render thread steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "visualizer/presets/preset_manager.h"

namespace {

namespace fs = std::filesystem;
using visualizer::PresetManager;

void touch(const fs::path& path) {
    std::ofstream out(path);
    out << "zoom=1\n";
    ASSERT_TRUE(out.good());
}

// A preset folder "presets" inside a temporary folder, so that the manifest beside it can
// be written too.
struct DeckFolder {
    vtest::TempDir root;
    fs::path folder = root.path() / "presets";

    explicit DeckFolder(const std::vector<std::string>& files) {
        fs::create_directory(folder);
        for (const auto& name : files) touch(folder / name);
    }
    std::string path() const { return folder.string(); }
    void manifest(const std::string& text) const {
        std::ofstream out(root.path() / "preset_mtimes.txt", std::ios::binary);
        out << text;
    }
};

std::vector<std::string> namesInOrder(const PresetManager& deck) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < deck.presetCount(); ++i) names.push_back(deck.getPresetNameAt(i));
    return names;
}

std::vector<std::string> sortedNames(const PresetManager& deck) {
    std::vector<std::string> names;
    for (int32_t p = 0; p < deck.presetCount(); ++p) {
        names.push_back(deck.getPresetNameAt(deck.sortedIndexAt(p)));
    }
    return names;
}

TEST(PresetDeck, ScanKeepsPresetFilesInNaturalOrder) {
    DeckFolder dir({"a10.milk", "a2.milk", "Beta.milk2", "Alpha.MILK", "Alpha.milk.bak", ".milk",
                    "x.milk2", "apple.milk", ".hidden.milk"});
    fs::create_directory(dir.folder / "Folder.milk");
    PresetManager deck(1);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(namesInOrder(deck),
              (std::vector<std::string>{".hidden", "a2", "a10", "apple", "Beta", "x"}));
    EXPECT_EQ(deck.getPresetPathAt(1), dir.path() + "/a2.milk");
    EXPECT_EQ(deck.getPresetNameAt(-1), "");
    EXPECT_EQ(deck.getPresetNameAt(6), "");
    EXPECT_EQ(deck.currentIndex(), -1);
    EXPECT_NE(out.find("[PresetManager] No manifest at " + dir.path() +
                       "/../preset_mtimes.txt, falling back to stat()\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[PresetManager] 6 presets, "), std::string::npos) << out;
}

TEST(PresetDeck, LinksCountOnlyWhenTheyStayInsideTheFolder) {
    DeckFolder dir({"Inside.milk"});
    const fs::path outside = dir.root.path() / "Outside.milk";
    touch(outside);
    fs::create_symlink(outside, dir.folder / "Escape.milk");
    fs::create_symlink(dir.folder / "Inside.milk", dir.folder / "Alias.milk");
    fs::create_symlink(dir.folder / "missing", dir.folder / "Dangling.milk");
    fs::create_directory(dir.root.path() / "sub");
    fs::create_directory_symlink(dir.root.path() / "sub", dir.folder / "Dir.milk");

    PresetManager deck(1);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(namesInOrder(deck), (std::vector<std::string>{"Alias", "Inside"}));
}

TEST(PresetDeck, FolderThatCannotBeOpenedGivesAnEmptyDeck) {
    DeckFolder dir({"a.milk", "b.milk"});
    PresetManager deck(1);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    deck.navigateNext();
    deck.scanDirectory(dir.path() + "/nope");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(deck.presetCount(), 0);
    EXPECT_EQ(deck.currentIndex(), -1);
    EXPECT_EQ(deck.navigateNext(), -1);
    EXPECT_EQ(deck.peekNext(), -1);
    EXPECT_EQ(deck.navigatePrevious(), -1);
    EXPECT_EQ(deck.pickPresetForKey(5), -1);
    EXPECT_EQ(out.find("/nope"), std::string::npos) << "no message for a missing folder";
}

TEST(PresetDeck, EmptyFolderSummary) {
    DeckFolder dir({});
    PresetManager deck(1);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[PresetManager] 0 presets, 0 families (0 multi-member, largest=0)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(deck.navigateNext(), -1);
    EXPECT_EQ(deck.peekNext(), -1);
    EXPECT_EQ(deck.pickPresetForKey(1), -1);
    deck.setShuffleEnabled(false);
    EXPECT_EQ(deck.navigateNext(), -1);
}

TEST(PresetDeck, ManifestAndNewestFirst) {
    DeckFolder dir({"Old.milk", "New.milk", "Mid.milk", "Same b.milk", "Same a.milk"});
    dir.manifest(
        "100\tOld\n"
        "300xyz\tNew\n"     // letters after the number are ignored
        "no number\tMid\n"  // skipped
        "200\tMid\n"
        "99999999999999999999\tOld\n"  // out of range: skipped
        "no tab at all\n"
        "\n"
        "5\tSame a\r\n");  // the carriage return is part of the name: no match
    PresetManager deck(1);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[PresetManager] Loaded mtime manifest: 3/5 matched\n"), std::string::npos)
        << out;

    EXPECT_EQ(sortedNames(deck),
              (std::vector<std::string>{"Mid", "New", "Old", "Same a", "Same b"}));
    deck.selectPreset(2);  // Old in scan order (Mid, New, Old, Same a, Same b)
    ASSERT_EQ(deck.getPresetNameAt(2), "Old");
    deck.setSortMode(1);
    EXPECT_EQ(deck.sortMode(), 1);
    EXPECT_EQ(sortedNames(deck),
              (std::vector<std::string>{"New", "Mid", "Old", "Same a", "Same b"}));
    EXPECT_EQ(deck.sortedPosition(), 2) << "the current preset keeps its place in the new order";
    EXPECT_EQ(deck.mtimeAt(1), 300);
    deck.setSortMode(7);
    EXPECT_EQ(deck.sortMode(), 0);
    EXPECT_EQ(sortedNames(deck).front(), "Mid");
}

TEST(PresetDeck, NewestFirstWithoutTimesIsTheNameOrder) {
    DeckFolder dir({"b.milk", "A.milk", "c.milk"});
    dir.manifest("1\tsomething else\n");
    PresetManager deck(1);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    testing::internal::GetCapturedStdout();
    deck.setSortMode(1);
    EXPECT_EQ(sortedNames(deck), (std::vector<std::string>{"A", "b", "c"}));
}

TEST(PresetDeck, SortedNavigationWraps) {
    DeckFolder dir({"a.milk", "b.milk", "c.milk"});
    PresetManager deck(1);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    testing::internal::GetCapturedStdout();
    deck.setShuffleEnabled(false);
    EXPECT_EQ(deck.peekNext(), 0);
    EXPECT_EQ(deck.navigateNext(), 0);
    EXPECT_EQ(deck.navigateNext(), 1);
    EXPECT_EQ(deck.navigateNext(), 2);
    EXPECT_EQ(deck.peekNext(), 0);
    EXPECT_EQ(deck.navigateNext(), 0);
    EXPECT_EQ(deck.peekPrevious(), 2);
    EXPECT_EQ(deck.navigatePrevious(), 2);
    deck.selectPreset(1);
    EXPECT_EQ(deck.currentIndex(), 1);
    EXPECT_EQ(deck.peekNext(), 2);
    EXPECT_EQ(deck.deckPosition(), -1) << "sorted steps leave the shuffle position alone";
}

// Every cycle deals one member per family; a family's members each get a turn before any
// repeats; the blacklist never reaches the deck.
TEST(PresetDeck, ShuffleCycles) {
    DeckFolder dir({"Alpha 1.milk", "Alpha 2.milk", "Alpha 3.milk", "Beta.milk", "Gamma rmx.milk",
                    "Gamma.milk", "Delta.milk", "Omega.milk"});
    PresetManager deck(12345);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[PresetManager] 8 presets, 5 families (2 multi-member, largest=3)\n"),
              std::string::npos)
        << out;
    deck.setBlacklist({"Omega"});

    std::map<std::string, std::string> familyOf = {
        {"Alpha 1", "Alpha"},   {"Alpha 2", "Alpha"}, {"Alpha 3", "Alpha"}, {"Beta", "Beta"},
        {"Gamma rmx", "Gamma"}, {"Gamma", "Gamma"},   {"Delta", "Delta"}};
    std::vector<std::string> alphaTurns;
    std::vector<std::string> gammaTurns;
    for (int cycle = 0; cycle < 6; ++cycle) {
        std::set<std::string> families;
        for (int k = 0; k < 4; ++k) {
            const int32_t index = deck.navigateNext();
            ASSERT_GE(index, 0);
            const std::string name = deck.getPresetNameAt(index);
            ASSERT_TRUE(familyOf.count(name)) << name;
            EXPECT_TRUE(families.insert(familyOf[name]).second) << "family twice in a cycle";
            if (familyOf[name] == "Alpha") alphaTurns.push_back(name);
            if (familyOf[name] == "Gamma") gammaTurns.push_back(name);
            EXPECT_EQ(deck.currentIndex(), index);
        }
        EXPECT_EQ(deck.deckPosition(), 3);
    }
    for (std::size_t round = 0; round + 3 <= alphaTurns.size(); round += 3) {
        std::set<std::string> rotation(alphaTurns.begin() + round, alphaTurns.begin() + round + 3);
        EXPECT_EQ(rotation.size(), 3u) << "every Alpha plays once before any repeats";
    }
    for (std::size_t round = 0; round + 2 <= gammaTurns.size(); round += 2) {
        EXPECT_NE(gammaTurns[round], gammaTurns[round + 1]);
    }
}

TEST(PresetDeck, PeekAtTheEndOfACycleNamesItsFirstEntry) {
    DeckFolder dir({"A.milk", "B.milk", "C.milk", "D.milk", "E.milk"});
    PresetManager deck(99);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    testing::internal::GetCapturedStdout();
    const std::vector<int32_t> cycle = deck.deck();
    ASSERT_EQ(cycle.size(), 5u);
    EXPECT_EQ(deck.peekPrevious(), cycle.back()) << "from before the first entry";
    EXPECT_EQ(deck.navigatePrevious(), cycle.back());
    deck.syncDeckPosition(cycle[0]);
    EXPECT_EQ(deck.deckPosition(), 0);
    EXPECT_EQ(deck.peekPrevious(), cycle.back());
    EXPECT_EQ(deck.navigatePrevious(), cycle.back()) << "stepping back wraps inside the cycle";
    EXPECT_EQ(deck.deckPosition(), 4);

    EXPECT_EQ(deck.peekNext(), cycle[0]);
    // Dealing a new cycle: navigateNext takes its first entry, which the peek could not know.
    std::set<int32_t> next;
    const int32_t first = deck.navigateNext();
    next.insert(first);
    EXPECT_EQ(deck.deck()[0], first);
    for (int k = 0; k < 4; ++k) next.insert(deck.navigateNext());
    EXPECT_EQ(next.size(), 5u) << "a new cycle is a permutation of all presets";
}

TEST(PresetDeck, BlacklistingEverythingEmptiesOnlyTheShuffle) {
    DeckFolder dir({"A.milk", "B.milk"});
    PresetManager deck(3);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    testing::internal::GetCapturedStdout();
    deck.setBlacklist({"A", "B"});
    EXPECT_TRUE(deck.families().empty());
    EXPECT_EQ(deck.navigateNext(), -1);
    EXPECT_EQ(deck.pickPresetForKey(42), -1);
    deck.setShuffleEnabled(false);
    EXPECT_EQ(deck.navigateNext(), 0);
    EXPECT_EQ(deck.navigateNext(), 1);
}

TEST(PresetDeck, KeyPickIsStableAndSkipsTheBlacklist) {
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i)
        files.push_back("P" + std::to_string(100 + i) + ".milk");  // a family each
    DeckFolder dir(files);
    PresetManager a(1);
    PresetManager b(2);
    testing::internal::CaptureStdout();
    a.scanDirectory(dir.path());
    b.scanDirectory(dir.path());
    testing::internal::GetCapturedStdout();
    for (uint64_t key : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull, 123456789ull}) {
        const int32_t pick = a.pickPresetForKey(key);
        ASSERT_GE(pick, 0);
        EXPECT_EQ(a.pickPresetForKey(key), pick);
        EXPECT_EQ(b.pickPresetForKey(key), pick) << "the deck's own generator plays no part";
        a.setBlacklist({a.getPresetNameAt(pick)});
        EXPECT_NE(a.pickPresetForKey(key), pick);
        a.setBlacklist({});
    }
}

// The flat interface changes the blacklist and reads names on its own thread while the
// render thread steps through the deck.
TEST(PresetDeck, HostThreadChangesTheBlacklistWhileTheRenderThreadSteps) {
    std::vector<std::string> files;
    for (int i = 0; i < 30; ++i) files.push_back("Name " + std::to_string(i) + ".milk");
    DeckFolder dir(files);
    PresetManager deck(5);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    testing::internal::GetCapturedStdout();

    std::atomic<bool> stop{false};
    std::thread host([&] {
        int round = 0;
        while (!stop.load()) {
            std::vector<std::string> names;
            for (int k = 0; k < round % 5; ++k) names.push_back(deck.getPresetNameAt(k));
            deck.setBlacklist(names);
            EXPECT_GE(deck.pickPresetForKey(static_cast<uint64_t>(round)), 0);
            ++round;
        }
    });
    for (int step = 0; step < 5000; ++step) {
        const int32_t index = step % 3 == 0 ? deck.navigatePrevious() : deck.navigateNext();
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 30);
        deck.peekNext();
        deck.syncDeckPosition(index);
    }
    stop = true;
    host.join();
}

}  // namespace
