/*
 * Keeps JSON values in memory under string keys and mirrors them to one file. Construction reads
 * the file back; after that, changes touch only memory and set a dirty flag, until saveNow, called
 * directly or by the destructor, writes the whole map. The map answers lookups while a separate
 * queue of keys remembers which came first, so a change to the set of keys must update both under
 * the same lock.
 */
#include "engine/state/single_file_cache.h"

#include <algorithm>
#include <utility>

#include "engine/foundation/file_util.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {
constexpr const char* kTag = "SingleFileCache";
}

SingleFileCache::SingleFileCache(std::string filePath, std::size_t maxEntries)
    : filePath_(std::move(filePath)), maxEntries_(maxEntries) {
    removeInterruptedWrites(filePath_);
    load();
}

SingleFileCache::~SingleFileCache() {
    if (dirty_.load()) saveNow();
}

void SingleFileCache::load() {
    const std::string text = readFileContents(filePath_);
    if (text.empty()) return;
    nlohmann::json doc = jsonParseRaw(text);
    if (!doc.is_object()) return;
    const auto v = doc.find("v");
    // A file of another version or shape leaves the cache empty but not dirty, so that file is not
    // overwritten until something changes.
    if (v == doc.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return;
    auto entries = doc.find("entries");
    if (entries == doc.end() || !entries->is_object()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    order_.clear();
    // nlohmann's objects iterate in byte-wise key order, which becomes the insertion order.
    for (auto& [key, value] : entries->items()) {
        entries_[key] = std::move(value);
        order_.push_back(key);
    }
    logInfo(kTag, "Loaded %d entries from %s", static_cast<int>(entries_.size()),
            filePath_.c_str());
}

bool SingleFileCache::get(const std::string& key, nlohmann::json& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    out = it->second;
    return true;
}

void SingleFileCache::put(const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = entries_.insert_or_assign(key, value);
    (void)it;
    // Only a new key joins the queue. Queued twice, a replaced key would lose its live entry when
    // its first place was trimmed.
    if (added) order_.push_back(key);
    dirty_.store(true);
    trimOldest();
}

void SingleFileCache::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.erase(key) == 0) return;
    // The erase above proved the key was stored, so find cannot return end(), which erase must not
    // be given.
    order_.erase(std::find(order_.begin(), order_.end(), key));
    dirty_.store(true);
}

void SingleFileCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    order_.clear();
    dirty_.store(true);
}

void SingleFileCache::forEach(
    const std::function<void(const std::string&, const nlohmann::json&)>& fn) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, value] : entries_) fn(key, value);
}

std::size_t SingleFileCache::entryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void SingleFileCache::trimOldest() {
    // A limit of 0 means no limit.
    if (maxEntries_ == 0 || entries_.size() <= maxEntries_) return;
    // load does not trim, so more than one entry may be over. With a limit of 3 and a to e loaded,
    // putting f gives an excess of 3: a, b and c go, d, e and f stay.
    std::size_t excess = entries_.size() - maxEntries_;
    while (excess-- > 0 && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

void SingleFileCache::saveNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dirty_.load()) return;
    const auto slash = filePath_.rfind('/');
    // "a/b/c.json" needs "a/b" made first; a bare name or "/c.json" has no folder to make.
    if (slash != std::string::npos && slash > 0) mkdirRecursive(filePath_.substr(0, slash));
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [key, value] : entries_) entries[key] = value;
    const nlohmann::json doc = {{"entries", std::move(entries)}, {"v", 1}};
    // With the default handler dump throws on bytes that are not UTF-8; replacing them lets the
    // save go on.
    const std::string text =
        doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    AtomicWriteFailure failure;
    const bool ok = atomicWriteFile(
        filePath_,
        [&text](FILE* f) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); },
        FileAccess::Shared, &failure);
    // Unsaved entries stay dirty: the next save writes them.
    if (!ok) {
        saveReport_.failed(filePath_, failure);
        return;
    }
    // The mutex has been held since the entries were copied, so no put can fall between the copy
    // and this reset and be lost.
    dirty_.store(false);
    saveReport_.saved(filePath_);
    logInfo(kTag, "Saved %d entries to %s", static_cast<int>(entries_.size()), filePath_.c_str());
}

}  // namespace player
