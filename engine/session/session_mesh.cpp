#include <nlohmann/json.hpp>

#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/network_monitor.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"
#include "engine/session/session_mesh_link.h"

namespace player {

namespace {
constexpr const char* kMeshTag = "Session";
constexpr const char* kHintsKey = "quorvane.useDiscoveryHints";

bool meshNetworkCameUp(uint8_t kind) {
    return kind == platform::InterfaceAdded || kind == platform::InterfaceUp ||
           kind == platform::Changed;
}
}  // namespace

void BriskenSession::setMeshBridgeConfig(QuorvaneBridge::Config config) {
    onLoopSync([&] { meshConfig_ = std::move(config); });
}

bool BriskenSession::startQuorvane(const std::string& name) {
    if (!onLoopThread()) {
        // A task posted before the session began to go must not start a mesh on it.
        runOnLoop([this, name] { startQuorvaneOnLoop(name); });
        return true;
    }
    startQuorvaneOnLoop(name);
    return meshRunning_.load();
}

void BriskenSession::startQuorvaneOnLoop(const std::string& name) {
    if (!context_.isAlive()) return;
    if (quorvaneBridge_ && quorvaneBridge_->isRunning()) return;
    if (quorvaneBridge_) {
        removeObserver(meshLink_.get());
        meshRunning_ = false;
        quorvaneBridge_.reset();
    }
    quorvaneBridge_ = std::make_unique<QuorvaneBridge>(meshLink_.get(), meshConfig_);
    if (companion_) quorvaneBridge_->setCompanion(companion_.get());
    quorvaneBridge_->setSendMirror(sendMirrorHost_, sendMirrorPort_);
    const std::string configDir = engine_ ? engine_->configDir() : std::string();
    platform::NetworkMonitor* monitor = engine_ ? engine_->networkMonitor() : nullptr;
    if (!quorvaneBridge_->start(name, configDir, config_.loop, monitor)) {
        logError(kMeshTag, "Failed to start quorvane bridge");
        quorvaneBridge_.reset();
        subscribeMeshRetry(name);
        return;
    }
    meshRunning_ = true;
    addObserver(meshLink_.get());
    QuorvaneBridge& bridge = *quorvaneBridge_;
    bridge.updateDiscoveryHintsFromDevices();
    bridge.onSessionVolumeChanged(getMasterVolume());
    if (auto c = controller(); c && (c->isPlaying() || c->isPaused())) {
        bridge.onSessionPlaybackStateChanged(c->isPaused() ? "paused" : "playing", getPositionMs(),
                                             getDurationMs());
        if (auto queue = currentQueue()) {
            const size_t index = queue->getCurrentIndex();
            const size_t total = queue->getTotalCount();
            if (auto item = queue->getItem(index)) {
                const TrackInfo info =
                    makeTrackInfo(item.get(), static_cast<int>(index), static_cast<int>(total), {});
                bridge.onSessionTrackChanged(SessionMeshLink::bridgeTrack(info), index + 1 < total);
            }
        }
    }
    // A copy of the equaliser, taken under the chain lock; the bridge gets it outside.
    bool eqEnabled = false;
    double eqGain = 0;
    std::vector<quorvane::EqualizerBand> bands;
    chain_.withRealtime([&](OutputChain::Realtime* rt) {
        if (BiquadEQ* eq = rt ? rt->equalizer() : nullptr) {
            eqEnabled = eq->enabled.load();
            eqGain = eq->gainDb.load();
            for (const auto& b : eq->bands)
                bands.push_back({b.frequency, b.gainDb, b.q, static_cast<int32_t>(b.type)});
        }
    });
    if (eqEnabled) bridge.syncEqToMesh(eqEnabled, eqGain, bands);
    logInfo(kMeshTag, "Quorvane mesh bridge started");
}

void BriskenSession::subscribeMeshRetry(const std::string& name) {
    platform::NetworkMonitor* monitor = engine_ ? engine_->networkMonitor() : nullptr;
    if (!monitor || meshRetrySubscription_ != 0) return;
    Alive alive = context_.alive();
    meshRetrySubscription_ =
        monitor->subscribe([this, alive, monitor, name](const platform::NetworkChangeEvent& e) {
            if (!alive->load() || !meshNetworkCameUp(e.kind)) return;
            logInfo(kMeshTag, "Network came up — retrying quorvane start");
            const uint64_t id = std::exchange(meshRetrySubscription_, 0);
            monitor->unsubscribe(id);
            startQuorvaneOnLoop(name);
        });
}

void BriskenSession::stopQuorvane() {
    onLoopSync([this] {
        if (meshRetrySubscription_ != 0) {
            if (platform::NetworkMonitor* m = engine_ ? engine_->networkMonitor() : nullptr)
                m->unsubscribe(meshRetrySubscription_);
            meshRetrySubscription_ = 0;
        }
        if (!quorvaneBridge_) return;
        logInfo(kMeshTag, "Stopping quorvane bridge");
        removeObserver(meshLink_.get());
        meshRunning_ = false;
        quorvaneBridge_->stop();
        quorvaneBridge_.reset();
    });
}

bool BriskenSession::withMeshBridge(const std::function<void(QuorvaneBridge*)>& work) {
    return onLoopSync([&] { work(quorvaneBridge_.get()); });
}

std::vector<BriskenSession::MeshSpeaker> BriskenSession::getMeshSpeakers() {
    std::vector<MeshSpeaker> out;
    withMeshBridge([&](QuorvaneBridge* bridge) {
        if (!bridge) return;
        for (const auto& s : bridge->getSpeakers())
            out.push_back({s.uuid, s.name, s.address, s.alive, s.isLocal, s.isSending, s.volume});
    });
    return out;
}

void BriskenSession::setMeshSinks(const std::vector<std::string>& sinks) {
    runOnLoop([this, sinks] {
        if (quorvaneBridge_) quorvaneBridge_->setSinks(sinks);
    });
}

void BriskenSession::setMeshSpeakerVolume(const std::string& uuid, int volume) {
    withMeshBridge([&](QuorvaneBridge* bridge) {
        if (bridge) bridge->setSpeakerVolume(uuid, volume);
    });
}

void BriskenSession::onMeshChanged() {
    if (!meshChangedCallback_) return;
    // The closure carries its own copy: the host may drain it after the session has gone.
    postToMain([cb = meshChangedCallback_] { cb(); });
}

bool BriskenSession::quorvaneUsesDiscoveryHints() const {
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    if (!prefs) return true;
    const auto raw = prefs->getRaw(kHintsKey);
    return raw && raw->is_boolean() ? raw->get<bool>() : true;
}

}  // namespace player
