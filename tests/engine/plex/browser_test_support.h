#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_media_browser_registry.h"
#include "tests/support/standin.h"

namespace vtest {

// A device registry holding one server's record, as the account's registry would after a
// connection race. The race itself belongs to the registry's own tests: here it "finds"
// the configured race result at once. Any thread.
class TestRegistry : public player::PlexBrowserRegistry {
public:
    std::string resolvedUri(const std::string& machineId) const override;
    std::string accessToken(const std::string& machineId) const override;
    bool isService(const std::string& machineId) const override;
    bool isConnectionLocal(const std::string& machineId) const override;
    std::string findBestConnection(const std::string& machineId, uint32_t budgetMs) override;
    void findBestConnectionAsync(const std::string& machineId, uint32_t budgetMs,
                                 ConnectionCallback done) override;
    void resetConnection(const std::string& machineId) override;
    std::string defaultMusicSectionKey(const std::string& machineId) const override;
    void setDefaultMusicSectionKey(const std::string& machineId, const std::string& key) override;

    // The one machine it knows, with its recorded address, token and race result.
    void setDevice(const std::string& machineId, const std::string& uri, const std::string& token,
                   const std::string& raceResult);
    void setService(const std::string& machineId) {
        std::lock_guard<std::mutex> lock(mutex_);
        services_.insert(machineId);
    }
    void setLocal(bool local) { local_ = local; }

    std::atomic<int> resets{0};
    std::atomic<int> races{0};
    std::atomic<int> asyncRaces{0};

private:
    mutable std::mutex mutex_;
    std::string machineId_;
    std::string uri_;
    std::string token_;
    std::string raceResult_;
    std::string sectionKey_;
    std::set<std::string> services_;
    std::atomic<bool> local_{false};
};

// The stand-in with the Plex server module loaded.
class PlexStandin : public Standin {
public:
    PlexStandin();
    std::string base() const { return url(""); }
    // Waits up to 10 s until the log holds at least n requests; returns the log.
    nlohmann::json waitForRequests(size_t n) const;
    // A control call of the Plex module ("/plex/..."); the reply, discarded on failure.
    nlohmann::json control(const std::string& path, const nlohmann::json& body) const;
};

// Control-port POST of `body` to `path`; the reply, discarded on failure.
nlohmann::json standinControl(const Standin& standin, const std::string& path,
                              const nlohmann::json& body);

// `count` generated tracks from rating key `firstKey` on, 2 to 5 s long, each on its own
// album, as a body for the Plex module's "/plex/library" control route.
nlohmann::json generatedLibrary(int firstKey, int count);

inline constexpr const char* kTestToken = "tok-SECRET-1234";
inline constexpr const char* kClientId = "client-abc";

player::PlexMediaBrowser::Config testConfig(const std::string& serverUrl,
                                            const std::string& token = kTestToken);

// The X-Plex-* and Accept headers of one log entry, in the order they arrived.
std::vector<std::pair<std::string, std::string>> plexHeaders(const nlohmann::json& entry);
// The Plex headers every request of testConfig() must carry, with this token (none when empty).
std::vector<std::pair<std::string, std::string>> expectedPlexHeaders(const std::string& token);

// "http://127.0.0.1:<port>" of a port that nothing listens on.
std::string deadServerUrl();

}  // namespace vtest
