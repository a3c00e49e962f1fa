#pragma once

#include <optional>
#include <string>

namespace vorlind {

// The app's folder for home hubs, "Vorlind Music/hubs" in the user's cache folder; emptied
// when the account's data changes (sign-out) and by the settings' cache clearing.
//
// Threads: main thread.
class HubCache {
public:
    // The process's one cache, its folder made on first use.
    static HubCache& shared();
    // "<XDG_CACHE_HOME or ~/.cache>/Vorlind Music/hubs"; none when no home is known.
    static std::optional<std::string> defaultFolder();

    // Makes the folder (with its parents; a failure is ignored) and keeps its path.
    explicit HubCache(std::optional<std::string> folder);

    const std::optional<std::string>& cacheDir() const { return cacheDir_; }
    // Removes every entry of the folder (sub-folders with their contents), each failure
    // ignored; the folder stays. Nothing when the folder is unknown or cannot be listed.
    void clear();

private:
    std::optional<std::string> cacheDir_;
};

}  // namespace vorlind
