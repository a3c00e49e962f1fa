/*
 * Finds, creates and empties the folder for home hubs; without a folder path the constructor and
 * clear() do nothing.
 */
#include "app/models/hub_cache.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vorlind {

std::optional<std::string> HubCache::defaultFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // The XDG base-directory rules ignore a relative value.
    if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/Vorlind Music/hubs";
    const char* home = std::getenv("HOME");
    // An empty HOME would put the folder under the filesystem root, so it counts as unset.
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.cache/Vorlind Music/hubs";
    return std::nullopt;
}

HubCache& HubCache::shared() {
    static HubCache instance(defaultFolder());
    return instance;
}

HubCache::HubCache(std::optional<std::string> folder) : cacheDir_(std::move(folder)) {
    if (!cacheDir_) return;
    std::error_code ignored;
    std::filesystem::create_directories(*cacheDir_, ignored);
}

void HubCache::clear() {
    if (!cacheDir_) return;
    std::error_code error;
    std::vector<std::filesystem::path> entries;
    // Paths are gathered first because removing entries during the walk leaves it unspecified what
    // the iterator still sees.
    for (std::filesystem::directory_iterator it(*cacheDir_, error), end; !error && it != end;
         it.increment(error))
        entries.push_back(it->path());
    // A listing that fails partway still has the entries found so far removed.
    if (error && entries.empty()) return;
    for (const auto& entry : entries) {
        std::error_code ignored;
        std::filesystem::remove_all(entry, ignored);
    }
}

}  // namespace vorlind
