/*
 * Joins a playback session to a mesh node: mesh changes of volume, equaliser and calibration are
 * passed to the session, and the session's own equaliser settings go back to the mesh. start()
 * brings up the node before the store, which works on a raw pointer to it, and stop() takes them
 * down in the reverse order. A node that goes down is restarted in place, either on a network
 * change or by the periodic health check, and discovery hints are refreshed after each attempt.
 * Posted work and timer callbacks share a flag that stop() clears, which turns late ones into
 * no-ops.
 */
#include "engine/bridge/quorvane_bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/bridge/bridge_rules.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/network_change.h"
#include "engine/foundation/network_monitor.h"
#include "engine/mesh/mesh_log.h"
#include "engine/ovra/live_sender.h"

namespace player {

namespace {

constexpr const char* kTag = "QuorvaneBridge";

void meshLogSink(quorvane::LogLevel level, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    const std::size_t n = std::strlen(text);
    // vsnprintf cuts longer messages to 511 characters and still terminates them. One trailing
    // newline is dropped here.
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
    // The text goes through "%s" so that a percent sign in it is not read as a format. Levels
    // other than Error are logged as info.
    if (level == quorvane::LogLevel::Error)
        logError("Quorvane", "%s", text);
    else
        logInfo("Quorvane", "%s", text);
}

}  // namespace

QuorvaneBridge::QuorvaneBridge(BridgeSession* session) : QuorvaneBridge(session, Config{}) {}

QuorvaneBridge::QuorvaneBridge(BridgeSession* session, Config config)
    : session_(session),
      config_(std::move(config)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

QuorvaneBridge::~QuorvaneBridge() {
    stop();
    // stop() leaves the node stopped but allocated; it is freed here, after the store that points
    // at it.
    store_.reset();
    node_.reset();
}

void QuorvaneBridge::onLoop(std::function<void()> work) {
    if (loop_ && !loop_->isLoopThread()) {
        // The work may run after this call returns, or after the bridge is gone. The lambda
        // therefore owns a share of the flag and tests it before touching the bridge.
        loop_->post([alive = alive_, work = std::move(work)] {
            if (alive->load()) work();
        });
        return;
    }
    // On the loop thread, or with no loop at all, the work is finished when onLoop returns.
    work();
}

std::string QuorvaneBridge::ownUuid() const {
    std::lock_guard<std::mutex> lock(playersMutex_);
    return uuid_;
}

bool QuorvaneBridge::start(const std::string& name, const std::string& stateDir, EventLoop* loop,
                           platform::NetworkMonitor* networkMonitor) {
    name_ = name;
    stateDir_ = stateDir;
    monitor_ = networkMonitor;
    quorvane::setLogFunction(&meshLogSink);
    loop_ = loop;
    const std::string nodeDir = stateDir.empty() ? std::string() : stateDir + "/quorvane";
    node_.reset();
    node_ = std::make_unique<quorvane::QuorvaneNode>(this, nodeDir, config_.node);
    if (companion_) node_->setCompanionPort(companion_->configSnapshot().port);
    // A failure returns before the subscription, the store and the timer are made, so none of them
    // needs undoing.
    if (!node_->start(name, loop ? loop->uvLoop() : nullptr)) {
        logError(kTag, "Failed to start quorvane node");
        node_.reset();
        return false;
    }
    if (monitor_) {
        subscription_ = monitor_->subscribe(
            [this](const platform::NetworkChangeEvent& event) { onNetworkChange(event.kind); });
    }
    {
        std::lock_guard<std::mutex> lock(playersMutex_);
        uuid_ = node_->uuid();
    }
    local_.playerName = name;
    local_.playerIdentifier = node_->uuid();
    if (session_) node_->setVolume(session_->getMasterVolume());
    store_.reset();
    store_ = std::make_unique<quorvane::QuorvaneMeshStore>(node_.get(), this,
                                                           loop ? loop->uvLoop() : nullptr);
    // Set before the store starts, so that its first lookup can already use it.
    store_->portLookup = [this](const std::string& address) {
        return lookupCompanionPort(address);
    };
    store_->start();
    updateMeshStoreFromPlayerState();
    // The position pump starts with the first report that the session plays.
    if (loop_) {
        healthTimer_ = loop_->setInterval(
            [this, alive = alive_] {
                if (alive->load()) onNodeHealthCheck();
            },
            kHealthCheckMs);
    }
    return true;
}

void QuorvaneBridge::stop() {
    // The subscription's callback captures the bridge without testing the flag, so it must be
    // removed explicitly.
    if (subscription_ != 0 && monitor_) {
        monitor_->unsubscribe(subscription_);
        subscription_ = 0;
    }
    alive_->store(false);
    // Otherwise a session that was playing only in other rooms would stay silent here once the
    // bridge is gone.
    if (session_ && session_->localOutputMuted()) session_->setLocalOutputMuted(false);
    if (loop_) {
        if (healthTimer_) loop_->clearTimer(healthTimer_);
        if (pumpTimer_) loop_->clearTimer(pumpTimer_);
        healthTimer_ = pumpTimer_ = 0;
    }
    // The tap goes before the sender: once setNetworkTap returns, the old callback is not running
    // and cannot reach a destroyed sender.
    if (session_) session_->setNetworkTap({});
    destroySender();
    {
        std::lock_guard<std::mutex> lock(sinkMutex_);
        sinks_.clear();
    }
    if (store_) {
        store_->stop();
        store_.reset();
    }
    if (node_) node_->stop();
}

void QuorvaneBridge::runWithLocksHeld(const std::function<void()>& work) const {
    // scoped_lock takes the three mutexes without risk of deadlock among them. The work must not
    // lock any of them again, for example through ownUuid(), because std::mutex is not recursive.
    std::scoped_lock lock(sinkMutex_, playersMutex_, metadataMutex_);
    work();
}

bool QuorvaneBridge::isRunning() const { return node_ && node_->isRunning(); }

// Needs a node; callers check for it. The same object is stopped and started, so the store's
// pointer to it stays valid.
bool QuorvaneBridge::restartNode() {
    node_->stop();
    return node_->start(name_, loop_ ? loop_->uvLoop() : nullptr);
}

void QuorvaneBridge::onNetworkChange(std::uint8_t kind) {
    if (kind > 5) return;
    // These kinds restart the node even if it reports that it is running; the remaining ones up to
    // 5 restart it only when it is down.
    if (kind == 1 || kind == platform::InterfaceRemoved || kind == platform::SocketsInvalidated) {
        if (!node_) return;
        logInfo(kTag, "Restarting quorvane node after network change");
        const bool started = restartNode();
        updateDiscoveryHintsFromDevices();
        if (!started) logWarn(kTag, "quorvane restart failed — health check will retry");
        return;
    }
    if (!node_ || node_->isRunning()) {
        logInfo(kTag, "Network change → refreshing quorvane discovery hints");
    } else {
        // The result is ignored here because the health check tries again.
        logInfo(kTag, "Network change → restarting downed quorvane node");
        (void)restartNode();
    }
    updateDiscoveryHintsFromDevices();
}

void QuorvaneBridge::runPositionPump(bool run) {
    // The timer id doubles as the state, 0 meaning stopped, so repeated calls with the same value
    // neither add a second timer nor clear one twice.
    if (!loop_ || run == (pumpTimer_ != 0)) return;
    if (!run) {
        loop_->clearTimer(pumpTimer_);
        pumpTimer_ = 0;
        return;
    }
    pumpTimer_ = loop_->setInterval(
        [this, alive = alive_] {
            if (alive->load()) positionPumpTick();
        },
        kPositionPumpMs);
}

void QuorvaneBridge::onNodeHealthCheck() {
    if (!node_) return;
    if (node_->isRunning()) {
        // The count is still above 0 here only if the health check's own restarts failed and the
        // node came up another way. After three failures and a network change that revives it,
        // this logs "was down 3 checks".
        if (downCount_ > 0)
            logInfo(kTag, "quorvane node healthy again (was down %d check%s)", downCount_,
                    checkPlural(downCount_));
        downCount_ = 0;
        return;
    }
    const int previous = downCount_++;
    if (logsDownCheck(previous, downCount_))
        logWarn(kTag, "quorvane node down (check #%d), attempting restart", downCount_);
    const bool started = restartNode();
    updateDiscoveryHintsFromDevices();
    if (started) downCount_ = 0;
}

void QuorvaneBridge::onVolumeChanged(int volume) {
    logInfo(kTag, "Mesh volume changed to %d", volume);
    volume = std::clamp(volume, 0, 100);
    if (session_) {
        // While Ovra runs, the mesh volume moves only the local loopback level, on a scale of 0 to
        // 1: 50 becomes 0.5 and the master volume is left alone.
        if (session_->isOvraRunning())
            session_->setLoopbackLocalVolume(static_cast<float>(volume) / 100.0f);
        else
            session_->setMasterVolume(volume);
    }
    if (store_) store_->onTopologyChanged();
}

void QuorvaneBridge::onEqualizerChanged(bool enabled, double gainDb,
                                        const std::vector<quorvane::EqualizerBand>& bands) {
    // Settings that syncEqToMesh is writing came from this side, so they are not handed back to
    // the session; the store still hears of the change.
    if (!eqEcho_) {
        logInfo(kTag, "EQ changed: enabled=%s gain=%.1f bands=%d", enabled ? "true" : "false",
                gainDb, static_cast<int>(bands.size()));
        std::vector<BridgeEqBand> converted;
        converted.reserve(bands.size());
        for (const auto& b : bands) converted.push_back({b.frequency, b.gain, b.q, b.filterType});
        if (session_) session_->setEqState(enabled, gainDb, converted);
    }
    if (store_) store_->onTopologyChanged();
}

void QuorvaneBridge::syncEqToMesh(bool enabled, double gain,
                                  const std::vector<quorvane::EqualizerBand>& bands) {
    // The bands are captured by value because the work may run after the caller's vector is gone.
    onLoop([this, enabled, gain, bands] {
        if (!node_) return;
        const std::string own = node_->uuid();
        // The flag covers only callbacks made during these three setters, on the same thread, so
        // it needs no lock.
        eqEcho_ = true;
        node_->setSinkEqualizerEnabled(own, enabled);
        node_->setSinkEqualizerGain(own, gain);
        node_->setSinkEqualizerBands(own, bands);
        eqEcho_ = false;
        logInfo(kTag, "Synced EQ to mesh: enabled=%s gain=%.1f bands=%d",
                enabled ? "true" : "false", gain, static_cast<int>(bands.size()));
    });
}

void QuorvaneBridge::onControlCalibrationPing(
    std::uint64_t t1, std::function<void(std::uint64_t, std::uint64_t)> reply) {
    logInfo(kTag, "CalibrationPing: t1=%llu", static_cast<unsigned long long>(t1));
    if (!reply) return;
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    // One reading serves as both times, so the reply shows no processing time between them. It is
    // in steady-clock microseconds, meaningful only as differences on this machine's clock.
    reply(now, now);
}

void QuorvaneBridge::onControlStartCalibration(int chirps, int intervalMs,
                                               std::function<void(const std::string&)> reply) {
    logInfo(kTag, "StartCalibration: %d chirps, %dms interval", chirps, intervalMs);
    if (session_) {
        // The reply is handed on even if it is empty; only the branch without a session tests it.
        session_->startCalibration(chirps, intervalMs, std::move(reply));
    } else if (reply) {
        reply(R"({"error":"no session"})");
    }
}

void QuorvaneBridge::onControlSetLatencyCompensation(int ms) {
    logInfo(kTag, "SetLatencyCompensation: %dms", ms);
    if (session_) session_->setExcessSpeakerLatencyMs(ms);
}

}  // namespace player
