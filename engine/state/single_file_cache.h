#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "engine/foundation/save_report.h"

namespace player {

// A bounded map of string keys to JSON values, saved as one file {"entries": {...}, "v": 1}.
// Over its limit the keys stored first go first; replacing a value keeps the key's place,
// and after a load the order is the byte-wise order of the keys.
//
// Threads: every member may be called from any thread; one mutex guards the entries, the
// order and the whole of saveNow. forEach calls its function under that mutex, so the
// function must not call the same cache.
class SingleFileCache {
public:
    SingleFileCache(std::string filePath, std::size_t maxEntries);
    ~SingleFileCache();
    SingleFileCache(const SingleFileCache&) = delete;
    SingleFileCache& operator=(const SingleFileCache&) = delete;

    bool get(const std::string& key, nlohmann::json& out) const;
    void put(const std::string& key, const nlohmann::json& value);
    void remove(const std::string& key);
    void clear();
    void forEach(const std::function<void(const std::string&, const nlohmann::json&)>& fn) const;
    std::size_t entryCount() const;
    void saveNow();
    bool isDirty() const { return dirty_.load(); }

private:
    void load();
    void trimOldest();  // under mutex_

    std::string filePath_;
    std::size_t maxEntries_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, nlohmann::json> entries_;
    std::deque<std::string> order_;
    std::atomic<bool> dirty_{false};
    SaveReport saveReport_{"SingleFileCache"};  // under mutex_
};

}  // namespace player
