/*
 * Builds the session's PlexCompanion and routes its requests into the session. buildCompanion
 * fills a config from the engine's identity and the session's own settings, installs callbacks for
 * playback, equalizer, updates, devices and preferences, then registers the companion as a
 * controller observer. Starting is a separate, later step: startCompanion returns false until a
 * companion has been built. Callbacks that may outlast the session carry its shared alive flag,
 * and work posted to the engine loop tests that flag when it runs.
 */
#include <nlohmann/json.hpp>

#include "engine/companion/plex_companion.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/preferences.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/session/brisken_session.h"
#include "engine/session/session_rules.h"

namespace player {

namespace rules = session_rules;

namespace {
// Ten seconds, handed to the connection search that resolveBrowser starts.
constexpr unsigned kBrowserRaceMs = 10000;
}

// Without an engine there is no identity or token to announce, so companion_ is left as it was.
void BriskenSession::buildCompanion() {
    if (!engine_) return;
    const SessionEngine::Identity id = engine_->identity();
    PlexCompanion::Config cc;
    cc.clientIdentifier = id.clientIdentifier;
    cc.clientName = id.product;
    cc.version = id.version;
    cc.platform = id.platform;
    cc.device = id.deviceName;
    cc.plexToken = engine_->accountToken();
    cc.port = config_.companionPort;
    cc.eventLoop = config_.loop;
    cc.networkMonitor = engine_->networkMonitor();
    // A loop owned by the session wins; the engine's shared one is the fallback.
    cc.httpLoop = httpLoop_ ? static_cast<platform::HttpEventLoop*>(httpLoop_.get())
                            : engine_->sharedHttpLoop();
    cc.discoveryBindAddress = config_.companionDiscoveryBindAddress;
    cc.discoveryPort = config_.companionDiscoveryPort;
    cc.accountBaseUrl = config_.companionAccountBaseUrl;
    // Captured by value, so a late callback can read the flag without going through the session.
    Alive alive = context_.alive();
    cc.onAuthExpired = [this, alive] {
        if (alive->load()) reportError("auth_expired");
    };
    auto companion = std::make_shared<PlexCompanion>(cc, controller(), nullptr);

    // A queue the companion built plays through the session's own way of starting one.
    companion->startQueue = [this, alive](std::shared_ptr<PlayQueue> queue, uint32_t positionMs,
                                          bool paused) {
        if (alive->load()) queue_.start(std::move(queue), positionMs, paused);
    };
    companion->onSetVolume = [this](uint8_t v) { setMasterVolume(v); };
    companion->onSetRepeat = [this](uint8_t mode) { applyRepeatMode(mode); };
    // The answer comes through done, with nullptr when there is no device manager, no reachable
    // address or no live session.
    companion->resolveBrowser = [this, alive](const std::string& machineId,
                                              std::function<void(PlexCompanion::BrowserPtr)> done) {
        PlexDeviceManager* devices = engine_->ensureDeviceManager();
        if (!devices) {
            if (done) done(nullptr);
            return;
        }
        devices->findBestConnectionFreshAsync(
            machineId, kBrowserRaceMs,
            [this, alive, machineId, done = std::move(done)](std::string url) {
                if (!done) return;
                // The flag is tested before engine_ is used below. The url only shows that the
                // search succeeded; the browser itself comes from the engine.
                if (!alive->load() || url.empty()) {
                    done(nullptr);
                    return;
                }
                done(engine_->browserForServer(machineId));
            });
    };
    companion->levelsLookup = [this](const std::string& server, const std::string& key) {
        return seekprints_.cached(server, key);
    };
    companion->onSetEqualizerEnabled = [this](bool on) { setEqEnabled(on); };
    // Peers send any finite double; the narrowing to float is held inside the float range.
    companion->onSetEqualizerGain = [this](double dB) { setEqGain(rules::outsideFloat(dB)); };
    companion->onSetEqualizerBands = [this](const std::vector<PlexCompanion::EqBandParam>& in) {
        std::vector<EqBand> bands;
        bands.reserve(in.size());
        for (const auto& b : in)
            bands.push_back({rules::outsideFloat(b.frequency), rules::outsideFloat(b.gain),
                             rules::outsideFloat(b.q), b.filterType});
        setEqBands(bands);
    };
    // The request may arrive off the loop, so the check is posted there. Without a loop the
    // request is dropped.
    companion->onCheckForUpdates = [this, alive] {
        if (config_.loop)
            config_.loop->post([this, alive] {
                if (alive->load()) checkForUpdate();
            });
    };
    companion->onUpdateSoftware = [this, alive] {
        if (config_.loop)
            config_.loop->post([this, alive] {
                if (alive->load()) applyUpdate();
            });
    };
    companion->deviceManager = engine_->ensureDeviceManager();
    // A browse's end (engine loop) or the account refresh (a worker): the mesh bridge, on
    // the loop, takes the players' companion ports and addresses from the registry.
    companion->onDevicesChanged = [this, alive] {
        if (!config_.loop) return;
        config_.loop->post([this, alive] {
            if (!alive->load()) return;
            withMeshBridge([](QuorvaneBridge* bridge) {
                if (!bridge) return;
                bridge->recheckPeerPorts();
                bridge->updateDiscoveryHintsFromDevices();
            });
        });
    };
    // The preference callbacks are installed only when there is a store behind them.
    if (Preferences* prefs = engine_->preferences()) {
        companion->preferences = prefs;
        companion->onPrefChanged = [this](const std::string& key, const nlohmann::json& value) {
            applyPrefLive(key, value);
        };
        if (auto lookup = engine_->prefDefaultLookup()) companion->prefDefault = lookup;
        refreshDeviceOptions();
        companion->prefOptions = [this](const std::string& key) {
            nlohmann::json options = nlohmann::json::array();
            // The output device is the one key with a list of choices; other keys get an empty
            // array.
            if (key != "audio.outputDeviceUid") return options;
            for (const auto& [uid, label] : deviceOptions())
                options.push_back({{"value", uid}, {"label", label}});
            return options;
        };
    }
    companion->onClearCaches = [this] { return engine_->clearAllCaches(); };
    // Stored once its callbacks are set. The controller is given a raw pointer, so companion_ has
    // to keep the object alive while it is registered.
    companion_ = companion;
    if (auto c = controller()) c->addObserver(companion_.get());
}

// A second call on a running companion returns true without starting it again.
bool BriskenSession::startCompanion() {
    if (!companion_) return false;
    if (companion_->running()) return true;
    bool ok = false;
    // The call waits for the loop, which is what makes capturing ok by reference valid.
    onLoopSync([&] { ok = companion_->start(); });
    return ok;
}

}  // namespace player
