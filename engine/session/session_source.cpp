/*
 * Decides which server a session uses and builds the clients that talk to it. Most requests go
 * through client, which calls resolve for a server id and hands it to sessionClient; connect sets
 * the id directly and overrides whatever was there. mutex_ guards the ids, the chosen section and
 * the state of a running or failed resolution, and resolvedCv_ wakes callers waiting for its
 * outcome. Slow look-ups and error reports happen with mutex_ released, whereas the saved-server
 * hooks are partly called with it held, so they must not call back into this class.
 */
#include "engine/session/session_source.h"

#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/session/library_rules.h"
#include "engine/session/session_context.h"
#include "engine/session/session_engine.h"

namespace player {

namespace {
constexpr const char* kSourceLogTag = "Session";
}

// Gives one view per device manager, found again by the manager's address. The views are held by
// pointer, so the address returned stays valid when views_ grows.
PlexBrowserRegistry* SessionSource::registryView(PlexDeviceManager* devices) {
    if (!devices) return nullptr;
    std::lock_guard<std::mutex> lock(viewsMutex_);
    for (auto& [of, view] : views_)
        if (of == devices) return view.get();
    // Views of an earlier registry stay: clients built on them may still be alive.
    views_.emplace_back(devices,
                        std::make_unique<PlexBrowserRegistryOf<PlexDeviceManager>>(*devices));
    return views_.back().second.get();
}

// The caller holds mutex_. The result serves twice: as the input of a resolution and, after a
// failure, as the record of what was tried.
SourceChoice SessionSource::choiceLocked(bool signedIn) const {
    SourceChoice choice;
    choice.preferredMachineId = preferredServerId_;
    const SavedServer saved = hooks_.savedServer();
    choice.hintMachineId = saved.machineId;
    choice.hintUrl = saved.url;
    choice.signedIn = signedIn;
    return choice;
}

std::string SessionSource::resolve() {
    const bool signedIn = engine_ && !engine_->accountToken().empty();
    SourceChoice choice;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A caller that finds a resolution running takes its answer rather than start its own.
        resolvedCv_.wait(lock, [&] { return !connectedServerId_.empty() || !resolving_; });
        if (!connectedServerId_.empty()) return connectedServerId_;
        choice = choiceLocked(signedIn);
        // A failure is remembered only for the same choice. Within the retry period the same
        // question gets an empty answer at once, but a new preferred server, saved server or
        // sign-in state makes the choice differ and starts a new attempt.
        if (failed_ && choice == failedFor_ &&
            !source_rules::sourceRetryDue(context_.steadyNowMs(), failedAtMs_))
            return {};
        // From here until it is cleared below, other callers wait. A new early return in between
        // would leave them waiting unless a server gets connected.
        resolving_ = true;
    }
    SourceResolution found;
    PlexDeviceManager* devices = engine_ ? engine_->ensureDeviceManager() : nullptr;
    if (devices) found = resolveSource(choice, *devices);
    // Looked up before locking, so the device manager is not called with mutex_ held.
    const std::string url =
        (devices && !found.machineId.empty()) ? devices->resolvedUri(found.machineId) : "";
    std::string result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resolving_ = false;
        // Having no device manager counts as a failure too, because found then still has its empty
        // id.
        failed_ = found.machineId.empty();
        if (failed_) {
            failedAtMs_ = context_.steadyNowMs();
            failedFor_ = choice;
        } else {
            // connect may have run while the lock was free, and its choice wins: if this
            // resolution found A but B was connected meanwhile, B stays, A's address is not saved,
            // and the caller gets B.
            if (connectedServerId_.empty()) connectedServerId_ = found.machineId;
            if (!url.empty() && connectedServerId_ == found.machineId)
                hooks_.adoptSaved(found.machineId, url);
        }
        result = connectedServerId_;
    }
    resolvedCv_.notify_all();
    if (found.authExpired) reportAuthExpired();
    return result;
}

std::shared_ptr<PlexMediaBrowser> SessionSource::makeClient(const PlexMediaBrowser::Config& config,
                                                            const std::string& machineId) {
    platform::HttpEventLoop* own = hooks_.httpLoop ? hooks_.httpLoop() : nullptr;
    // The hook's own loop comes first, the engine's shared one second; with neither there is no
    // client, and callers have to expect null.
    platform::HttpEventLoop* loop = own ? own : (engine_ ? engine_->sharedHttpLoop() : nullptr);
    if (!loop) {
        logError(kSourceLogTag, "No shared HTTP loop — cannot build a Plex client");
        return nullptr;
    }
    auto browser = std::make_shared<PlexMediaBrowser>(config, loop);
    browser->setDeviceManager(registryView(engine_ ? engine_->deviceManager() : nullptr),
                              machineId);
    browser->setMachineIdentifier(machineId);
    if (Preferences* prefs = engine_ ? engine_->preferences() : nullptr)
        browser->setPreferences(prefs, NetworkType::WiFi);
    return browser;
}

// Builds a new client on every call from the current address, identity and token. A client handed
// out earlier therefore does not follow a later change of server or section made here.
std::shared_ptr<PlexMediaBrowser> SessionSource::sessionClient(const std::string& machineId) {
    PlexMediaBrowser::Config config;
    PlexDeviceManager* devices = engine_ ? engine_->deviceManager() : nullptr;
    if (devices) config.serverUrl = devices->resolvedUri(machineId);
    if (engine_) {
        const SessionEngine::Identity id = engine_->identity();
        config.token = engine_->accountToken();
        config.clientIdentifier = id.clientIdentifier;
        config.product = id.product;
        config.version = id.version;
        config.deviceName = id.deviceName;
        config.platform = id.platform;
    }
    // The server's own token replaces the account token set above, which remains in use only when
    // there is no device manager.
    if (devices) config.token = devices->accessToken(machineId);
    auto browser = makeClient(config, machineId);
    if (!browser) return nullptr;
    std::string section;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        section = sectionKey_;
    }
    if (!section.empty()) browser->setSectionKey(section);
    return browser;
}

// Unlike client, this never starts or awaits a resolution: with no server connected it returns
// null at once.
std::shared_ptr<PlexMediaBrowser> SessionSource::currentClient() {
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = connectedServerId_;
    }
    return id.empty() ? nullptr : sessionClient(id);
}

// A named server is served by the engine's browser for it; an empty id means the session's own
// server, which may first have to be resolved.
std::shared_ptr<PlexMediaBrowser> SessionSource::clientFor(const std::string& machineId) {
    if (!machineId.empty()) return engine_ ? engine_->browserForServer(machineId) : nullptr;
    return client();
}

std::shared_ptr<PlexMediaBrowser> SessionSource::client() {
    const std::string id = resolve();
    return id.empty() ? nullptr : sessionClient(id);
}

std::string SessionSource::machineId() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connectedServerId_.empty()) return connectedServerId_;
    }
    // With nothing connected, the saved server's id stands in. The hook is called after mutex_ is
    // released, and no resolution is started.
    return hooks_.savedServer().machineId;
}

namespace {
constexpr unsigned kConnectRaceMs = 10000;
constexpr int kConnectAccountRejected = -401;
}  // namespace

std::vector<ServerInfo> SessionSource::servers() {
    // The source is resolved first so the list can mark it; a source that cannot be had
    // (an unknown preferred server, none reachable) must not hide the servers the user
    // would pick instead, so only a signed-out session lists nothing.
    if (!engine_ || engine_->accountToken().empty()) return {};
    (void)resolve();
    PlexDeviceManager* devices = engine_->ensureDeviceManager();
    if (!devices) return {};
    const auto all = devices->devices();
    // The id is read again rather than taken from resolve, so a connect that finished in between
    // is the one marked.
    return library_rules::serverListing(all, connectedServerId());
}

std::vector<ServerInfo> SessionSource::refreshServers() {
    PlexDeviceManager* devices = engine_ ? engine_->ensureDeviceManager() : nullptr;
    if (!devices) return {};
    (void)devices->fetchDevicesFromCloud();
    return servers();
}

bool SessionSource::connect(const std::string& machineId) {
    PlexDeviceManager* devices = engine_ ? engine_->ensureDeviceManager() : nullptr;
    if (!devices) return false;
    std::string url = devices->findBestConnection(machineId, kConnectRaceMs);
    // No address among the known ones, so the device list is fetched and the search repeated once.
    // Any fetch result but a rejected account leads to that second search, even a failed fetch.
    if (url.empty()) {
        if (devices->fetchDevicesFromCloud() == kConnectAccountRejected) {
            reportAuthExpired();
            return false;
        }
        url = devices->findBestConnection(machineId, kConnectRaceMs);
        if (url.empty()) return false;
    }
    {
        // Reached only with an address in hand, so a failed connect leaves the previous server in
        // place. Clearing failed_ and storing the saved server belong to the same step, as
        // serverUrl reads the id and the saved server under this lock.
        std::lock_guard<std::mutex> lock(mutex_);
        connectedServerId_ = machineId;
        failed_ = false;
        hooks_.setSaved(machineId, url);
    }
    // Callers waiting in resolve can return this server now, even while the resolution they waited
    // for is still running.
    resolvedCv_.notify_all();
    return true;
}

std::string SessionSource::connectedServerId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectedServerId_;
}

std::string SessionSource::serverUrl() const {
    std::string connected, savedId, savedUrl;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected = connectedServerId_;
        // Read together with the connected id, so that the comparison at the end uses a matching
        // pair.
        const SavedServer saved = hooks_.savedServer();
        savedId = saved.machineId;
        savedUrl = saved.url;
    }
    PlexDeviceManager* devices = engine_ ? engine_->deviceManager() : nullptr;
    if (!connected.empty() && devices)
        if (std::string url = devices->resolvedUri(connected); !url.empty()) return url;
    if (connected.empty()) return savedUrl;
    // A saved address is used only for the server it belongs to; for another one an empty string
    // is returned.
    return savedId == connected ? savedUrl : std::string();
}

// Never waits for the race: the first call for an unresolved server returns empty, and a later one
// can find the address.
std::string SessionSource::serverUrlFor(const std::string& machineId) {
    PlexDeviceManager* devices = engine_ ? engine_->ensureDeviceManager() : nullptr;
    if (!devices) return {};
    if (std::string url = devices->resolvedUri(machineId); !url.empty()) return url;
    // Answer at once; the race records the address for a later call.
    devices->findBestConnectionAsync(machineId, kConnectRaceMs, [](std::string) {});
    return {};
}

std::string SessionSource::authTokenFor(const std::string& machineId) {
    PlexDeviceManager* devices = engine_ ? engine_->ensureDeviceManager() : nullptr;
    return devices ? devices->accessToken(machineId) : std::string();
}

std::vector<LibraryInfo> SessionSource::libraries() {
    auto browser = client();
    if (!browser) return {};
    const BrowseResult sections = browser->fetchSections();
    std::string serverName, sourceTitle;
    bool owned = true;
    // engine_ needs no test here: resolve and connect set a server id only with a device manager
    // obtained from it, and without an id there is no client.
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
    // Also covers a device whose name is empty, not just a server that is missing from the list.
    if (serverName.empty()) serverName = browser->getServerUrl();
    std::vector<LibraryInfo> out;
    out.reserve(sections.items.size());
    for (const auto& s : sections.items)
        out.push_back({serverName, s.ratingKey, s.title, sourceTitle, owned});
    return out;
}

// Takes effect only while no server is connected, as resolve returns a connected id before looking
// at the preference. After a failed resolution the changed choice allows a new attempt at once.
void SessionSource::setPreferred(const std::string& machineId) {
    if (machineId.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    preferredServerId_ = machineId;
}

void SessionSource::selectLibrary(const std::string& sectionKey) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sectionKey_ = sectionKey;
    }
    // Clients built from now on get the key from sectionKey_; the companion's existing browser has
    // to be told separately.
    if (hooks_.companionBrowser)
        if (auto browser = hooks_.companionBrowser()) browser->setSectionKey(sectionKey);
}

// May resolve a server first, and so block. A section chosen by selectLibrary is already set on
// the client before it is asked.
std::string SessionSource::sectionKey() {
    auto browser = client();
    return browser ? browser->ensureMusicSectionKey() : std::string();
}

// Both callers have released mutex_ by this point, so the error handler may call back into this
// class.
void SessionSource::reportAuthExpired() { context_.reportError("auth_expired"); }

SessionSource::SessionSource(SessionContext& context, SessionEngine* engine,
                             const std::string& preferredServerId, Hooks hooks)
    : context_(context),
      engine_(engine),
      hooks_(std::move(hooks)),
      preferredServerId_(preferredServerId) {}

}  // namespace player
