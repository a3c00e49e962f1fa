#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/bridge/bridge_session.h"
#include "engine/bridge/mesh_tap.h"
#include "engine/mesh/quorvane_mesh_store.h"
#include "engine/mesh/quorvane_node.h"
#include "engine/ovra/stream_metadata.h"

namespace ovra {
class LiveSender;
}
namespace platform {
class NetworkMonitor;
}

namespace player {

class EventLoop;
class PlexCompanion;

// Joins one playback session to the multi-room mesh: owns the mesh node, the merged player
// store and the live sender; sends the session's mixer output to this node's sinks, starts
// the session's live-stream receiver when this node is a sink, mirrors the session's player
// state into the companion, the store and the stream metadata, and builds the speaker list.
//
// Threads: start, stop, the node's and the store's callbacks, the timers, the routing and
// command handlers run on the engine loop. The session's reports may come from any thread:
// those that touch the node or the store are carried over to the loop. pushTapSamples runs
// on the tap thread and takes no lock; getSpeakers, setSpeakerVolume and companionUrlForUuid
// may be called from any thread. The sink set, the merged players and the stream metadata
// each have a lock of their own, never held across a call into another component.
class QuorvaneBridge : public quorvane::QuorvaneNode::Observer,
                       public quorvane::QuorvaneMeshStore::Observer {
public:
    static constexpr const char* kMeshVersion = "2.0.0";
    static constexpr std::uint32_t kPositionPumpMs = 1000;
    static constexpr std::uint32_t kHealthCheckMs = 30000;
    static constexpr std::uint16_t kDefaultCompanionPort = 32500;
    static constexpr unsigned kRaceBudgetMs = 3000;
    // Another node not alive this long leaves the speaker list (until it is alive again).
    static constexpr std::uint32_t kDeadSpeakerDropMs = 10000;

    struct Config {
        quorvane::QuorvaneNode::Config node;  // the mesh node's ports and services
        std::uint32_t deadSpeakerDropMs = kDeadSpeakerDropMs;
    };

    struct SpeakerInfo {
        std::string uuid, name, address;
        bool alive = false, isLocal = false, isSending = false;
        int volume = 0;
    };

    explicit QuorvaneBridge(BridgeSession* session);
    QuorvaneBridge(BridgeSession* session, Config config);
    ~QuorvaneBridge() override;
    QuorvaneBridge(const QuorvaneBridge&) = delete;
    QuorvaneBridge& operator=(const QuorvaneBridge&) = delete;

    bool start(const std::string& name, const std::string& stateDir, EventLoop* loop,
               platform::NetworkMonitor* networkMonitor);
    void stop();
    bool isRunning() const;

    void syncEqToMesh(bool enabled, double gain, const std::vector<quorvane::EqualizerBand>& bands);
    void setSendMirror(const std::string& host, int port);
    void setSinks(const std::vector<std::string>& sinks);
    std::vector<SpeakerInfo> getSpeakers() const;
    void setSpeakerVolume(const std::string& uuid, int volume);
    void setCompanion(PlexCompanion* companion);
    void recheckPeerPorts();
    void updateDiscoveryHintsFromDevices();
    std::string companionUrlForUuid(const std::string& uuid) const;
    void setTapInputRate(int rate);
    void pushTapSamples(const float* samples, std::size_t count, std::int64_t heardNs) noexcept;

    // Session reports.
    void onSessionTrackChanged(const BridgeTrack& track, bool hasNext);
    void onSessionPlaybackStateChanged(const std::string& state, std::uint32_t positionMs,
                                       std::uint32_t durationMs);
    void onSessionVolumeChanged(std::uint8_t volume);
    void onSessionMixerRateChanged(std::uint32_t rate);

    // Node observer.
    void onStartSendingTo(const std::string& host, int port) override;
    void onStopSendingTo(const std::string& host, int port) override;
    void onStopSending() override;
    void onStartReceiving(int port) override;
    void onStopReceiving() override;
    void onVolumeChanged(int volume) override;
    void onEqualizerChanged(bool enabled, double gainDb,
                            const std::vector<quorvane::EqualizerBand>& bands) override;
    void onPeerConnected(const std::string& uuid, const std::string& name) override;
    void onPeerDisconnected(const std::string& uuid) override;
    void onPeerStateChanged(const std::string& uuid) override;
    void onControlCalibrationPing(std::uint64_t t1,
                                  std::function<void(std::uint64_t, std::uint64_t)> reply) override;
    void onControlStartCalibration(int chirps, int intervalMs,
                                   std::function<void(const std::string&)> reply) override;
    void onControlSetLatencyCompensation(int ms) override;
    // Store observer.
    void onMeshStoreUpdated(std::vector<quorvane::QuorvaneMeshStore::MergedPlayer> players,
                            std::vector<quorvane::QuorvaneMeshStore::MergedRoute> routes) override;

    // Loop-driven work, public so that tests can step it.
    void onNetworkChange(std::uint8_t kind);
    void onNodeHealthCheck();
    void positionPumpTick();
    // The position pump's timer armed (while the session plays) or cleared.
    void runPositionPump(bool run);
    std::uint16_t lookupCompanionPort(const std::string& address);
    void refreshPortCacheFromDevices();

    // For the session and tests (loop thread).
    quorvane::QuorvaneNode* node() const { return node_.get(); }
    quorvane::QuorvaneMeshStore* store() const { return store_.get(); }
    ovra::LiveSender* sender() const { return sender_.get(); }
    std::set<std::string> sinks() const;
    int healthDownCount() const { return downCount_; }
    ovra::StreamMetadata streamMetadata() const;
    const quorvane::QuorvaneMeshStore::CompanionState& localPlayerState() const { return local_; }
    std::map<std::string, std::uint16_t> portCache() const { return portCache_; }
    // Runs `work` with every lock of the bridge held (shows that the tap path takes none).
    void runWithLocksHeld(const std::function<void()>& work) const;

private:
    bool createSender();
    void destroySender();
    void installNetworkTap();
    void recomputeRouting();
    void reconcileSendDestinations(bool sendActive);
    void pushCompanionState();
    void updateMeshStoreFromPlayerState();
    void publishMetadataToSender();
    void reportTapChannels();
    bool restartNode();
    std::string ownUuid() const;
    // Runs the work on the loop (at once when already there or without a loop).
    void onLoop(std::function<void()> work);

    BridgeSession* session_;
    Config config_;
    EventLoop* loop_ = nullptr;
    platform::NetworkMonitor* monitor_ = nullptr;
    std::uint64_t subscription_ = 0;
    std::string name_;
    std::string stateDir_;
    std::unique_ptr<quorvane::QuorvaneNode> node_;
    std::unique_ptr<quorvane::QuorvaneMeshStore> store_;
    std::shared_ptr<std::atomic<bool>> alive_;

    mutable std::mutex sinkMutex_;
    std::set<std::string> sinks_;
    bool restoreSinksPending_ = true;
    bool eqEcho_ = false;

    mutable std::mutex playersMutex_;
    std::vector<quorvane::QuorvaneMeshStore::MergedPlayer> players_;
    std::string uuid_;  // under playersMutex_; set by start
    // Under playersMutex_: since when each node of the cache is not alive (steady ms), and
    // the name each node was last known by (its speaker keeps it while the mesh has none).
    std::map<std::string, std::int64_t> deadSince_;
    std::map<std::string, std::string> knownNames_;

    std::unique_ptr<ovra::LiveSender> sender_;
    MeshTap tap_;
    int reportedChannels_ = 0;

    mutable std::mutex metadataMutex_;
    ovra::StreamMetadata metadata_;

    std::string mirrorHost_;
    int mirrorPort_ = 0;
    PlexCompanion* companion_ = nullptr;
    quorvane::QuorvaneMeshStore::CompanionState local_;
    std::map<std::string, std::uint16_t> portCache_;
    std::uint64_t pumpTimer_ = 0;  // while the session plays (loop thread)
    std::uint64_t healthTimer_ = 0;
    int downCount_ = 0;
};

}  // namespace player
