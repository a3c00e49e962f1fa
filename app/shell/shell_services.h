#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/models/album_caches.h"

namespace vorlind {

class AudioEngine;
class CredentialStore;
class EngineApi;
class MainThread;
class ShellSettingsWindow;
class UserDefaults;
class WorkQueue;

// What the program has made before launching, for services that need it set up once.
struct ShellEnvironment {
    std::shared_ptr<EngineApi> api;
    std::shared_ptr<MainThread> mainThread;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<WorkQueue> userInitiated;
    std::shared_ptr<WorkQueue> utility;
};

// What the shell takes from the rest of the app that is not its own: the album-art and
// palette caches, the URL protocol for Plex direct-connection host names, the three
// preference stores synced with the cloud preference service, and the settings window. main() fills
// it; every hook may be left empty (it is then skipped).
//
// Threads: every hook is called on the main thread.
struct ShellServices {
    // Called once by the program, on the main thread, after the environment exists and
    // before launching (the shared preference stores' services are installed here).
    std::function<void(const ShellEnvironment& environment)> installServices;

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
    std::function<std::unique_ptr<ShellSettingsWindow>(std::shared_ptr<AudioEngine> engine,
                                                       std::function<void()> onSignOut)>
        makeSettingsWindow;
};

}  // namespace vorlind
