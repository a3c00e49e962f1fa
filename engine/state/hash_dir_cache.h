#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "engine/foundation/save_report.h"
#include "engine/state/cache_key.h"

namespace player {

// One file per entry under `dir`/<first key character>/<key><ext>, with "index.json"
// holding each entry's last-used time so that the least recently used can be pruned.
// Keys must pass isValidCacheKey(key, keyLength); anything else is refused (or, read back
// from the index or the disk, skipped), and deletions only ever reach entry paths.
//
// Threads: every member may be called from any thread. The index is guarded by one mutex;
// entry file reads and writes run outside it (concurrent saves of one key each write a
// temporary file of their own, the last rename wins); prune, clear and saveIndexNow hold
// the mutex for their whole run.
class HashDirCache {
public:
    struct Config {
        std::string dir;             // no trailing slash
        std::string ext;             // with its dot, e.g. ".jpg"
        std::size_t maxEntries = 0;  // 0: no limit
        std::size_t keyLength = kCacheKeyLength;
    };

    explicit HashDirCache(Config config);
    ~HashDirCache();
    HashDirCache(const HashDirCache&) = delete;
    HashDirCache& operator=(const HashDirCache&) = delete;

    // The sub-folder and file of a key; for a key that fails the check the folder is `dir`
    // and the file path is empty, so nothing derived from it reaches another folder.
    std::string entryDir(const std::string& key) const;
    std::string entryPath(const std::string& key) const;
    std::string path(const std::string& key) const { return entryPath(key); }

    bool save(const std::string& key, const std::function<bool(FILE*)>& writer);
    bool saveJson(const std::string& key, const nlohmann::json& value);
    bool load(const std::string& key, const std::function<bool(FILE*)>& reader);
    bool loadJson(const std::string& key, nlohmann::json& out);
    bool exists(const std::string& key) const;
    void touch(const std::string& key);
    void registerExternal(const std::string& key);
    std::size_t entryCount() const;
    int prune();
    void clear();
    void scheduleSaveIndex() { dirty_.store(true); }
    void saveIndexNow();
    bool isDirty() const { return dirty_.load(); }

    static std::int64_t nowMs();

private:
    bool validKey(const std::string& key) const;
    void used(const std::string& key);
    void loadIndex();
    void reconcileWithDisk();
    std::string indexPath() const { return dir_ + "/index.json"; }

    std::string dir_;
    std::string ext_;
    std::size_t maxEntries_;
    std::size_t keyLength_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> index_;
    std::atomic<bool> dirty_{false};
    SaveReport entryReport_{"HashDirCache"};  // under mutex_
    SaveReport indexReport_{"HashDirCache"};  // under mutex_
};

}  // namespace player
