#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_media_browser_registry.h"
#include "engine/session/server_info.h"
#include "engine/session/source_resolution.h"

namespace platform {
class HttpEventLoop;
}

namespace player {

class PlexDeviceManager;
class SessionContext;
class SessionEngine;

// The session's source: which Plex server it plays from (the preferred one, else the saved
// one, else the best the account has, resolved once and shared by the callers waiting for
// it; a failed resolution stands for the same inputs until the retry interval has passed),
// the Plex clients it builds for that server and for named ones, the server list, the
// connection to a chosen server, its libraries and the section chosen among them.
//
// Threads: the host's threads; resolve, the listings, connect and the libraries block on
// the device registry and the servers and must not run on the engine loop. `mutex_` (the
// server-id lock) guards the connected, preferred and section ids and the resolution's
// state, and is taken before the saved server's lock when both are; `viewsMutex_` guards the
// registry views, which live as long as the source because the clients built on them do.
class SessionSource {
public:
    struct Hooks {
        // The server the saved session names, and its update by a resolution (only when no
        // other is saved) or a connection (always).
        std::function<SavedServer()> savedServer;
        std::function<void(const std::string& machineId, const std::string& url)> adoptSaved;
        std::function<void(const std::string& machineId, const std::string& url)> setSaved;
        // The session's own HTTP loop (null: the engine's shared one).
        std::function<platform::HttpEventLoop*()> httpLoop;
        // The client the companion addresses (null without a companion).
        std::function<std::shared_ptr<PlexMediaBrowser>()> companionBrowser;
    };

    SessionSource(SessionContext& context, SessionEngine* engine,
                  const std::string& preferredServerId, Hooks hooks);
    SessionSource(const SessionSource&) = delete;
    SessionSource& operator=(const SessionSource&) = delete;

    // The machine id of the session's server, resolving it first ("" when none).
    std::string resolve();
    std::shared_ptr<PlexMediaBrowser> makeClient(const PlexMediaBrowser::Config& config,
                                                 const std::string& machineId);
    std::shared_ptr<PlexMediaBrowser> sessionClient(const std::string& machineId);
    std::shared_ptr<PlexMediaBrowser> currentClient();  // never resolves
    std::shared_ptr<PlexMediaBrowser> clientFor(const std::string& machineId);
    std::shared_ptr<PlexMediaBrowser> client();  // the current server's, resolving it first
    std::string machineId() const;

    std::vector<ServerInfo> servers();
    std::vector<ServerInfo> refreshServers();
    bool connect(const std::string& machineId);
    std::string connectedServerId() const;
    std::string serverUrl() const;
    std::string serverUrlFor(const std::string& machineId);
    std::string authTokenFor(const std::string& machineId);
    std::vector<LibraryInfo> libraries();
    void setPreferred(const std::string& machineId);
    void selectLibrary(const std::string& sectionKey);
    std::string sectionKey();

private:
    PlexBrowserRegistry* registryView(PlexDeviceManager* devices);
    SourceChoice choiceLocked(bool signedIn) const;
    void reportAuthExpired();

    SessionContext& context_;
    SessionEngine* const engine_;
    const Hooks hooks_;

    std::mutex viewsMutex_;
    std::vector<std::pair<PlexDeviceManager*, std::unique_ptr<PlexBrowserRegistry>>> views_;

    mutable std::mutex mutex_;
    std::string connectedServerId_;
    std::string preferredServerId_;
    std::string sectionKey_;
    std::condition_variable resolvedCv_;
    bool resolving_ = false;
    bool failed_ = false;
    int64_t failedAtMs_ = 0;
    SourceChoice failedFor_;
};

}  // namespace player
