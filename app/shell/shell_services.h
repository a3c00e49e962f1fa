#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/models/album_caches.h"

namespace vorlind {

class AudioEngine;
class SettingsWindow;

// What the shell takes from the rest of the app that is not its own: the album-art and
// palette caches, the URL protocol for Plex direct-connection host names, the three
// preference stores synced with the cloud preference service, and the settings window. main() fills
// it; every hook may be left empty (it is then skipped).
//
// Threads: every hook is called on the main thread.
struct ShellServices {
    // Registers the URL protocol, once per process; called first thing at launch, before
    // any request of the app's own HTTP session.
    std::function<void()> registerUrlProtocol;

    // The caches the engine model binds to each new engine.
    ArtCacheFactory makeArtCache;
    PaletteCacheFactory makePaletteCache;

    // Sets bridgeURL and authToken of HomeLayoutManager::shared, RecentSearchesManager::shared
    // and PresetPreferences::shared, in that order.
    std::function<void(const std::string& bridgeURL, const std::string& token)>
        configureCloudStores;
    // pullFromCloud() of RecentSearchesManager::shared, HomeLayoutManager::shared and
    // PresetPreferences::shared, in that order; returns at once.
    std::function<void()> pullCloudStores;

    // The settings window over the engine model, its sign-out action given (closing the
    // window is the shell's); unset: "Settings…" opens nothing.
    std::function<std::unique_ptr<SettingsWindow>(std::shared_ptr<AudioEngine> engine,
                                                  std::function<void()> onSignOut)>
        makeSettingsWindow;
};

}  // namespace vorlind
