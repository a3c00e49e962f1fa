/*
 * Turns the set of sinks into what this node plays itself and what it sends to others. Each change
 * first updates the set under its lock, then has the routing recomputed from a copy, which mutes,
 * pauses or unmutes the session and points the live sender at the remote sinks. Starting or
 * stopping to receive another node's audio takes this node out of its own sinks or puts it back.
 * An empty set is a valid state, not an error.
 */
#include "engine/bridge/bridge_rules.h"
#include "engine/bridge/quorvane_bridge.h"
#include "engine/foundation/logger.h"
#include "engine/ovra/live_sender.h"

namespace player {

namespace {
constexpr const char* kTag = "QuorvaneBridge";
}

std::set<std::string> QuorvaneBridge::sinks() const {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    return sinks_;
}

// The session may set the sinks from the app's thread; routing runs on the loop.
void QuorvaneBridge::setSinks(const std::vector<std::string>& sinks) {
    // The list is captured by value, as the work may run after the caller has returned.
    onLoop([this, sinks] {
        if (!node_) return;
        // Sinks set explicitly end the restoring, so a later store update does not replace them
        // with sinks derived from the mesh.
        restoreSinksPending_ = false;
        {
            // The lock must be released before recomputeRouting, which takes it again through
            // sinks(); the mutex is not recursive.
            std::lock_guard<std::mutex> lock(sinkMutex_);
            sinks_ = std::set<std::string>(sinks.begin(), sinks.end());
        }
        recomputeRouting();
        node_->setSinksForSource(node_->uuid(), sinks);
    });
}

void QuorvaneBridge::recomputeRouting() {
    if (!node_ || !session_) return;
    // The steps are worked out once, from the mute state before any of them is applied.
    const RoutingDecision d = decideRouting(sinks(), node_->uuid());
    const RoutingSteps steps = routingSteps(d, session_->localOutputMuted());
    session_->setRemoteSendActive(d.remoteSendActive);
    if (steps.mute) session_->setLocalOutputMuted(true);
    if (steps.pause) session_->pause();
    if (steps.unmute) session_->setLocalOutputMuted(false);
    reconcileSendDestinations(d.remoteSendActive);
}

// Replaces the destinations as a whole or not at all. With sinks {own, A, B} and no address for B
// yet, nothing changes, not even for A; once B has one, A and B are set together.
void QuorvaneBridge::reconcileSendDestinations(bool sendActive) {
    if (!sender_ || !sendActive || !node_) return;
    const std::string own = node_->uuid();
    const auto peers = node_->peers();
    std::vector<std::pair<std::string, int>> list;
    for (const auto& uuid : sinks()) {
        if (uuid == own) continue;
        auto it = peers.find(uuid);
        // A sink not known yet keeps what is sent now until a later pass finds them all.
        if (it == peers.end() || it->second.addresses.empty()) return;
        list.emplace_back(it->second.addresses.front().address, quorvane::kAudioPort);
    }
    sender_->setDestinations(list);
}

void QuorvaneBridge::onStartReceiving(int port) {
    logInfo(kTag, "Start receiving audio on port %d", port);
    restoreSinksPending_ = false;
    if (node_) {
        const std::string own = node_->uuid();
        // The node now plays another source, so it is no longer a sink of its own.
        std::lock_guard<std::mutex> lock(sinkMutex_);
        sinks_.erase(own);
    }
    recomputeRouting();
    if (session_) {
        session_->startOvra(port, session_->ovraBufferMs(), "");
        session_->reactivateAudio();
    }
    if (store_) store_->onTopologyChanged();
}

void QuorvaneBridge::onStopReceiving() {
    logInfo(kTag, "Stop receiving audio");
    if (session_) session_->stopOvra();
    if (node_) {
        const std::string own = node_->uuid();
        // The node may have stopped receiving because it moved to yet another source; it becomes
        // its own sink again only when its source is itself.
        if (node_->ownState().source == own) {
            std::lock_guard<std::mutex> lock(sinkMutex_);
            sinks_.insert(own);
        }
    }
    recomputeRouting();
    if (store_) store_->onTopologyChanged();
}

}  // namespace player
