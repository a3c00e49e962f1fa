/*
 * Owns the quorvane bridge and confines it to the engine loop: a start builds it, registers the
 * observer and seeds it with the session's state, and a stop undoes this in reverse. Other threads
 * reach the bridge through posted or synchronous tasks, each of which checks that it still exists.
 * A failed start subscribes to network changes and tries again when an interface comes up. The
 * send mirror is remembered here, so a bridge built later receives it too.
 */
#include "engine/session/session_mesh.h"

#include <nlohmann/json.hpp>

#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/network_monitor.h"
#include "engine/foundation/preferences.h"
#include "engine/session/session_context.h"
#include "engine/session/session_engine.h"

namespace player {

namespace {
constexpr const char* kMeshTag = "Session";
constexpr const char* kHintsKey = "quorvane.useDiscoveryHints";

// Picks the events that may make a failed start succeed; others leave the subscription in place.
bool meshNetworkCameUp(uint8_t kind) {
    return kind == platform::InterfaceAdded || kind == platform::InterfaceUp ||
           kind == platform::Changed;
}
}  // namespace

SessionMesh::SessionMesh(SessionContext& context, SessionEngine* engine, Hooks hooks)
    : context_(context), engine_(engine), hooks_(std::move(hooks)) {}

void SessionMesh::setConfig(QuorvaneBridge::Config config) {
    context_.onLoopSync([&] { config_ = std::move(config); });
}

// Off the loop, true means only that the start was posted, and a failure shows later in the log
// and the retry. On the loop the result is the real one.
bool SessionMesh::start(const std::string& name) {
    if (!context_.onLoopThread()) {
        // A task posted before the session began to go must not start a mesh on it.
        context_.runOnLoop([this, name] { startOnLoop(name); });
        return true;
    }
    startOnLoop(name);
    return running_.load();
}

void SessionMesh::startOnLoop(const std::string& name) {
    if (!context_.isAlive()) return;
    // A running bridge makes a second start harmless. One that exists but no longer runs is taken
    // down first, observer included, so that the observer is not registered twice.
    if (bridge_ && bridge_->isRunning()) return;
    if (bridge_) {
        context_.removeObserver(hooks_.observer);
        running_ = false;
        bridge_.reset();
    }
    bridge_ = std::make_unique<QuorvaneBridge>(hooks_.session, config_);
    if (PlexCompanion* companion = hooks_.companion ? hooks_.companion() : nullptr)
        bridge_->setCompanion(companion);
    // The mirror is handed over before the start, so that sending knows its target from the
    // beginning.
    bridge_->setSendMirror(mirrorHost_, mirrorPort_);
    const std::string configDir = engine_ ? engine_->configDir() : std::string();
    platform::NetworkMonitor* monitor = engine_ ? engine_->networkMonitor() : nullptr;
    if (!bridge_->start(name, configDir, context_.loop(), monitor)) {
        logError(kMeshTag, "Failed to start quorvane bridge");
        // Dropped at once, so that bridge_ is non-null after this only for a bridge that has
        // started.
        bridge_.reset();
        subscribeRetry(name);
        return;
    }
    running_ = true;
    // The observer joins only after a successful start. The seed then supplies the current state,
    // which the bridge could not have learned from earlier notifications.
    context_.addObserver(hooks_.observer);
    bridge_->updateDiscoveryHintsFromDevices();
    if (hooks_.seed) hooks_.seed(*bridge_);
    logInfo(kMeshTag, "Quorvane mesh bridge started");
}

void SessionMesh::subscribeRetry(const std::string& name) {
    platform::NetworkMonitor* monitor = engine_ ? engine_->networkMonitor() : nullptr;
    // One retry at a time: a non-zero id means a subscription is already waiting.
    if (!monitor || retrySubscription_ != 0) return;
    SessionContext::Alive alive = context_.alive();
    retrySubscription_ =
        monitor->subscribe([this, alive, monitor, name](const platform::NetworkChangeEvent& e) {
            if (!alive->load() || !meshNetworkCameUp(e.kind)) return;
            logInfo(kMeshTag, "Network came up — retrying quorvane start");
            // The id is zeroed before the new attempt; otherwise a second failure would find it
            // set and subscribeRetry would refuse to wait again.
            const uint64_t id = std::exchange(retrySubscription_, 0);
            monitor->unsubscribe(id);
            startOnLoop(name);
        });
}

// Synchronous, so the bridge is gone when this returns from a task that ran. The retry is
// cancelled even without a bridge, because it could otherwise bring one up after the stop.
void SessionMesh::stop() {
    context_.onLoopSync([this] {
        if (retrySubscription_ != 0) {
            if (platform::NetworkMonitor* m = engine_ ? engine_->networkMonitor() : nullptr)
                m->unsubscribe(retrySubscription_);
            retrySubscription_ = 0;
        }
        if (!bridge_) return;
        logInfo(kMeshTag, "Stopping quorvane bridge");
        // The observer leaves before the bridge stops, so that no session change is reported to a
        // bridge being taken down.
        context_.removeObserver(hooks_.observer);
        running_ = false;
        bridge_->stop();
        bridge_.reset();
    });
}

// The work runs on the loop while the caller waits, so it may capture locals by reference. It must
// handle a null bridge; the result says whether the loop ran it.
bool SessionMesh::withBridge(const std::function<void(QuorvaneBridge*)>& work) {
    return context_.onLoopSync([&] { work(bridge_.get()); });
}

void SessionMesh::toBridge(std::function<void(QuorvaneBridge&)> report) {
    if (!context_.isAlive()) return;
    // Does not wait, so the report must own what it uses. The bridge is looked up when the task
    // runs, and a report that arrives after a stop is dropped.
    context_.runOnLoop([this, report = std::move(report)] {
        if (bridge_) report(*bridge_);
    });
}

std::vector<SessionMesh::Speaker> SessionMesh::speakers() {
    // Stays empty when no bridge exists or the loop did not run the task.
    std::vector<Speaker> out;
    withBridge([&](QuorvaneBridge* bridge) {
        if (!bridge) return;
        for (const auto& s : bridge->getSpeakers())
            out.push_back({s.uuid, s.name, s.address, s.alive, s.isLocal, s.isSending, s.volume});
    });
    return out;
}

void SessionMesh::setSinks(const std::vector<std::string>& sinks) {
    context_.runOnLoop([this, sinks] {
        if (bridge_) bridge_->setSinks(sinks);
    });
}

void SessionMesh::setSpeakerVolume(const std::string& uuid, int volume) {
    withBridge([&](QuorvaneBridge* bridge) {
        if (bridge) bridge->setSpeakerVolume(uuid, volume);
    });
}

void SessionMesh::setSendMirror(const std::string& host, int port) {
    context_.onLoopSync([&] {
        // Kept even without a bridge, for startOnLoop to pass on.
        mirrorHost_ = host;
        mirrorPort_ = port;
        if (bridge_) bridge_->setSendMirror(host, port);
    });
}

void SessionMesh::notifyChanged() {
    if (!changedCallback_) return;
    // The closure carries its own copy: the host may drain it after the session has gone.
    context_.postToMain([cb = changedCallback_] { cb(); });
}

bool SessionMesh::usesDiscoveryHints() const {
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    if (!prefs) return true;
    const auto raw = prefs->getRaw(kHintsKey);
    // Hints are on unless a stored boolean says otherwise: missing preferences, a missing key or a
    // value of another type all give true, so a stored number 0 does not switch them off.
    return raw && raw->is_boolean() ? raw->get<bool>() : true;
}

}  // namespace player
