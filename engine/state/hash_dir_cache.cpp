/*
 * Keeps a folder of cache files together with an index of last-used times, so that the oldest
 * entries can be dropped when there are too many. Construction reads the saved index, then adds
 * files found on disk that it lacks. Saves and successful loads stamp their key with the current
 * time and mark the index dirty; saveIndexNow writes it out, and the destructor calls it if the
 * index is still dirty. Nothing here calls prune on its own, so the owner must do so to enforce
 * the limit.
 */
#include "engine/state/hash_dir_cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "engine/foundation/file_util.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {
constexpr const char* kTag = "HashDirCache";
}

HashDirCache::HashDirCache(Config config)
    : dir_(std::move(config.dir)),
      ext_(std::move(config.ext)),
      maxEntries_(config.maxEntries),
      keyLength_(config.keyLength) {
    mkdirRecursive(dir_);
    // Saves a kill cut short leave temporaries beside the index and the entries.
    removeInterruptedWritesIn(dir_, 1);
    // The index goes first because loadIndex clears the map and reconcileWithDisk only fills gaps;
    // the other way round, the scanned entries could be wiped.
    loadIndex();
    reconcileWithDisk();
}

HashDirCache::~HashDirCache() {
    if (dirty_.load()) saveIndexNow();
}

std::int64_t HashDirCache::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool HashDirCache::validKey(const std::string& key) const {
    return isValidCacheKey(key, keyLength_);
}

std::string HashDirCache::entryDir(const std::string& key) const {
    if (!validKey(key)) return dir_;
    return dir_ + "/" + key.substr(0, 1);
}

std::string HashDirCache::entryPath(const std::string& key) const {
    if (!validKey(key)) return {};
    return entryDir(key) + "/" + key + ext_;
}

// Takes the mutex itself, which is not recursive, so callers must not hold it. The key must
// already have passed validKey.
void HashDirCache::used(const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        index_[key] = nowMs();
    }
    // Set after the index change: a saveIndexNow running in between merely leads to one more save,
    // whereas setting it first would let that save clear the flag before the new time was in the
    // index.
    dirty_.store(true);
}

bool HashDirCache::save(const std::string& key, const std::function<bool(FILE*)>& writer) {
    if (!validKey(key)) return false;
    mkdirRecursive(entryDir(key));
    AtomicWriteFailure failure;
    const bool ok = atomicWriteFile(entryPath(key), writer, FileAccess::Shared, &failure);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok)
            entryReport_.saved("entries in " + dir_);
        else
            entryReport_.failed("entries in " + dir_, failure);
    }
    if (!ok) return false;
    used(key);
    return true;
}

bool HashDirCache::saveJson(const std::string& key, const nlohmann::json& value) {
    // Bytes that are not UTF-8 are replaced; dump's default would throw on them.
    const std::string text =
        value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return save(key, [&text](FILE* f) {
        return std::fwrite(text.data(), 1, text.size(), f) == text.size();
    });
}

bool HashDirCache::load(const std::string& key, const std::function<bool(FILE*)>& reader) {
    if (!validKey(key)) return false;
    FILE* f = std::fopen(entryPath(key).c_str(), "rb");
    if (!f) return false;
    const bool ok = reader(f);
    std::fclose(f);
    if (ok) used(key);
    return ok;
}

bool HashDirCache::loadJson(const std::string& key, nlohmann::json& out) {
    if (!validKey(key)) return false;
    const std::string text = readFileContents(entryPath(key));
    if (text.empty()) return false;
    nlohmann::json doc = jsonParseRaw(text);
    // A stored JSON null counts as a miss, like text that does not parse, and leaves out
    // untouched.
    if (doc.is_discarded() || doc.is_null()) return false;
    out = std::move(doc);
    used(key);
    return true;
}

bool HashDirCache::exists(const std::string& key) const {
    if (!validKey(key)) return false;
    struct stat st {};
    return ::stat(entryPath(key).c_str(), &st) == 0;
}

void HashDirCache::touch(const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(key);
        // Unlike used, this never adds a key, so touching a pruned entry does not bring it back.
        if (it == index_.end()) return;
        it->second = nowMs();
    }
    dirty_.store(true);
}

void HashDirCache::registerExternal(const std::string& key) {
    if (!validKey(key)) {
        if (!key.empty()) logWarn(kTag, "registerExternal: refused a key that is not a cache key");
        return;
    }
    // The file is expected at entryPath(key) but not looked for; without it the entry still counts
    // towards the limit until pruned or cleared.
    used(key);
}

std::size_t HashDirCache::entryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}

int HashDirCache::prune() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (maxEntries_ == 0 || index_.size() <= maxEntries_) return 0;
    std::vector<std::pair<std::string, std::int64_t>> byAge(index_.begin(), index_.end());
    const std::size_t excess = byAge.size() - maxEntries_;
    // Partial sort by age: with a limit of 100 and 103 entries, excess is 3, and partitioning
    // around position 2 puts the three oldest in slots 0 to 2, in no set order. The early return
    // above keeps excess at 1 or more, so excess - 1 cannot wrap.
    std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                     byAge.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    int deleted = 0;
    for (std::size_t i = 0; i < excess; ++i) {
        const std::string& key = byAge[i].first;
        const std::string file = entryPath(key);
        if (!file.empty() && ::unlink(file.c_str()) == 0) ++deleted;
        index_.erase(key);
    }
    // Entries whose files were already gone still left the index: it changed either way.
    dirty_.store(true);
    if (deleted > 0) logInfo(kTag, "Pruned %d entries from %s", deleted, dir_.c_str());
    return deleted;
}

void HashDirCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Works from the index, so a file the index does not know stays on disk.
    for (const auto& [key, time] : index_) {
        const std::string file = entryPath(key);
        if (!file.empty()) ::unlink(file.c_str());
    }
    index_.clear();
    dirty_.store(true);
}

void HashDirCache::saveIndexNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dirty_.load()) return;
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [key, time] : index_) entries[key] = time;
    nlohmann::json doc = {{"entries", std::move(entries)}, {"v", 1}};
    const std::string text = player::jsonText(doc) + "\n";
    AtomicWriteFailure failure;
    // An index that could not be written stays dirty: the next save writes it.
    if (!atomicWriteFile(
            indexPath(),
            [&text](FILE* f) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); },
            FileAccess::Shared, &failure)) {
        indexReport_.failed(indexPath(), failure);
        return;
    }
    indexReport_.saved(indexPath());
    // The mutex has been held since the entries were copied, so no index change can fall between
    // the written text and this reset.
    dirty_.store(false);
}

void HashDirCache::loadIndex() {
    const std::string text = readFileContents(indexPath());
    if (text.empty()) return;
    const nlohmann::json doc = jsonParseRaw(text);
    if (!doc.is_object()) return;
    const auto v = doc.find("v");
    // Any other version leaves the index empty; reconcileWithDisk then rebuilds it from file times
    // when an extension is set.
    if (v == doc.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return;
    const auto entries = doc.find("entries");
    if (entries == doc.end() || !entries->is_object()) return;
    std::size_t refused = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    for (const auto& [key, value] : entries->items()) {
        if (!value.is_number()) continue;
        // A name that is no cache key (an edited or damaged index) must never become a
        // path that prune or clear would delete.
        if (!validKey(key)) {
            ++refused;
            continue;
        }
        std::int64_t time = 0;
        if (value.is_number_integer()) {
            time = value.get<std::int64_t>();
        } else {
            const double d = value.get<double>();
            // Casting a double outside the 64-bit range is undefined, so huge values and NaN (the
            // d != d test) become 0, which makes the entry look very old; 1.7e12 becomes
            // 1700000000000.
            time = d > 9.0e18 || d < -9.0e18 || d != d ? 0 : static_cast<std::int64_t>(d);
        }
        index_[key] = time;
    }
    if (refused > 0) logWarn(kTag, "Skipped %zu index entries that are not cache keys", refused);
    logInfo(kTag, "Loaded index: %d entries from %s", static_cast<int>(index_.size()),
            dir_.c_str());
}

void HashDirCache::reconcileWithDisk() {
    // An empty extension would match every file name in the suffix test below, so such a cache
    // relies on its index alone.
    if (ext_.empty()) return;
    DIR* top = ::opendir(dir_.c_str());
    if (!top) return;
    std::vector<std::pair<std::string, std::int64_t>> found;
    while (dirent* sub = ::readdir(top)) {
        const std::string name = sub->d_name;
        if (name.size() != 1 || name == ".") continue;
        const std::string subDir = dir_ + "/" + name;
        DIR* d = ::opendir(subDir.c_str());
        if (!d) continue;
        while (dirent* e = ::readdir(d)) {
            const std::string file = e->d_name;
            if (file.size() <= ext_.size() ||
                file.compare(file.size() - ext_.size(), ext_.size(), ext_) != 0)
                continue;
            // For example, "ab12.jpg" with ".jpg" gives "ab12", which must lie in folder "a".
            std::string key = file.substr(0, file.size() - ext_.size());
            // Only a key that lives in its own sub-folder is an entry of this cache.
            if (!validKey(key) || key.compare(0, 1, name) != 0) continue;
            struct stat st {};
            const std::string full = subDir + "/" + file;
            // File times are in seconds and the index in milliseconds, hence the factor.
            const std::int64_t time = ::stat(full.c_str(), &st) == 0
                                          ? static_cast<std::int64_t>(st.st_mtime) * 1000
                                          : nowMs();
            found.emplace_back(std::move(key), time);
        }
        ::closedir(d);
    }
    ::closedir(top);
    int added = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [key, time] : found) {
            // emplace keeps a time the index already holds, which also reflects reads, over the
            // file's modification time.
            if (index_.emplace(key, time).second) ++added;
        }
    }
    if (added > 0) {
        dirty_.store(true);
        logInfo(kTag, "reconciled %d orphaned entries from disk", added);
    }
}

}  // namespace player
