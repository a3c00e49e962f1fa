#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/audio/cache/cache_manager.h"
#include "engine/foundation/known_prefs.h"

namespace platform {
class HttpEventLoop;
class NetworkMonitor;
}  // namespace platform

namespace player {

class AppStateCache;
class PlexDeviceManager;
class PlexMediaBrowser;
class Preferences;

// What a playback session needs of the engine that owns it: stores, identity, the device
// registry and per-server browsers. Every member has a neutral answer, so a host (or a
// test) overrides only what it has. Called from the session's threads (engine loop, host
// threads); implementations are thread-safe.
class SessionEngine {
public:
    struct Identity {
        std::string clientIdentifier;
        std::string product = "Vorlind";
        std::string version;
        std::string deviceName;
        std::string platform = "Linux";
    };
    // The engine configuration's tuning values and disk cache switch.
    struct Tuning {
        uint32_t audioBufferMs = 50;  // the device buffer asked of a back end
        uint32_t mixerBufferMs = 100;
        uint32_t decoderBufferKb = 256;
        uint32_t maxMixerInputs = 8;
        bool diskCache = true;
        uint64_t cacheMaxBytes = 0;
    };

    virtual ~SessionEngine() = default;

    virtual Preferences* preferences() { return nullptr; }
    virtual AppStateCache* appStateCache() { return nullptr; }
    virtual std::string configDir() const { return {}; }
    virtual std::string cacheDir() const { return {}; }
    virtual Identity identity() const { return {}; }
    virtual void setClientIdentifier(const std::string& id) { (void)id; }
    virtual std::string accountToken() const { return {}; }
    virtual Tuning tuning() const { return {}; }
    virtual PlexDeviceManager* ensureDeviceManager() { return nullptr; }
    virtual PlexDeviceManager* deviceManager() { return nullptr; }
    virtual platform::NetworkMonitor* networkMonitor() { return nullptr; }
    virtual platform::HttpEventLoop* sharedHttpLoop() { return nullptr; }
    // A browser of a known server, null when it cannot be reached.
    virtual std::shared_ptr<PlexMediaBrowser> browserForServer(const std::string& machineId) {
        (void)machineId;
        return nullptr;
    }
    // Refreshes the device list and races the server's connections in the background.
    virtual void warmupConnection(const std::string& machineId) { (void)machineId; }
    virtual network::CacheManager::ClearStats clearAllCaches() { return {}; }
    // The value of a preference that is not set (empty: none).
    virtual PrefDefaultLookup prefDefaultLookup() const { return {}; }
};

}  // namespace player
