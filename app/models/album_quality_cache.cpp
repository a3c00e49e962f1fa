/*
 * Keeps finished quality texts and lookup handles in two separate maps under the same album key;
 * clear() empties both.
 */
#include "app/models/album_quality_cache.h"

#include <utility>

namespace vorlind {

AlbumQualityCache& AlbumQualityCache::shared() {
    static AlbumQualityCache instance;
    return instance;
}

std::optional<std::string> AlbumQualityCache::text(const std::string& albumKey) const {
    auto it = cache_.find(albumKey);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

void AlbumQualityCache::store(const std::string& albumKey, std::string text) {
    cache_[albumKey] = std::move(text);
}

std::shared_ptr<AlbumQualityCache::Lookup> AlbumQualityCache::beginLookup(
    const std::string& albumKey) {
    auto& slot = inFlight_[albumKey];
    if (!slot) slot = std::make_shared<Lookup>();
    return slot;
}

void AlbumQualityCache::clear() {
    cache_.clear();
    // A caller may still hold the shared Lookup after the map drops it, so each is flagged before
    // the map is emptied.
    for (auto& [key, lookup] : inFlight_) lookup->cancel();
    inFlight_.clear();
}

}  // namespace vorlind
