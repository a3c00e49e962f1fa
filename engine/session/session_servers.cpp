/*
 * Lets the host list, choose and query the media servers of a session. Listings are put together
 * from the device manager's records and the session's client, while connectServer settles which
 * server the session uses. serverMutex_ covers the connected and preferred ids, the chosen section
 * and the failure flag; device look-ups and calls on a client run outside it. Without an engine or
 * device manager the look-ups answer empty or false.
 */
#include "engine/companion/plex_companion.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/session/brisken_session.h"
#include "engine/session/library_rules.h"

namespace player {

namespace {
constexpr unsigned kConnectRaceMs = 10000;
constexpr int kConnectAccountRejected = -401;
}  // namespace

std::vector<ServerInfo> BriskenSession::getServers() {
    // The source is resolved first so the list can mark it; a source that cannot be had
    // (an unknown preferred server, none reachable) must not hide the servers the user
    // would pick instead, so only a signed-out session lists nothing.
    if (!engine_ || engine_->accountToken().empty()) return {};
    (void)resolveSessionSource();
    PlexDeviceManager* devices = engine_->ensureDeviceManager();
    if (!devices) return {};
    const auto all = devices->devices();
    return library_rules::serverListing(all, getConnectedServerId());
}

// The outcome of the cloud fetch does not decide the answer: after a failed one the servers
// already known are still listed.
std::vector<ServerInfo> BriskenSession::refreshServers() {
    PlexDeviceManager* devices = engine_ ? engine_->ensureDeviceManager() : nullptr;
    if (!devices) return {};
    (void)devices->fetchDevicesFromCloud();
    return getServers();
}

bool BriskenSession::connectServer(const std::string& machineId) {
    PlexDeviceManager* devices = engine_ ? engine_->ensureDeviceManager() : nullptr;
    if (!devices) return false;
    // Two attempts: first with the addresses already known, then with those of a freshly fetched
    // device list. If both fail, the earlier connection and the saved server stay as they were.
    std::string url = devices->findBestConnection(machineId, kConnectRaceMs);
    if (url.empty()) {
        if (devices->fetchDevicesFromCloud() == kConnectAccountRejected) {
            reportAuthExpired();
            return false;
        }
        url = devices->findBestConnection(machineId, kConnectRaceMs);
        if (url.empty()) return false;
    }
    {
        // The id and the saved address change under one lock, so getServerUrl, which reads both
        // under it, cannot pair the new id with the previous address. setSavedServer takes its own
        // lock inside this one; taking the two in reverse order elsewhere could deadlock.
        std::lock_guard<std::mutex> lock(serverMutex_);
        connectedServerId_ = machineId;
        sourceFailed_ = false;
        persistence_.setSavedServer(machineId, url);
    }
    sourceCv_.notify_all();
    return true;
}

std::string BriskenSession::getConnectedServerId() const {
    std::lock_guard<std::mutex> lock(serverMutex_);
    return connectedServerId_;
}

// Prefers the address the device manager has resolved, then the saved one. With A connected but
// unresolved and B saved, the answer is empty, since B's address would lead to the wrong server.
// With nothing connected the saved address is given as it is.
std::string BriskenSession::getServerUrl() const {
    std::string connected, savedId, savedUrl;
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        connected = connectedServerId_;
        const SessionPersistence::SavedServer saved = persistence_.savedServer();
        savedId = saved.machineId;
        savedUrl = saved.url;
    }
    PlexDeviceManager* devices = engine_ ? engine_->deviceManager() : nullptr;
    if (!connected.empty() && devices)
        if (std::string url = devices->resolvedUri(connected); !url.empty()) return url;
    if (connected.empty()) return savedUrl;
    return savedId == connected ? savedUrl : std::string();
}

// An empty answer can mean that the address is not known yet, so a caller has to ask again later.
std::string BriskenSession::getServerUrlFor(const std::string& machineId) {
    PlexDeviceManager* devices = engine_ ? engine_->ensureDeviceManager() : nullptr;
    if (!devices) return {};
    if (std::string url = devices->resolvedUri(machineId); !url.empty()) return url;
    // Answer at once; the race records the address for a later call.
    devices->findBestConnectionAsync(machineId, kConnectRaceMs, [](std::string) {});
    return {};
}

std::string BriskenSession::getAuthTokenFor(const std::string& machineId) {
    PlexDeviceManager* devices = engine_ ? engine_->ensureDeviceManager() : nullptr;
    return devices ? devices->accessToken(machineId) : std::string();
}

std::vector<LibraryInfo> BriskenSession::fetchLibraries() {
    auto browser = client();
    if (!browser) return {};
    const BrowseResult sections = browser->fetchSections();
    std::string serverName, sourceTitle;
    // This default stands when no device matches the client's server; the name then falls back to
    // the server's URL.
    bool owned = true;
    if (PlexDeviceManager* devices = engine_->deviceManager()) {
        const std::string id = browser->getMachineIdentifier();
        for (const auto& d : devices->devices()) {
            if (d.clientIdentifier != id) continue;
            serverName = d.name;
            sourceTitle = d.sourceTitle;
            owned = d.owned;
            break;
        }
    }
    if (serverName.empty()) serverName = browser->getServerUrl();
    std::vector<LibraryInfo> out;
    out.reserve(sections.items.size());
    for (const auto& s : sections.items)
        out.push_back({serverName, s.ratingKey, s.title, sourceTitle, owned});
    return out;
}

void BriskenSession::setPreferredServer(const std::string& machineId) {
    // An empty id is ignored, so a preference can be replaced here but not cleared. The connected
    // server does not change either way.
    if (machineId.empty()) return;
    std::lock_guard<std::mutex> lock(serverMutex_);
    preferredServerId_ = machineId;
}

void BriskenSession::selectLibrary(const std::string& sectionKey) {
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        sectionKey_ = sectionKey;
    }
    if (companion_)
        if (auto browser = companion_->browser()) browser->setSectionKey(sectionKey);
}

std::string BriskenSession::getSectionKey() {
    // The key comes from the client, not from sectionKey_; it is also empty when there is no
    // client to ask.
    auto browser = client();
    return browser ? browser->ensureMusicSectionKey() : std::string();
}

}  // namespace player
