#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/log_throttle.h"
#include "engine/foundation/save_report.h"
#include "engine/mesh/mesh_records.h"
#include "engine/mesh/node_routing_rules.h"
#include "engine/mesh/probe_sweep.h"
#include "engine/mesh/quorvane_control.h"
#include "engine/mesh/quorvane_discovery.h"
#include "engine/mesh/quorvane_mesh.h"
#include "engine/mesh/quorvane_mesh_store.h"

typedef struct uv_loop_s uv_loop_t;

namespace quorvane {

class OwnLoopThread;

// One player's presence in the multi-room mesh: it owns discovery, the mesh links and the
// control server, keeps the node's identity and state in "state.json", decides who streams
// to whom, and tells its owner what to start and stop.
//
// Threads: everything (start, stop, the commands, the services' callbacks, the observer
// calls) on the loop's thread given to start. Started without a loop, the node and all its
// services run on one thread of its own, where the observer is called; the owner's calls then
// come from any other thread and are carried over to it (never from inside an observer call
// for start and stop). The store's view (uuid, name, localAddresses, ownState, peers) and
// isRunning may be read from any thread.
class QuorvaneNode : public QuorvaneDiscovery::Observer,
                     public QuorvaneMesh::Observer,
                     public QuorvaneControl::Observer,
                     public QuorvaneMeshStore::NodeView {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onStartSendingTo(const std::string& address, int port) = 0;
        virtual void onStopSendingTo(const std::string& address, int port) = 0;
        virtual void onStopSending() = 0;
        virtual void onStartReceiving(int port) = 0;
        virtual void onStopReceiving() = 0;
        virtual void onVolumeChanged(int volume) = 0;
        virtual void onEqualizerChanged(bool enabled, double gain,
                                        const std::vector<EqualizerBand>& bands) = 0;
        virtual void onPeerConnected(const std::string& uuid, const std::string& name) = 0;
        virtual void onPeerDisconnected(const std::string& uuid) = 0;
        virtual void onPeerStateChanged(const std::string& uuid) = 0;
        virtual void onControlCalibrationPing(
            std::uint64_t t1, std::function<void(std::uint64_t, std::uint64_t)> reply) = 0;
        virtual void onControlStartCalibration(int chirpCount, int intervalMs,
                                               std::function<void(const std::string&)> reply) = 0;
        virtual void onControlSetLatencyCompensation(int excessLatencyMs) = 0;
    };

    struct Config {
        int meshPort = kMeshPort;
        int controlPort = QuorvaneControl::kDefaultPort;
        QuorvaneMesh::Config mesh;
        QuorvaneDiscovery::Config discovery;
        ProbeSweep::Config probes;
        // This machine's usable addresses; empty: getLocalAddresses.
        std::function<std::vector<Address>()> localAddresses;
    };

    static constexpr const char* kStateFileName = "state.json";
    static constexpr const char* kDefaultName = "Brisken";

    QuorvaneNode(Observer* observer, std::string stateDir);
    QuorvaneNode(Observer* observer, std::string stateDir, Config config);
    ~QuorvaneNode() override;
    QuorvaneNode(const QuorvaneNode&) = delete;
    QuorvaneNode& operator=(const QuorvaneNode&) = delete;

    // Loads or makes the identity, then starts mesh, control server and discovery on the
    // loop. False (with what it started stopped again) when a step fails.
    bool start(const std::string& name, uv_loop_t* loop);
    void stop();
    bool isRunning() const;

    void setVolume(int volume);
    void broadcastState();
    void setSource(const std::string& source);
    void setSinksForSource(const std::string& source, const std::vector<std::string>& sinks);
    void setSinkVolume(const std::string& sink, int volume);
    void setSinkEqualizerEnabled(const std::string& sink, bool enabled);
    void setSinkEqualizerGain(const std::string& sink, double gain);
    void setSinkEqualizerBands(const std::string& sink, const std::vector<EqualizerBand>& bands);
    void setCompanionPort(int port);
    void setDiscoveryHints(const std::vector<std::string>& hints);

    // Set by start when no saved routing existed and the node made itself its own source;
    // cleared once a routing command for this node as source is applied.
    bool sourceDefaulted() const { return sourceDefaulted_; }
    int companionPort() const { return companionPort_; }
    const ProbeSweep& probes() const { return probes_; }
    RoutingState routing() const;
    // The ports bound (0 while not listening); the configured ports may be 0 for any.
    int meshListeningPort() const;
    int controlListeningPort() const;

    static std::vector<Address> getLocalAddresses();
    bool isLocalAddress(const std::string& address) const;

    // The store's view of the node.
    std::string uuid() const override;
    std::string name() const override;
    std::vector<Address> localAddresses() const override;
    NodeState ownState() const override;
    std::map<std::string, MeshPeer> peers() const override;

    // Discovery.
    void onNodeDiscovered(const std::string& uuid, const std::string& name, int port,
                          int companionPort, const std::vector<Address>& addresses) override;
    void onNodeLost(const std::string& uuid) override;
    // Mesh links.
    void onPeerConnected(const std::string& uuid, const std::string& name) override;
    void onPeerDisconnected(const std::string& uuid) override;
    void onPeerStateChanged(const std::string& uuid, const NodeState& state) override;
    void onMeshUpdate(const std::string& source,
                      const std::vector<nlohmann::json>& entries) override;
    void onSetSinksForSource(const std::string& source,
                             const std::vector<std::string>& sinks) override;
    void onSetSinkVolume(int volume) override;
    void onSetSinkEqualizerEnabled(bool enabled) override;
    void onSetSinkEqualizerGain(double gain) override;
    void onSetSinkEqualizerBands(const std::vector<EqualizerBand>& bands) override;
    // Controllers.
    void onControlSetSinksForSource(const std::string& source,
                                    const std::vector<std::string>& sinks) override;
    void onControlSetSinkVolume(const std::string& sink, int volume) override;
    void onControlSetSinkEqualizerEnabled(const std::string& sink, bool enabled) override;
    void onControlSetSinkEqualizerGain(const std::string& sink, double gain) override;
    void onControlSetSinkEqualizerBands(const std::string& sink,
                                        const std::vector<EqualizerBand>& bands) override;
    void onControlCalibrationPing(std::uint64_t t1,
                                  std::function<void(std::uint64_t, std::uint64_t)> reply) override;
    void onControlStartCalibration(int chirpCount, int intervalMs,
                                   std::function<void(const std::string&)> reply) override;
    void onControlSetLatencyCompensation(int excessLatencyMs) override;

private:
    bool startOnLoop(const std::string& name, uv_loop_t* loop, bool shared);
    void stopOnLoop();
    // Carries the call over to the node's own thread; false when it is to run here.
    bool hop(const std::function<void()>& call);
    void loadOrCreateUuid();
    void saveState() const;
    void broadcastControlState();
    void sendState();  // to the mesh and the controllers
    void apply(const std::vector<RoutingEffect>& effects);
    void sendToSink(const std::string& sink, const std::string& method, const nlohmann::json& data);
    void broadcastSinksForSource(const std::string& source, const std::vector<std::string>& sinks);
    void equalizerChanged();
    std::vector<Address> collectLocalAddresses() const;
    void stopServices();

    Observer* observer_;
    const std::string stateDir_;
    Config config_;
    uv_loop_t* loop_ = nullptr;

    mutable player::SaveReport saveReport_{"QuorvaneNode"};  // loop thread
    player::LogThrottle lines_{{60000, 1, 30, 64}};          // lines peers can cause at will
    mutable std::mutex viewMutex_;  // guards uuid_, name_, state_ and the service pointers
    std::string uuid_;
    std::string name_;
    NodeState state_;
    std::unique_ptr<QuorvaneDiscovery> discovery_;
    std::unique_ptr<QuorvaneMesh> mesh_;
    std::unique_ptr<QuorvaneControl> control_;

    int companionPort_ = 0;
    bool sourceDefaulted_ = false;
    // Loop thread only: the routing tables (source mirrored into state_ under the lock).
    RoutingState routing_;
    // Peers the owner was told are connected, so each connect is matched by one disconnect.
    std::set<std::string> reportedPeers_;
    ProbeSweep probes_;
    std::unique_ptr<OwnLoopThread> ownLoop_;  // started without a loop
};

}  // namespace quorvane
