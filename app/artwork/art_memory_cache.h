#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/models/art_image.h"

namespace vorlind {

// Decoded pictures by key, at most `limit` of them; beyond that the one used longest ago
// goes (the purging cache of the platform decides its own order; here it is recency).
//
// Threads: any; one mutex guards the entries.
class ArtMemoryCache {
public:
    explicit ArtMemoryCache(std::size_t limit) : limit_(limit) {}

    ArtImageRef get(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }

    void put(const std::string& key, ArtImageRef image) {
        if (!image || limit_ == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(image);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        order_.emplace_front(key, std::move(image));
        index_[key] = order_.begin();
        while (order_.size() > limit_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_.size();
    }

private:
    using Entry = std::pair<std::string, ArtImageRef>;
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace vorlind
