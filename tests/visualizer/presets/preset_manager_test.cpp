// The deck over real folders: which files are presets (and the line for each entry that is
// not), names, the manifest, both sort orders, families and the shuffle cycle, navigation
// past given-up presets, key picks, and the host thread's blacklist changes while the
// render thread steps.

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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
#include "tests/visualizer/engine/log_capture.h"
#include "visualizer/presets/preset_manager.h"

namespace {

namespace fs = std::filesystem;
using visualizer::PresetManager;

// Returns void because gtest's ASSERT macros need that. A failure here ends only this helper, not
// the calling test.
void touch(const fs::path& path) {
    std::ofstream out(path);
    out << "zoom=1\n";
    ASSERT_TRUE(out.good());
}

// A preset folder "presets" inside a temporary folder, so that the manifest beside it can
// be written too.
struct DeckFolder {
    // Must be declared before folder, whose initialiser uses root.path(); members are initialised
    // in the order of declaration.
    vtest::TempDir root;
    fs::path folder = root.path() / "presets";

    explicit DeckFolder(const std::vector<std::string>& files) {
        fs::create_directory(folder);
        for (const auto& name : files) touch(folder / name);
    }
    std::string path() const { return folder.string(); }
    // Writes the file that the scan looks for one level above the preset folder. It has to be
    // written before scanDirectory. Binary mode keeps a carriage return in the text as given.
    void manifest(const std::string& text) const {
        std::ofstream out(root.path() / "preset_mtimes.txt", std::ios::binary);
        out << text;
    }
};

// Lists names by preset index, that is, in the order of the scan, whatever sort mode is set.
std::vector<std::string> namesInOrder(const PresetManager& deck) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < deck.presetCount(); ++i) names.push_back(deck.getPresetNameAt(i));
    return names;
}

// Lists names by position in the current sort order; sortedIndexAt turns each position into a
// preset index.
std::vector<std::string> sortedNames(const PresetManager& deck) {
    std::vector<std::string> names;
    for (int32_t p = 0; p < deck.presetCount(); ++p) {
        names.push_back(deck.getPresetNameAt(deck.sortedIndexAt(p)));
    }
    return names;
}

TEST(PresetDeck, ScanKeepsPresetFilesInNaturalOrder) {
    // The suffix is case-sensitive, so Alpha.MILK is left out, and ".milk" alone leaves no name. A
    // leading dot is otherwise fine: .hidden.milk becomes ".hidden".
    DeckFolder dir({"a10.milk", "a2.milk", "Beta.milk2", "Alpha.MILK", "Alpha.milk.bak", ".milk",
                    "x.milk2", "apple.milk", ".hidden.milk"});
    fs::create_directory(dir.folder / "Folder.milk");
    PresetManager deck(1);
    // The scan prints its summary to standard output. Capturing it allows the text to be checked
    // here; other tests use the capture to keep their output quiet.
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(namesInOrder(deck),
              (std::vector<std::string>{".hidden", "a2", "a10", "apple", "Beta", "x"}));
    EXPECT_EQ(deck.getPresetPathAt(1), dir.path() + "/a2.milk");
    // An index on either side of the range gives an empty name, not an error.
    EXPECT_EQ(deck.getPresetNameAt(-1), "");
    EXPECT_EQ(deck.getPresetNameAt(6), "");
    // A scan selects nothing; -1 stands for no current preset until the first step or selection.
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
    // Alias is a preset of its own although it leads to Inside, so one file can appear twice under
    // different names.
    EXPECT_EQ(namesInOrder(deck), (std::vector<std::string>{"Alias", "Inside"}));
}

// While alive, the calling thread checks file permissions as an unprivileged user, so that a
// file without read permission cannot be read even by a test running as root; the scan
// runs on the calling thread.
class UnprivilegedFiles {
public:
    // Opens the folders to everyone first: without search permission on them the unprivileged user
    // could not reach any entry, and the scan would fail as a whole.
    explicit UnprivilegedFiles(const std::vector<fs::path>& folders) {
        // The folders stay enterable for that user.
        for (const fs::path& f : folders) fs::permissions(f, fs::perms(0755));
        // On Linux, moving the file system user ID away from 0 also takes away root's right to
        // bypass file permissions, for this thread only. Any other user is already bound by them
        // and needs no change.
        if (::geteuid() == 0) {
            ::setfsuid(65534);
            changed_ = true;
        }
    }
    ~UnprivilegedFiles() {
        // Restoring 0 is right because the ID was changed only when the effective user was root.
        if (changed_) ::setfsuid(0);
    }

private:
    bool changed_ = false;
};

// Entries with a preset's name that are not presets: each is skipped with one line that
// names it and says why. None of them is opened, so the FIFO without a writer and the
// device never block the scan.
TEST(PresetDeck, EntriesThatAreNotPresetsAreSkippedWithALineEach) {
    // The byte 0xFF never occurs in valid UTF-8. The log line is expected to show it as the four
    // characters \xFF, so that the log itself stays readable.
    DeckFolder dir({"Good.milk", "Bad\xff name.milk", "Locked.milk"});
    const fs::path& f = dir.folder;
    // The file has to exist and lose its permissions before the scan; the guard further down makes
    // the missing permission count for root too.
    fs::permissions(f / "Locked.milk", fs::perms::none);
    ASSERT_EQ(::mkfifo((f / "Pipe.milk").c_str(), 0644), 0);
    // Each link names the other, so resolving either one ends with the system's limit on links.
    // Self.milk does the same with a single link.
    fs::create_symlink(f / "Loop B.milk", f / "Loop A.milk");
    fs::create_symlink(f / "Loop A.milk", f / "Loop B.milk");
    fs::create_symlink(f / "Self.milk", f / "Self.milk");
    fs::create_symlink(f / "missing", f / "Dangling.milk");
    touch(dir.root.path() / "Outside.milk");
    fs::create_symlink(dir.root.path() / "Outside.milk", f / "Escape.milk");
    fs::create_directory(f / "Folder.milk");
    fs::create_symlink(f / "Folder.milk", f / "To folder.milk");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Bad\\xFF name.milk", "the name is not UTF-8"},
        {"Locked.milk", "it cannot be read - Permission denied"},
        {"Pipe.milk", "not a regular file"},
        {"Loop A.milk", "the link does not resolve - Too many levels of symbolic links"},
        {"Loop B.milk", "the link does not resolve - Too many levels of symbolic links"},
        {"Self.milk", "the link does not resolve - Too many levels of symbolic links"},
        {"Dangling.milk", "the link does not resolve - No such file or directory"},
        {"Escape.milk", "the link leads outside the folder"},
        {"Folder.milk", "not a regular file"},
        {"To folder.milk", "the link does not lead to a file"},
    };
    // A character device can be made only with the privilege to make one.
    if (::mknod((f / "Zero.milk").c_str(), S_IFCHR | 0666, ::makedev(1, 5)) == 0) {
        // Added only if the node could be made, so the test expects eleven lines with that
        // privilege and ten without it.
        expected.push_back({"Zero.milk", "not a regular file"});
    }

    // The capture has to begin before the scan, which writes the lines.
    presettest::ProcessLogCapture log;
    PresetManager deck(1);
    testing::internal::CaptureStdout();
    {
        // The guard covers just the scan. All entries, the device node included, were made before
        // it, while the test still had its full rights.
        const UnprivilegedFiles unprivileged({dir.root.path(), f});
        deck.scanDirectory(dir.path());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(namesInOrder(deck), (std::vector<std::string>{"Good"}));
    const std::vector<std::string> lines = log.lines();
    for (const auto& [name, why] : expected) {
        const std::string line = "Presets: preset folder entry '" + name + "' skipped: " + why;
        // Exactly one line each: none would hide the reason, and two would mean that an entry was
        // handled twice.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
    // The total makes sure that no other entry, such as Good.milk, was reported as skipped.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("skipped") != std::string::npos; })),
              expected.size());
}

// Thousands of bad entries must not crowd the rest of the log out: the first lines, then
// a count.
TEST(PresetDeck, AFolderOfManyBadEntriesEndsItsLinesWithACount) {
    DeckFolder dir({"Good.milk"});
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(::mkfifo((dir.folder / ("Pipe " + std::to_string(i) + ".milk")).c_str(), 0644),
                  0);
    }
    presettest::ProcessLogCapture log;
    PresetManager deck(1);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(deck.presetCount(), 1);
    // 32 entries get a line of their own and the remaining 100 - 32 = 68 are covered by the count.
    // The closing line is worded differently, so this search does not include it.
    EXPECT_EQ(log.count("' skipped: not a regular file"), 32);
    EXPECT_EQ(log.count("Presets: preset folder '" + dir.path() + "': 68 more entries skipped"), 1);
}

// A given-up preset is never stepped to or peeked at again until the folder is scanned
// anew, in either order; picking it by index still works.
TEST(PresetDeck, GivenUpPresetsAreSteppedOver) {
    DeckFolder dir({"A.milk", "B.milk", "C.milk", "D.milk", "E.milk"});
    // Each order gets a fresh deck, so presets given up in the first round do not carry over into
    // the second.
    for (const bool shuffle : {false, true}) {
        SCOPED_TRACE(shuffle ? "shuffled" : "sorted");
        PresetManager deck(7);
        testing::internal::CaptureStdout();
        deck.scanDirectory(dir.path());
        testing::internal::GetCapturedStdout();
        deck.setShuffleEnabled(shuffle);
        // Indices follow the name order, A = 0 to E = 4, so this is B and the next line gives up
        // D, index 3. Only 0, 2 and 4 may come up from here on.
        deck.giveUp(1);
        deck.giveUp(deck.indexOfPath(dir.path() + "/D.milk"));
        EXPECT_TRUE(deck.isGivenUp(3));
        EXPECT_EQ(deck.indexOfPath(dir.path() + "/nope.milk"), -1);
        std::set<int32_t> seen;
        for (int step = 0; step < 12; ++step) {
            // Both peeks run before every step, the first one included, when there is no current
            // preset yet.
            for (const int32_t peeked : {deck.peekNext(), deck.peekPrevious()}) {
                EXPECT_TRUE(peeked == 0 || peeked == 2 || peeked == 4) << peeked;
            }
            // Every fourth step goes backwards, so that skipping is tested in both directions and
            // across turns.
            const int32_t index = step % 4 == 3 ? deck.navigatePrevious() : deck.navigateNext();
            EXPECT_TRUE(index == 0 || index == 2 || index == 4) << index;
            EXPECT_EQ(deck.currentIndex(), index);
            seen.insert(index);
        }
        EXPECT_EQ(seen, (std::set<int32_t>{0, 2, 4}));
        // Index 1 was given up above; a direct selection must still reach it.
        deck.selectPreset(1);
        EXPECT_EQ(deck.currentIndex(), 1);
        // With all five given up a step has to report -1 instead of searching forever.
        for (const int32_t i : {0, 2, 4}) deck.giveUp(i);
        EXPECT_EQ(deck.navigateNext(), -1) << "nothing left to step to";
        EXPECT_EQ(deck.navigatePrevious(), -1);
        EXPECT_EQ(deck.peekNext(), -1);
        EXPECT_EQ(deck.peekPrevious(), -1);
        EXPECT_EQ(deck.currentIndex(), 1) << "and the position stays";
        testing::internal::CaptureStdout();
        // Scanning the same folder again clears every mark, which makes stepping possible once
        // more.
        deck.scanDirectory(dir.path());
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(deck.isGivenUp(3));
        EXPECT_GE(deck.navigateNext(), 0);
    }
}

TEST(PresetDeck, FolderThatCannotBeOpenedGivesAnEmptyDeck) {
    DeckFolder dir({"a.milk", "b.milk"});
    PresetManager deck(1);
    testing::internal::CaptureStdout();
    deck.scanDirectory(dir.path());
    // Puts the deck on a preset first, so that the failed scan has both a list and a position to
    // clear.
    deck.navigateNext();
    deck.scanDirectory(dir.path() + "/nope");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(deck.presetCount(), 0);
    EXPECT_EQ(deck.currentIndex(), -1);
    // Every way of asking for a preset must report -1 on an empty deck.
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
    // The empty deck was stepped in shuffle order above; the sorted order has to cope with it as
    // well.
    deck.setShuffleEnabled(false);
    EXPECT_EQ(deck.navigateNext(), -1);
}

TEST(PresetDeck, ManifestAndNewestFirst) {
    DeckFolder dir({"Old.milk", "New.milk", "Mid.milk", "Same b.milk", "Same a.milk"});
    // Each line is a time, a tab and a preset name without its suffix. The later out-of-range line
    // for Old must not replace its valid time of 100.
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
    // Three of the five presets have a time: Old, New and Mid. The number after the slash counts
    // presets, not manifest lines.
    EXPECT_NE(out.find("[PresetManager] Loaded mtime manifest: 3/5 matched\n"), std::string::npos)
        << out;

    EXPECT_EQ(sortedNames(deck),
              (std::vector<std::string>{"Mid", "New", "Old", "Same a", "Same b"}));
    deck.selectPreset(2);  // Old in scan order (Mid, New, Old, Same a, Same b)
    ASSERT_EQ(deck.getPresetNameAt(2), "Old");
    // Mode 1 puts the newest first: 300, 200, 100. The two presets without a time follow in name
    // order.
    deck.setSortMode(1);
    EXPECT_EQ(deck.sortMode(), 1);
    EXPECT_EQ(sortedNames(deck),
              (std::vector<std::string>{"New", "Mid", "Old", "Same a", "Same b"}));
    EXPECT_EQ(deck.sortedPosition(), 2) << "the current preset keeps its place in the new order";
    // Preset indices do not move with the sort mode: index 1 is still New, though it now stands
    // first in the sorted order.
    EXPECT_EQ(deck.mtimeAt(1), 300);
    // A mode that does not exist falls back to the name order, mode 0.
    deck.setSortMode(7);
    EXPECT_EQ(deck.sortMode(), 0);
    EXPECT_EQ(sortedNames(deck).front(), "Mid");
}

TEST(PresetDeck, NewestFirstWithoutTimesIsTheNameOrder) {
    DeckFolder dir({"b.milk", "A.milk", "c.milk"});
    // The manifest is there but matches no preset, so all times are equal and the name decides.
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
    // Before the first step the sorted order starts at its first entry. The peek leaves the
    // position alone, so the step after it lands on the same preset.
    EXPECT_EQ(deck.peekNext(), 0);
    EXPECT_EQ(deck.navigateNext(), 0);
    EXPECT_EQ(deck.navigateNext(), 1);
    EXPECT_EQ(deck.navigateNext(), 2);
    EXPECT_EQ(deck.peekNext(), 0);
    EXPECT_EQ(deck.navigateNext(), 0);
    EXPECT_EQ(deck.peekPrevious(), 2);
    EXPECT_EQ(deck.navigatePrevious(), 2);
    // Sorted steps continue from a preset picked by hand, not from the last one stepped to.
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
    // The families are Alpha with three members, Gamma with two, and Beta, Delta and Omega with
    // one each. The line is printed during the scan, before the blacklist is set, so Omega is
    // counted.
    EXPECT_NE(out.find("[PresetManager] 8 presets, 5 families (2 multi-member, largest=3)\n"),
              std::string::npos)
        << out;
    // Blacklisting goes by name and removes the whole Omega family, which leaves four families and
    // so four steps in a cycle.
    deck.setBlacklist({"Omega"});

    std::map<std::string, std::string> familyOf = {
        {"Alpha 1", "Alpha"},   {"Alpha 2", "Alpha"}, {"Alpha 3", "Alpha"}, {"Beta", "Beta"},
        {"Gamma rmx", "Gamma"}, {"Gamma", "Gamma"},   {"Delta", "Delta"}};
    std::vector<std::string> alphaTurns;
    std::vector<std::string> gammaTurns;
    // Six cycles give Alpha six turns, two full rotations of its three members, and give Gamma
    // three rotations of two.
    for (int cycle = 0; cycle < 6; ++cycle) {
        std::set<std::string> families;
        for (int k = 0; k < 4; ++k) {
            const int32_t index = deck.navigateNext();
            ASSERT_GE(index, 0);
            const std::string name = deck.getPresetNameAt(index);
            // Omega is deliberately missing from the map, so a blacklisted preset that is dealt
            // fails here.
            ASSERT_TRUE(familyOf.count(name)) << name;
            EXPECT_TRUE(families.insert(familyOf[name]).second) << "family twice in a cycle";
            if (familyOf[name] == "Alpha") alphaTurns.push_back(name);
            if (familyOf[name] == "Gamma") gammaTurns.push_back(name);
            EXPECT_EQ(deck.currentIndex(), index);
        }
        // After four steps the position is on the last entry, so the next step has to deal a new
        // cycle.
        EXPECT_EQ(deck.deckPosition(), 3);
    }
    // The turns are checked in separate groups of three. Nothing is claimed across groups: the
    // last of one rotation may be the first of the next.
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
    // A copy, because dealing a new cycle replaces the deck's own list and the checks below need
    // the old one.
    const std::vector<int32_t> cycle = deck.deck();
    ASSERT_EQ(cycle.size(), 5u);
    EXPECT_EQ(deck.peekPrevious(), cycle.back()) << "from before the first entry";
    EXPECT_EQ(deck.navigatePrevious(), cycle.back());
    // Moves the position to where this preset stands in the cycle, here the first entry, without
    // dealing anew.
    deck.syncDeckPosition(cycle[0]);
    EXPECT_EQ(deck.deckPosition(), 0);
    EXPECT_EQ(deck.peekPrevious(), cycle.back());
    // Going back from the first entry reaches the last one of the same cycle; only a forward step
    // past the end deals a new cycle.
    EXPECT_EQ(deck.navigatePrevious(), cycle.back()) << "stepping back wraps inside the cycle";
    EXPECT_EQ(deck.deckPosition(), 4);

    // The position is on the last entry and the next cycle does not exist yet, so the peek can
    // offer only the first entry of the present one.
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
    // The blacklist acts on the families from which cycles are dealt. The sorted order does not
    // consult it, so both presets can still be reached below.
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
    // The two decks get different seeds, so equal picks cannot come from equal random sequences.
    PresetManager a(1);
    PresetManager b(2);
    testing::internal::CaptureStdout();
    a.scanDirectory(dir.path());
    b.scanDirectory(dir.path());
    testing::internal::GetCapturedStdout();
    // The keys include both ends of the 64-bit range, where an arithmetic slip in mapping a key to
    // an index would be likely to show.
    for (uint64_t key : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull, 123456789ull}) {
        const int32_t pick = a.pickPresetForKey(key);
        ASSERT_GE(pick, 0);
        EXPECT_EQ(a.pickPresetForKey(key), pick);
        EXPECT_EQ(b.pickPresetForKey(key), pick) << "the deck's own generator plays no part";
        // With its first choice gone the key must lead to another preset, and clearing the list
        // afterwards gives the next key the full deck again.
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

    // Atomic because one thread writes it while the other reads it in its loop condition.
    std::atomic<bool> stop{false};
    std::thread host([&] {
        int round = 0;
        while (!stop.load()) {
            std::vector<std::string> names;
            // Blacklists between none and four of the 30 presets, so a pick always has something
            // left and must not return -1.
            for (int k = 0; k < round % 5; ++k) names.push_back(deck.getPresetNameAt(k));
            deck.setBlacklist(names);
            EXPECT_GE(deck.pickPresetForKey(static_cast<uint64_t>(round)), 0);
            ++round;
        }
    });
    for (int step = 0; step < 5000; ++step) {
        // Every third step goes backwards, so that both directions run against a blacklist that
        // changes between any two calls.
        const int32_t index = step % 3 == 0 ? deck.navigatePrevious() : deck.navigateNext();
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 30);
        deck.peekNext();
        // The host may have blacklisted this preset since the step, so the call also has to cope
        // with an index that is no longer in the cycle.
        deck.syncDeckPosition(index);
    }
    // Must be set before the join, because the host loop ends only when it sees the flag.
    stop = true;
    host.join();
}

}  // namespace
