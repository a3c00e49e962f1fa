#pragma once

// The preset deck: the `.milk` and `.milk2` files of one folder with their display names
// and modification times, two sort orders, families of near-identical variants and a
// shuffled play order that deals one member of every family per cycle.
//
// Threads: scanDirectory, navigation and selection run on the render thread; the host's
// threads (the flat interface, the look-ahead thread) call setBlacklist, setSortMode, the
// getters, giveUp and pickPresetForKey at any time. Every operation holds deckMutex while it reads
// or changes the lists, and names and paths are handed out by value, so a reader never
// sees a scan half done. A scan reads the folder before it takes the lock.

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace visualizer {

class PresetManager {
public:
    struct PresetFamily {
        std::vector<int32_t> members;  // preset indices, ascending
        std::vector<int32_t> order;    // a shuffled permutation of member positions
        int32_t cursor = 0;            // next position in `order`
    };

    // The generator is seeded with the time in seconds, so each run deals differently.
    PresetManager();
    explicit PresetManager(uint32_t seed);

    // Replaces every list with the presets of the folder; a folder that cannot be opened
    // leaves the deck empty. Only regular files are presets, and a link counts only when
    // it resolves to a regular file inside the folder.
    void scanDirectory(const std::string& folder);
    static std::string extractName(const std::string& path);

    void setBlacklist(const std::vector<std::string>& names);

    // Leaves the preset out of stepping and peeking until the next scan: its file no longer
    // reads, or its equations keep running out of work. Selecting it by index still works.
    void giveUp(int32_t index);
    bool isGivenUp(int32_t index) const;
    // The index of the preset at that path, or -1.
    int32_t indexOfPath(const std::string& path) const;

    // Preset indices, or -1 when there is nothing to step to.
    int32_t navigateNext();
    int32_t navigatePrevious();
    int32_t peekNext() const;
    int32_t peekPrevious() const;
    int32_t pickPresetForKey(uint64_t key) const;
    void selectPreset(int32_t index);
    void syncDeckPosition(int32_t index);

    int32_t presetCount() const;
    int32_t currentIndex() const;
    std::string getPresetNameAt(int32_t index) const;
    std::string getPresetPathAt(int32_t index) const;
    int64_t mtimeAt(int32_t index) const;
    int32_t sortedIndexAt(int32_t position) const;
    int32_t sortedPosition() const;

    void setSortMode(int32_t mode);
    int32_t sortMode() const;
    void setShuffleEnabled(bool enabled);
    bool shuffleEnabled() const;

    // Snapshots of the shuffle state.
    std::vector<PresetFamily> families() const;
    std::vector<int32_t> deck() const;
    int32_t deckPosition() const;

private:
    void loadPresetMtimesLocked();
    void rebuildSortedIndicesLocked();
    void rebuildShuffleOrderLocked();
    void buildShuffledDeckLocked();
    int32_t positionInSorted(int32_t index) const;
    bool givenUpLocked(int32_t index) const;
    // The position of the first preset of `order` from `from`, going `step` (1 or -1) and
    // wrapping, that is not given up; -1 when every one is.
    int32_t nextKeptLocked(const std::vector<int32_t>& order, int32_t from, int32_t step) const;

    mutable std::mutex deckMutex;
    std::string directory;
    std::vector<std::string> paths;
    std::vector<std::string> names;
    std::vector<int64_t> mtimes;
    std::vector<int32_t> sortedIndices;
    int32_t sortMode_ = 0;
    int32_t sortedPosition_ = -1;
    int32_t currentIndex_ = -1;
    std::vector<PresetFamily> families_;
    std::mt19937 rng;
    std::vector<int32_t> deck_;
    int32_t deckPosition_ = -1;
    bool shuffleEnabled_ = true;
    std::unordered_set<std::string> blacklist;
    std::vector<bool> givenUp_;  // by preset index
};

}  // namespace visualizer
