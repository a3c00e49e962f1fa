/*
 * Turns a folder of preset files into index-based lists and steps through them in sorted or
 * shuffled order. A scan filters the folder's entries, sorts the paths, then derives names, times,
 * the sorted order, families and the deck. A preset index is a position in paths, shared by names,
 * mtimes and givenUp_, and holds until the next scan. The sorted order and the deck each keep
 * their own position, while currentIndex_ serves both. Methods ending in Locked, and
 * positionInSorted, expect the caller to hold deckMutex, which is not recursive.
 */
#include "visualizer/presets/preset_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "engine/foundation/logger.h"
#include "engine/foundation/utf8.h"
#include "visualizer/presets/family_key.h"
#include "visualizer/presets/natural_compare.h"

namespace visualizer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDeckLogTag = "Presets";
constexpr int kSkipLines = 32;

// Whole seconds cut to 32 bits, so two managers made within the same second start with the same
// seed and, given the same folder and calls, deal alike.
uint32_t timeSeed() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Case matters, and at least one character must precede the suffix: 'a.milk' passes, '.milk' and
// 'a.MILK' do not. The suffixes are tested apart because 'a.milk2' does not end in '.milk'.
bool hasPresetExtension(const std::string& name) {
    auto endsWith = [&](const char* suffix, std::size_t length) {
        return name.size() > length && name.compare(name.size() - length, length, suffix) == 0;
    };
    return endsWith(".milk", 5) || endsWith(".milk2", 6);
}

// The view points into path, so the string has to outlive it; the sort in scanDirectory uses it
// only within one comparison.
std::string_view fileName(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string_view(path)
                                          : std::string_view(path).substr(separator + 1);
}

// Why a folder entry with a preset's name is not a preset, or null when it is one: a
// regular file the process may read, or a link that resolves to one inside `root` (the
// folder's canonical form); nothing outside the folder is reached through a link. No entry
// is opened, so a FIFO or a device never blocks the scan.
const char* refusal(const fs::directory_entry& entry, const fs::path& root, std::string* detail) {
    std::error_code error;
    // symlink_status describes the link itself; a status that followed it would report the
    // target's type, and the checks on where the link leads would be skipped.
    const fs::file_status status = entry.symlink_status(error);
    if (error) {
        *detail = error.message();
        return "its type cannot be read";
    }
    fs::path file = entry.path();
    if (fs::is_symlink(status)) {
        file = fs::canonical(entry.path(), error);
        if (error) {
            *detail = error.message();
            return "the link does not resolve";
        }
        // Compares whole path components, so with root /a/b the target /a/b/c/x.milk is inside and
        // /a/bc/x.milk is not. Both sides are canonical, which leaves no '..' or link to mislead
        // the comparison.
        const auto [rootEnd, targetAt] =
            std::mismatch(root.begin(), root.end(), file.begin(), file.end());
        if (rootEnd != root.end()) return "the link leads outside the folder";
        if (!fs::is_regular_file(file, error) || error) return "the link does not lead to a file";
    } else if (!fs::is_regular_file(status)) {
        return "not a regular file";
    }
    // AT_EACCESS asks with the effective user and group, the ones an open would use; plain
    // access() asks with the real ones.
    if (::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0) {
        *detail = std::strerror(errno);
        return "it cannot be read";
    }
    return nullptr;
}

// The name as a log line can carry it: a name that is not UTF-8 has its bytes outside
// printable ASCII written as \xNN.
std::string loggable(const std::string& name) {
    if (player::isUtf8(name)) return name;
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        out += escaped;
    }
    return out;
}

}  // namespace

PresetManager::PresetManager() : PresetManager(timeSeed()) {}

PresetManager::PresetManager(uint32_t seed) : rng(seed) {}

// Gives the text between the last separator and the last dot: '/p/a.b.milk' becomes 'a.b'. The
// paths scanDirectory passes contain a '/' and an extension, so they do not take the early
// returns.
std::string PresetManager::extractName(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    const std::size_t dot = path.rfind('.');
    if (separator == std::string::npos || dot == std::string::npos) return path;
    if (dot < separator) return path.substr(separator + 1);
    return path.substr(separator + 1, dot - separator - 1);
}

// Collects and sorts into a local list first, then replaces the lists under one lock. The
// blacklist, sort mode, shuffle switch and generator state carry over from before the scan, while
// given-up marks and positions are reset.
void PresetManager::scanDirectory(const std::string& folder) {
    std::vector<std::string> found;
    bool opened = false;
    {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (!error) {
            opened = true;
            const fs::path root = fs::canonical(folder, error);
            int skipped = 0;
            // increment reports failure through error rather than throwing; a listing that breaks
            // off midway keeps the presets found so far.
            for (; !error && it != fs::directory_iterator(); it.increment(error)) {
                const std::string entryName = it->path().filename().string();
                if (!hasPresetExtension(entryName)) continue;
                std::string detail;
                const char* why = player::isUtf8(entryName) ? refusal(*it, root, &detail)
                                                            : "the name is not UTF-8";
                if (why == nullptr) {
                    found.push_back(folder + "/" + entryName);
                    continue;
                }
                // One line each, but a folder of thousands of such entries gets a count
                // instead of lines that would crowd everything else out of the log.
                if (++skipped <= kSkipLines) {
                    logWarn(kDeckLogTag, "preset folder entry '%s' skipped: %s%s%s",
                            loggable(entryName).c_str(), why, detail.empty() ? "" : " - ",
                            detail.c_str());
                }
            }
            if (skipped > kSkipLines) {
                logWarn(kDeckLogTag, "preset folder '%s': %d more entries skipped",
                        loggable(folder).c_str(), skipped - kSkipLines);
            }
        }
    }
    // Sorted by file name here, so preset indices already follow natural order and sort mode 0
    // needs no sort of its own.
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return naturalCompare(fileName(a), fileName(b));
    });

    std::lock_guard<std::mutex> lock(deckMutex);
    directory = folder;
    paths = std::move(found);
    names.clear();
    for (const std::string& path : paths) names.push_back(extractName(path));
    givenUp_.assign(paths.size(), false);
    currentIndex_ = -1;
    sortedPosition_ = -1;
    // opened is false only when the folder iterator could not be made; paths and names are already
    // empty then, and the derived lists have to follow.
    if (!opened) {
        mtimes.clear();
        sortedIndices.clear();
        families_.clear();
        deck_.clear();
        deckPosition_ = -1;
        return;
    }
    // Times come first because sort mode 1 compares them; the shuffle needs only names and the
    // blacklist.
    loadPresetMtimesLocked();
    rebuildSortedIndicesLocked();
    rebuildShuffleOrderLocked();

    int members = 0;
    int multi = 0;
    int largest = 0;
    for (const PresetFamily& family : families_) {
        const int size = static_cast<int>(family.members.size());
        members += size;
        multi += size > 1 ? 1 : 0;
        largest = std::max(largest, size);
    }
    std::printf("[PresetManager] %d presets, %d families (%d multi-member, largest=%d)\n", members,
                static_cast<int>(families_.size()), multi, largest);
    std::fflush(stdout);
}

// Fills mtimes from a manifest beside the preset folder, or from stat() when it cannot be opened.
// A manifest line of 1000, a tab and foo sets the time of foo.milk, and of foo.milk2 as well,
// since both have that name.
void PresetManager::loadPresetMtimesLocked() {
    mtimes.assign(paths.size(), 0);
    const std::string manifestPath = directory + "/../preset_mtimes.txt";
    std::ifstream manifest(manifestPath);
    if (manifest.is_open()) {
        std::unordered_map<std::string, int64_t> byName;
        std::string line;
        while (std::getline(manifest, line)) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            const std::string number = line.substr(0, tab);
            char* end = nullptr;
            // strtoll sets errno on overflow but leaves it alone on success, so an old ERANGE has
            // to be cleared first.
            errno = 0;
            const long long value = std::strtoll(number.c_str(), &end, 10);
            // A line without a number, or with one out of range, is skipped.
            if (end == number.c_str() || errno == ERANGE) continue;
            byName[line.substr(tab + 1)] = value;
        }
        int matched = 0;
        // With a manifest open, a preset it does not list keeps time 0 and is not looked up with
        // stat(); in sort mode 1 it comes after those with positive times.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (auto it = byName.find(names[i]); it != byName.end()) {
                mtimes[i] = it->second;
                ++matched;
            }
        }
        std::printf("[PresetManager] Loaded mtime manifest: %d/%zu matched\n", matched,
                    paths.size());
        return;
    }
    std::printf("[PresetManager] No manifest at %s, falling back to stat()\n",
                manifestPath.c_str());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat status {};
        if (::stat(paths[i].c_str(), &status) == 0) mtimes[i] = status.st_mtime;
    }
}

int32_t PresetManager::positionInSorted(int32_t index) const {
    auto it = std::find(sortedIndices.begin(), sortedIndices.end(), index);
    return it == sortedIndices.end() ? 0 : static_cast<int32_t>(it - sortedIndices.begin());
}

// Starts from the identity order, which is the whole result in mode 0. The current preset stays
// the same; only its position is looked up again.
void PresetManager::rebuildSortedIndicesLocked() {
    sortedIndices.resize(paths.size());
    for (std::size_t i = 0; i < sortedIndices.size(); ++i) {
        sortedIndices[i] = static_cast<int32_t>(i);
    }
    if (sortMode_ == 1) {
        std::sort(sortedIndices.begin(), sortedIndices.end(), [this](int32_t a, int32_t b) {
            // Newest first, with equal times settled by name. Times 5, 9, 5 for names a, b, c give
            // the order 1, 0, 2.
            if (mtimes[a] != mtimes[b]) return mtimes[a] > mtimes[b];
            return naturalCompare(names[a], names[b]);
        });
    }
    sortedPosition_ = currentIndex_ < 0 ? -1 : positionInSorted(currentIndex_);
}

// Groups the presets by family key and gives every family a fresh random order. If presets 0, 1
// and 2 had keys A, B and A, the families would be {0, 2} and {1}. Needs names filled in
// beforehand.
void PresetManager::rebuildShuffleOrderLocked() {
    std::unordered_map<std::string, std::size_t> familyOf;
    std::vector<PresetFamily> grouped;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Matching is by display name, so one blacklist entry excludes every preset that shares
        // the name.
        if (blacklist.count(names[i]) != 0) continue;
        // grouped.size() is the slot a new family is about to take, so a fresh key maps to the
        // entry appended next and a known key keeps its slot.
        auto [it, added] = familyOf.try_emplace(extractFamilyKey(names[i]), grouped.size());
        if (added) grouped.emplace_back();
        grouped[it->second].members.push_back(static_cast<int32_t>(i));
    }
    for (PresetFamily& family : grouped) {
        family.order.resize(family.members.size());
        for (std::size_t k = 0; k < family.order.size(); ++k) {
            family.order[k] = static_cast<int32_t>(k);
        }
        std::shuffle(family.order.begin(), family.order.end(), rng);
    }
    families_ = std::move(grouped);
    buildShuffledDeckLocked();
    deckPosition_ = -1;
}

// Deals one member from each family, so a large family gets no more turns than a single preset.
// With order {2, 0, 1}, three cycles deal member positions 2, 0 and 1, and the fourth reshuffles
// the order first. The caller sets deckPosition_, except for an empty deck.
void PresetManager::buildShuffledDeckLocked() {
    deck_.clear();
    for (PresetFamily& family : families_) {
        if (family.members.empty()) continue;
        if (family.cursor >= static_cast<int32_t>(family.order.size())) {
            std::shuffle(family.order.begin(), family.order.end(), rng);
            family.cursor = 0;
        }
        deck_.push_back(family.members[static_cast<std::size_t>(family.order[family.cursor])]);
        ++family.cursor;
    }
    std::shuffle(deck_.begin(), deck_.end(), rng);
    if (deck_.empty()) deckPosition_ = -1;
}

// Regroups the families and deals a new deck at once, which also restarts the cycle. Sorted order
// and currentIndex_ stay as they are, so a blacklisted preset is still reached when shuffle is
// off. The list survives later scans.
void PresetManager::setBlacklist(const std::vector<std::string>& excluded) {
    std::lock_guard<std::mutex> lock(deckMutex);
    blacklist = std::unordered_set<std::string>(excluded.begin(), excluded.end());
    rebuildShuffleOrderLocked();
}

// Out-of-range indices are ignored, so the -1 of indexOfPath can be passed on unchecked.
void PresetManager::giveUp(int32_t index) {
    std::lock_guard<std::mutex> lock(deckMutex);
    if (index >= 0 && index < static_cast<int32_t>(givenUp_.size())) givenUp_[index] = true;
}

bool PresetManager::isGivenUp(int32_t index) const {
    std::lock_guard<std::mutex> lock(deckMutex);
    return givenUpLocked(index);
}

bool PresetManager::givenUpLocked(int32_t index) const {
    return index >= 0 && index < static_cast<int32_t>(givenUp_.size()) && givenUp_[index];
}

int32_t PresetManager::indexOfPath(const std::string& path) const {
    std::lock_guard<std::mutex> lock(deckMutex);
    auto it = std::find(paths.begin(), paths.end(), path);
    return it == paths.end() ? -1 : static_cast<int32_t>(it - paths.begin());
}

int32_t PresetManager::nextKeptLocked(const std::vector<int32_t>& order, int32_t from,
                                      int32_t step) const {
    const int32_t n = static_cast<int32_t>(order.size());
    for (int32_t k = 1; k <= n; ++k) {
        // Adding n after the first remainder keeps the result in 0 to n - 1, since % can be
        // negative in C++: n = 5, from = 0, step = -1, k = 1 gives -1, then 4. At k = n a valid
        // from is reached again, so a lone kept preset steps to itself.
        const int32_t position = ((from + k * step) % n + n) % n;
        if (!givenUpLocked(order[static_cast<std::size_t>(position)])) return position;
    }
    return -1;
}

// Stepping passes over given-up presets; when every one is given up there is nothing to
// step to and the position stays.
int32_t PresetManager::navigateNext() {
    std::lock_guard<std::mutex> lock(deckMutex);
    if (shuffleEnabled_) {
        if (deck_.empty()) return -1;
        int32_t position = deckPosition_;
        // One more than a cycle: the step that deals a new cycle may land on a given-up entry.
        for (std::size_t tries = 0; tries <= deck_.size(); ++tries) {
            int32_t next = position + 1;
            if (next >= static_cast<int32_t>(deck_.size())) {
                // The cycle is used up: dealing again moves each family on to its next member.
                buildShuffledDeckLocked();
                if (deck_.empty()) return -1;
                next = 0;
            }
            position = next;
            const int32_t index = deck_[static_cast<std::size_t>(next)];
            if (givenUpLocked(index)) continue;
            deckPosition_ = next;
            currentIndex_ = index;
            return currentIndex_;
        }
        return -1;
    }
    const int32_t position = nextKeptLocked(sortedIndices, sortedPosition_, 1);
    if (position < 0) return -1;
    sortedPosition_ = position;
    currentIndex_ = sortedIndices[static_cast<std::size_t>(position)];
    return currentIndex_;
}

// Stepping back from before the first entry of a cycle (-1) lands on its last entry.
int32_t PresetManager::navigatePrevious() {
    std::lock_guard<std::mutex> lock(deckMutex);
    if (shuffleEnabled_) {
        // max() turns the -1 of an unplayed deck into 0, and one step back from 0 wraps to the
        // last entry. Going back never deals; it stays within the present deck.
        const int32_t position = nextKeptLocked(deck_, std::max(deckPosition_, 0), -1);
        if (position < 0) return -1;
        deckPosition_ = position;
        currentIndex_ = deck_[static_cast<std::size_t>(position)];
        return currentIndex_;
    }
    const int32_t position = nextKeptLocked(sortedIndices, sortedPosition_, -1);
    if (position < 0) return -1;
    sortedPosition_ = position;
    currentIndex_ = sortedIndices[static_cast<std::size_t>(position)];
    return currentIndex_;
}

// Being const, it cannot deal: from the last deck entry it looks at the start of the present deck.
int32_t PresetManager::peekNext() const {
    std::lock_guard<std::mutex> lock(deckMutex);
    const std::vector<int32_t>& order = shuffleEnabled_ ? deck_ : sortedIndices;
    const int32_t position =
        nextKeptLocked(order, shuffleEnabled_ ? deckPosition_ : sortedPosition_, 1);
    return position < 0 ? -1 : order[static_cast<std::size_t>(position)];
}

int32_t PresetManager::peekPrevious() const {
    std::lock_guard<std::mutex> lock(deckMutex);
    const std::vector<int32_t>& order = shuffleEnabled_ ? deck_ : sortedIndices;
    const int32_t from = shuffleEnabled_ ? std::max(deckPosition_, 0) : sortedPosition_;
    const int32_t position = nextKeptLocked(order, from, -1);
    return position < 0 ? -1 : order[static_cast<std::size_t>(position)];
}

// The same key picks the same preset as long as families_ is unchanged: a local generator is
// seeded from the key and rng is left alone. Drawing the family first makes families about equally
// likely whatever their size. Families are created with their first member, so the second modulo
// never divides by zero.
int32_t PresetManager::pickPresetForKey(uint64_t key) const {
    std::lock_guard<std::mutex> lock(deckMutex);
    if (families_.empty()) return -1;
    std::mt19937_64 pick(key);
    const PresetFamily& family = families_[pick() % families_.size()];
    return family.members[pick() % family.members.size()];
}

// Moves the sorted position along but not the deck's; syncDeckPosition does that. An index out of
// range changes nothing.
void PresetManager::selectPreset(int32_t index) {
    std::lock_guard<std::mutex> lock(deckMutex);
    if (index < 0 || index >= static_cast<int32_t>(paths.size())) return;
    currentIndex_ = index;
    sortedPosition_ = positionInSorted(index);
}

// Makes shuffled stepping go on from the given preset. The deck has one member of each family, so
// a preset not dealt this cycle is not found and the position stays.
void PresetManager::syncDeckPosition(int32_t index) {
    std::lock_guard<std::mutex> lock(deckMutex);
    auto it = std::find(deck_.begin(), deck_.end(), index);
    if (it != deck_.end()) deckPosition_ = static_cast<int32_t>(it - deck_.begin());
}

int32_t PresetManager::presetCount() const {
    std::lock_guard<std::mutex> lock(deckMutex);
    return static_cast<int32_t>(paths.size());
}

int32_t PresetManager::currentIndex() const {
    std::lock_guard<std::mutex> lock(deckMutex);
    return currentIndex_;
}

std::string PresetManager::getPresetNameAt(int32_t index) const {
    std::lock_guard<std::mutex> lock(deckMutex);
    if (index < 0 || index >= static_cast<int32_t>(names.size())) return {};
    return names[static_cast<std::size_t>(index)];
}

std::string PresetManager::getPresetPathAt(int32_t index) const {
    std::lock_guard<std::mutex> lock(deckMutex);
    if (index < 0 || index >= static_cast<int32_t>(paths.size())) return {};
    return paths[static_cast<std::size_t>(index)];
}

int64_t PresetManager::mtimeAt(int32_t index) const {
    std::lock_guard<std::mutex> lock(deckMutex);
    if (index < 0 || index >= static_cast<int32_t>(mtimes.size())) return 0;
    return mtimes[static_cast<std::size_t>(index)];
}

// Turns a position in the current sort order into a preset index; given-up and blacklisted presets
// are included.
int32_t PresetManager::sortedIndexAt(int32_t position) const {
    std::lock_guard<std::mutex> lock(deckMutex);
    if (position < 0 || position >= static_cast<int32_t>(sortedIndices.size())) return -1;
    return sortedIndices[static_cast<std::size_t>(position)];
}

int32_t PresetManager::sortedPosition() const {
    std::lock_guard<std::mutex> lock(deckMutex);
    return sortedPosition_;
}

// Any value but 1 counts as 0. An unchanged mode returns early, sparing the sort.
void PresetManager::setSortMode(int32_t mode) {
    std::lock_guard<std::mutex> lock(deckMutex);
    const int32_t stored = mode == 1 ? 1 : 0;
    if (stored == sortMode_) return;
    sortMode_ = stored;
    rebuildSortedIndicesLocked();
}

int32_t PresetManager::sortMode() const {
    std::lock_guard<std::mutex> lock(deckMutex);
    return sortMode_;
}

void PresetManager::setShuffleEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(deckMutex);
    shuffleEnabled_ = enabled;
}

bool PresetManager::shuffleEnabled() const {
    std::lock_guard<std::mutex> lock(deckMutex);
    return shuffleEnabled_;
}

// Copied under the lock, so the caller can walk it while another thread scans or deals.
std::vector<PresetManager::PresetFamily> PresetManager::families() const {
    std::lock_guard<std::mutex> lock(deckMutex);
    return families_;
}

std::vector<int32_t> PresetManager::deck() const {
    std::lock_guard<std::mutex> lock(deckMutex);
    return deck_;
}

int32_t PresetManager::deckPosition() const {
    std::lock_guard<std::mutex> lock(deckMutex);
    return deckPosition_;
}

}  // namespace visualizer
