#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_media_browser_registry.h"
#include "engine/session/brisken_session.h"

namespace player {

namespace {
constexpr const char* kSourceLogTag = "Session";
}

PlexBrowserRegistry* BriskenSession::registryView(PlexDeviceManager* devices) {
    if (!devices) return nullptr;
    std::lock_guard<std::mutex> lock(registryViewMutex_);
    for (auto& [of, view] : registryViews_)
        if (of == devices) return view.get();
    // Views of an earlier registry stay: clients built on them may still be alive.
    registryViews_.emplace_back(
        devices, std::make_unique<PlexBrowserRegistryOf<PlexDeviceManager>>(*devices));
    return registryViews_.back().second.get();
}

SourceChoice BriskenSession::sourceChoiceLocked(bool signedIn) const {
    SourceChoice choice;
    choice.preferredMachineId = preferredServerId_;
    const SessionPersistence::SavedServer saved = persistence_.savedServer();
    choice.hintMachineId = saved.machineId;
    choice.hintUrl = saved.url;
    choice.signedIn = signedIn;
    return choice;
}

std::string BriskenSession::resolveSessionSource() {
    const bool signedIn = engine_ && !engine_->accountToken().empty();
    SourceChoice choice;
    {
        std::unique_lock<std::mutex> lock(serverMutex_);
        // A caller that finds a resolution running takes its answer rather than start its own.
        sourceCv_.wait(lock, [&] { return !connectedServerId_.empty() || !sourceResolving_; });
        if (!connectedServerId_.empty()) return connectedServerId_;
        choice = sourceChoiceLocked(signedIn);
        if (sourceFailed_ && choice == sourceFailedFor_ &&
            !source_rules::sourceRetryDue(steadyNowMs(), sourceFailedAtMs_))
            return {};
        sourceResolving_ = true;
    }
    SourceResolution found;
    PlexDeviceManager* devices = engine_ ? engine_->ensureDeviceManager() : nullptr;
    if (devices) found = resolveSource(choice, *devices);
    const std::string url =
        (devices && !found.machineId.empty()) ? devices->resolvedUri(found.machineId) : "";
    std::string result;
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        sourceResolving_ = false;
        sourceFailed_ = found.machineId.empty();
        if (sourceFailed_) {
            sourceFailedAtMs_ = steadyNowMs();
            sourceFailedFor_ = choice;
        } else {
            if (connectedServerId_.empty()) connectedServerId_ = found.machineId;
            if (!url.empty() && connectedServerId_ == found.machineId)
                persistence_.adoptSavedServer(found.machineId, url);
        }
        result = connectedServerId_;
    }
    sourceCv_.notify_all();
    if (found.authExpired) reportAuthExpired();
    return result;
}

std::shared_ptr<PlexMediaBrowser> BriskenSession::createBrowser(
    const PlexMediaBrowser::Config& config, const std::string& machineId) {
    platform::HttpEventLoop* loop = httpLoop_
                                        ? static_cast<platform::HttpEventLoop*>(httpLoop_.get())
                                        : (engine_ ? engine_->sharedHttpLoop() : nullptr);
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

std::shared_ptr<PlexMediaBrowser> BriskenSession::buildSessionClient(const std::string& machineId) {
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
    if (devices) config.token = devices->accessToken(machineId);
    auto browser = createBrowser(config, machineId);
    if (!browser) return nullptr;
    std::string section;
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        section = sectionKey_;
    }
    if (!section.empty()) browser->setSectionKey(section);
    return browser;
}

std::shared_ptr<PlexMediaBrowser> BriskenSession::currentClient() {
    std::string id;
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        id = connectedServerId_;
    }
    return id.empty() ? nullptr : buildSessionClient(id);
}

std::shared_ptr<PlexMediaBrowser> BriskenSession::clientFor(const std::string& machineId) {
    if (!machineId.empty()) return engine_ ? engine_->browserForServer(machineId) : nullptr;
    return client();
}

std::shared_ptr<PlexMediaBrowser> BriskenSession::client() {
    const std::string id = resolveSessionSource();
    return id.empty() ? nullptr : buildSessionClient(id);
}

std::string BriskenSession::getMachineId() const {
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        if (!connectedServerId_.empty()) return connectedServerId_;
    }
    return persistence_.savedServer().machineId;
}

}  // namespace player
