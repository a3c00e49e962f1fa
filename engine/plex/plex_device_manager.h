#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/foundation/http_types.h"
#include "engine/plex/plex_device.h"
#include "engine/plex/plex_device_fetch_result.h"
#include "engine/plex/plex_device_server_result.h"
#include "engine/plex/plex_device_single_flight.h"

namespace platform {
class HttpEventLoop;
}

namespace player {

// The value of `key` when `json` is an object whose member `key` is a string, else `fallback`.
std::string jsonStr(const nlohmann::json& json, const char* key, const std::string& fallback);

// The registry of the account's devices: fetched from the account service (and the cloud
// preference service), kept in the devices cache, joined by players that network discovery
// found, and the home of each server's chosen connection.
//
// Threads: every public operation may be called from any thread; the device lock guards the
// list and the account token and is never held across a request, a wait, a save or a
// callback. HTTP completions, applyCloudResults, races and deferred saves run on the HTTP
// loop's thread. The blocking forms (fetchDevicesFromCloud, findBestConnection,
// racePlayerConnections, findWorkingServer, findReachableServers, refreshOnCacheMiss) are
// refused there. Destroy the registry on the loop's thread (or with the loop stopped).
class PlexDeviceManager {
public:
    struct Config {
        std::string authToken;
        std::string clientIdentifier;
        std::string product;
        std::string version;
        std::string platform;
        std::string deviceName;
        // The devices cache holds every server's access token: it belongs in the cache
        // folder and nowhere else. Empty: nothing is cached.
        std::string cachePath;
        std::string cloudBaseUrl;
        platform::HttpEventLoop* httpLoop = nullptr;
        // Base address of the Plex account service.
        std::string accountBaseUrl = "https://plex.tv";
        // Shortest time between two list refreshes caused by an unknown machine id.
        uint32_t missRefreshIntervalMs = 60000;
    };

    struct ResourcesPayload {
        bool valid = false;
        std::vector<PlexDevice> devices;
        std::unordered_set<std::string> ids;
    };

    static constexpr uint32_t kAccountTimeoutMs = 15000;
    static constexpr uint32_t kCloudTimeoutMs = 5000;
    static constexpr unsigned kFetchWaitMs = 20000;
    static constexpr long kMaxCacheBytes = 10 * 1024 * 1024;

    explicit PlexDeviceManager(const Config& config);
    ~PlexDeviceManager();
    PlexDeviceManager(const PlexDeviceManager&) = delete;
    PlexDeviceManager& operator=(const PlexDeviceManager&) = delete;

    // --- The list, its sources and its cache ---------------------------------------
    void setAuthToken(const std::string& token);
    std::vector<platform::HttpRequest> buildCloudRequests() const;
    void fetchDevicesFromCloudAsync(std::function<void(int)> done);
    int fetchDevicesFromCloud();
    int applyCloudResults(const std::vector<platform::FetchResult>& results, bool hasCloudList,
                          std::chrono::steady_clock::time_point started);
    static ResourcesPayload parseResourcesPayload(const std::string& body);
    size_t evictDevicesNotIn(const std::function<bool(const PlexDevice&)>& scope,
                             const std::unordered_set<std::string>& ids);
    bool mergeDevices(std::vector<PlexDevice>& incoming);
    bool mergeDiscoveredDevices(std::vector<PlexDevice> devices);
    void persistDeferred();
    bool save();
    bool load();
    void clearAll();
    PlexDevice* findDevice(const std::string& clientIdentifier);  // caller holds the lock
    const PlexDevice* findDevice(
        const std::string& clientIdentifier) const;  // caller holds the lock
    std::vector<PlexDevice> devices() const;

    // --- Connection choice ----------------------------------------------------------
    std::string findBestConnection(const std::string& machineId, unsigned timeoutMs);
    void findBestConnectionAsync(const std::string& machineId, unsigned timeoutMs,
                                 std::function<void(std::string)> done);
    void findBestConnectionFreshAsync(const std::string& machineId, unsigned timeoutMs,
                                      std::function<void(std::string)> done);
    void runConnectionRaceAsync(const std::string& machineId, unsigned timeoutMs,
                                std::function<void(std::string)> done);
    void startConnectionRace(const std::string& machineId, unsigned timeoutMs,
                             std::function<void(std::string)> done);
    void raceResolvedTarget(const PlexDevice& device, const std::string& machineId,
                            unsigned timeoutMs, std::function<void(std::string)> done);
    void refreshOnCacheMiss(const std::string& machineId);

    void racePlayerConnectionsAsync(const std::vector<PlexDevice>& players, unsigned timeoutMs,
                                    std::function<void(std::string)> done);
    std::string racePlayerConnections(const std::vector<PlexDevice>& players, unsigned timeoutMs);

    std::vector<PlexDevice> serverCandidates() const;
    void findWorkingServerAsync(unsigned timeoutMs, std::function<void(ServerResult)> done);
    ServerResult findWorkingServer(unsigned timeoutMs);
    void findReachableServersAsync(unsigned timeoutMs,
                                   std::function<void(std::vector<ReachableServer>)> done);
    std::vector<ReachableServer> findReachableServers(unsigned timeoutMs);

    std::string resolvedUri(const std::string& machineId) const;
    void setResolvedUri(const std::string& machineId, const std::string& uri);
    void resetConnection(const std::string& machineId);
    bool isConnectionLocal(const std::string& machineId) const;
    std::string accessToken(const std::string& machineId) const;
    bool isService(const std::string& machineId) const;
    std::string defaultMusicSectionKey(const std::string& machineId) const;
    void setDefaultMusicSectionKey(const std::string& machineId, const std::string& key);

private:
    using Clock = std::chrono::steady_clock;

    // Caller holds the lock.
    bool missRefreshDue(Clock::time_point now) const;
    bool mergeLocked(std::vector<PlexDevice>& incoming);

    Config config_;
    std::vector<PlexDevice> devices_;
    mutable std::mutex mutex_;
    Clock::time_point lastMissRefresh_{};
    AsyncSingleFlight<std::string> flight_;
    std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace player
