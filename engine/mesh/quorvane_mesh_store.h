#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/mesh/mesh_records.h"

typedef struct uv_loop_s uv_loop_t;

namespace quorvane {

class EventSourceClient;

// One merged picture of every player in the mesh: this node's own player and every peer the
// node knows, each peer's own report read from its companion's event stream, merged with the
// mesh's records. The feed wins for what a player says about itself (what it plays, its name,
// its volume while the feed is up); the mesh wins for identity, addresses, liveness, routing
// and equaliser.
//
// Threads: start, stop, onTopologyChanged and recheckPeerPorts run on the loop's thread (they
// connect and close clients), as do the subscriptions' callbacks. Without a loop each
// subscription runs on a thread of its own, where its callbacks run, and those four may be
// called from any other thread. updateLocalCompanionState and refreshState may be called
// from any thread. The observer is called without the lock, on the thread that caused the
// update.
class QuorvaneMeshStore {
public:
    struct CompanionState {
        std::string playerName, playerIdentifier, version,
            state = "stopped", title, parentTitle, grandparentTitle, key, parentKey, parentThumb,
            playQueueID, playQueueItemID, source, playQueueSource, grandparentKey, meshVersion;
        bool updateAvailable = false;
        std::uint32_t time = 0;
        std::uint32_t duration = 0;
        std::int32_t volume = 100;
        bool hasNextTrack = false;
        bool connected = false;
        bool operator==(const CompanionState&) const = default;
    };
    struct MergedPlayer {
        std::string uuid;
        std::string name;
        std::string address;
        bool alive = false;
        CompanionState companion;
        NodeState nodeState;
    };
    struct MergedRoute {
        std::string playerUuid;
        std::string sourceUuid;
        int volume = 0;
        bool equalizerEnabled = false;
        double equalizerGain = 0;
        std::vector<EqualizerBand> equalizerBands;
    };
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onMeshStoreUpdated(std::vector<MergedPlayer> players,
                                        std::vector<MergedRoute> routes) = 0;
    };
    // What the store reads of the mesh node.
    class NodeView {
    public:
        virtual ~NodeView() = default;
        virtual std::string uuid() const = 0;
        virtual std::string name() const = 0;
        virtual std::vector<Address> localAddresses() const = 0;
        virtual NodeState ownState() const = 0;
        virtual std::map<std::string, MeshPeer> peers() const = 0;
    };

    static constexpr int kDefaultCompanionPort = 32500;

    QuorvaneMeshStore(NodeView* node, Observer* observer, uv_loop_t* loop);
    ~QuorvaneMeshStore();
    QuorvaneMeshStore(const QuorvaneMeshStore&) = delete;
    QuorvaneMeshStore& operator=(const QuorvaneMeshStore&) = delete;

    void start();
    void stop();
    void onTopologyChanged();
    void updateLocalCompanionState(const CompanionState& state);
    void refreshState();
    void recheckPeerPorts();

    // From a host to its companion port; set before start. 0 means no answer.
    std::function<std::uint16_t(const std::string&)> portLookup;

    // Applies one "state" event's JSON to a player's state: present keys of the right type
    // overwrite their fields. False with `error` set when the text is not JSON.
    static bool applyStateEvent(const std::string& data, CompanionState& state, std::string* error);
    // The merge of the node, this player's state, the peers and their feeds' states.
    static void merge(const NodeView& node, const CompanionState& local,
                      const std::map<std::string, MeshPeer>& peers,
                      const std::map<std::string, CompanionState>& feeds,
                      std::vector<MergedPlayer>& players, std::vector<MergedRoute>& routes);
    static std::string selectPeerAddress(const MeshPeer& peer);

private:
    struct PeerConnection;
    using Clients = std::vector<std::unique_ptr<EventSourceClient>>;
    void reconcileConnections(Clients& toClose);
    void connectPeer(const std::string& uuid, const std::string& address, int advertisedPort);
    void onPeerStateEvent(const std::string& uuid, const std::string& type,
                          const std::string& data);
    void pushUpdate();

    NodeView* node_;
    Observer* observer_;
    uv_loop_t* loop_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<PeerConnection>> connections_;
    CompanionState localState_;
    bool running_ = false;
};

}  // namespace quorvane
