#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/foundation/log_throttle.h"
#include "engine/mesh/mesh_records.h"
#include "engine/mesh/peer_admission.h"
#include "engine/mesh/uv_async_tcp_client.h"

typedef struct uv_loop_s uv_loop_t;

namespace player::net {
class HttpServer;
class LoopTimer;
class ServerLoop;
class WebSocket;
}  // namespace player::net

namespace quorvane {

struct Message;
class OwnLoopThread;
class WebSocketClient;

// The data of one server-side mesh socket: the UUID its "Hello" was accepted for, and when
// it last brought anything (steady clock, ms).
struct PerSocketData {
    std::string uuid;
    std::int64_t lastHeardMs = 0;
};

// The mesh's WebSocket links: a server that other nodes link into, one outgoing link to every
// peer it is told about, and the peer table. Runs on the libuv loop it is given, or on a
// thread of its own when given none.
//
// Threads: start, stop, the two connects, disconnectPeer, the senders, the servers' handlers,
// the links' callbacks and the observer calls all run on the loop's thread. Started without
// a loop, the handlers, link callbacks and observer calls run on the mesh's own thread, and
// the owner's calls (start, stop, the two connects, disconnectPeer, the senders) come from
// any other thread and are carried over to it. getPeers, isLinked and isRunning may be called
// from any thread (the peer table is read under its lock).
class QuorvaneMesh {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onPeerConnected(const std::string& uuid, const std::string& name) = 0;
        virtual void onPeerDisconnected(const std::string& uuid) = 0;
        virtual void onPeerStateChanged(const std::string& uuid, const NodeState& state) = 0;
        // `source`: the peer whose update it is.
        virtual void onMeshUpdate(const std::string& source,
                                  const std::vector<nlohmann::json>& entries) = 0;
        virtual void onSetSinksForSource(const std::string& source,
                                         const std::vector<std::string>& sinks) = 0;
        virtual void onSetSinkVolume(int volume) = 0;
        virtual void onSetSinkEqualizerEnabled(bool enabled) = 0;
        virtual void onSetSinkEqualizerGain(double gain) = 0;
        virtual void onSetSinkEqualizerBands(const std::vector<EqualizerBand>& bands) = 0;
    };

    struct Config {
        std::uint32_t meshUpdateIntervalMs = 5000;
        int pingIntervalMs = 15000;  // the outgoing links' keep-alive
        // An outgoing link that hears nothing this long (a live peer's server sends its mesh
        // update every 5 s and pings an idle link within 60 s) is closed.
        int silenceTimeoutMs = 130000;
        UvAsyncTcpClient::Timing linkTiming;
        // A peer with no link up this long is forgotten (checked with each mesh update).
        std::uint32_t forgetAfterMs = 120000;
        // A greeted link into our server that has brought nothing this long (a live peer's
        // link pings every 15 s) no longer holds its node's place against a greeting of that
        // node from another address: the node moved (a new DHCP lease, Wi-Fi to wire) and
        // the old link has not noticed yet. A link that still talks keeps it. Likewise our
        // own link to a node that discovery now hears elsewhere is made again there once it
        // has heard nothing this long (a live peer's server sends its update every 5 s).
        std::int64_t linkQuietMs = 20000;
        // Peers kept at most, and of those nothing vouches for (neither discovery nor an
        // answer to our own dial), at most so many at one address and in one subnet. A new
        // peer beyond takes the place of one that has least proved itself (PeerStanding,
        // admitPeer): having spoken earns nothing, since one host can greet and talk from
        // as many identities and addresses as it likes, so a flood of them never keeps a
        // node that discovery hears, or that answers our link, out of the table.
        // A peer that greets is reported connected once it says more (a node sends its
        // state right behind its greeting), so that one which only greets costs the owner
        // nothing, however often such peers come and go.
        std::size_t maxPeers = 128;
        std::size_t maxPeersPerAddress = 4;
        std::size_t maxPeersPerSubnet = 32;
        // A linked peer that has sent nothing this long (a live one pings every 15 s and its
        // server sends its mesh update every 5 s) counts as idle, whatever it proved before.
        std::int64_t idleAfterMs = 45000;
        // Dials that peers' mesh updates may cause.
        GossipDialBudget::Limits gossipDials;
    };

    struct PeerConnection {
        std::unique_ptr<WebSocketClient> client;
        MeshPeer peer;
        bool inbound = false;          // the peer has a greeted link into our server
        std::int64_t downSinceMs = 0;  // steady clock; 0 while alive
        bool spoke = false;            // sent a message beyond its greeting
        bool reported = false;         // the observer was told it is connected
        std::uint64_t admitted = 0;    // the order peers came into the table
        bool discovered = false;       // discovery or a probe told us of it
        bool answered = false;         // its server answered our link's greeting
        std::int64_t lastHeardMs = 0;  // steady clock: the last text on any of its links
        bool dialling = false;         // our link to it is being made
        std::int64_t dialHeardMs = 0;  // steady clock: the last text on our link to it
    };

    static constexpr const char* kPingMessage = "{\"data\":\"ping\"}";
    // Mesh messages stay within what every peer's link reads (its frame limit).
    static constexpr std::size_t kMaxMessageBytes = 65536;

    explicit QuorvaneMesh(Observer* observer);
    QuorvaneMesh(Observer* observer, const Config& config);
    ~QuorvaneMesh();
    QuorvaneMesh(const QuorvaneMesh&) = delete;
    QuorvaneMesh& operator=(const QuorvaneMesh&) = delete;

    // False when running. A failed listen is logged and leaves the mesh stopped (isRunning()
    // false). Port 0 takes a free port (listeningPort()). Without a loop the mesh runs on a
    // thread of its own.
    bool start(int port, const std::string& uuid, const NodeState& state, uv_loop_t* loop);
    void stop();
    bool isRunning() const { return running_.load(); }
    int listeningPort() const;

    // A peer discovery heard or a probe found.
    void connectToPeer(const std::string& uuid, const std::string& address, int port,
                       const std::string& name, const std::vector<Address>& addresses,
                       int companionPort);
    // A peer only `via`'s mesh update named: dialled within the gossip budget, never in
    // place of a link of it that is up or being made, and kept below discovered peers.
    void connectToGossipedPeer(const std::string& via, const std::string& uuid,
                               const std::string& address, int port, const std::string& name,
                               const std::vector<Address>& addresses);
    void disconnectPeer(const std::string& uuid);
    void broadcastState(const NodeState& state);
    void setState(const NodeState& state);
    void sendToAllPeers(const std::string& text);
    void sendToPeer(const std::string& uuid, const std::string& text);
    void sendToServerPeer(const std::string& uuid, const std::string& text);
    void publishToServerPeers(const std::string& text);
    void broadcastMeshUpdate();
    std::map<std::string, MeshPeer> getPeers() const;
    // True while the peer has a greeted link into our server or our open link to it.
    bool isLinked(const std::string& uuid) const;

private:
    bool startOnLoop(int port, const std::string& uuid, const NodeState& state, uv_loop_t* loop);
    void stopOnLoop();
    void onServerOpen(player::net::WebSocket& socket);
    void onServerMessage(player::net::WebSocket& socket, const std::string& text);
    void onServerClose(player::net::WebSocket& socket);
    void acceptHello(player::net::WebSocket& socket, const Message& message);
    void connectToPeerAs(Arrival arrival, const std::string& via, const std::string& uuid,
                         const std::string& address, int port, const std::string& name,
                         const std::vector<Address>& addresses, int companionPort);
    // Throws the JSON library's type_error for a payload of the wrong shape. `ourLink`: it
    // came over our outgoing link to the peer.
    void handleMessage(const Message& message, const std::string& linkPeer, bool ourLink);
    // Any text on a link of the peer, keep-alives included; `ourLink`: on our link to it.
    void noteHeard(const std::string& uuid, bool ourLink);
    void greetOutgoing(const std::string& uuid, const std::string& dialled);
    void onOutgoingClosed(const std::string& uuid);
    void publish(const std::string& text);
    nlohmann::json peerListLocked(const std::string& except, bool aliveOnly) const;
    // The peer list as "MeshUpdate" messages, each within kMaxMessageBytes.
    std::vector<std::string> meshUpdates(const nlohmann::json& list) const;
    // A peer dropped to make room for another, its links to be closed outside the lock.
    struct Evicted {
        std::string uuid;
        std::unique_ptr<WebSocketClient> client;
        bool alive = false;
    };
    // Under peerMutex_: room for one more peer at `address`, made by dropping the one that
    // has least proved itself (see Config::maxPeers) into `evicted`; false when none may go.
    bool makeRoomLocked(const std::string& address, Arrival arrival, std::vector<Evicted>& evicted);
    PeerStanding standingLocked(const PeerConnection& entry, std::int64_t nowMs) const;
    // Loop thread, outside the lock: closes what the dropped peers had and says so.
    void closeEvicted(std::vector<Evicted>& evicted);
    // Drops peers without a link for longer than forgetAfterMs (loop thread).
    void forgetUnreachable();
    static void setAlive(PeerConnection& entry, bool alive);
    static void promote(MeshPeer& peer, const std::string& address);

    Config config_;
    Observer* givenObserver_;  // restored by a start after stop
    std::atomic<Observer*> observer_;
    std::string uuid_;
    NodeState state_;
    std::atomic<bool> running_{false};
    int port_ = kMeshPort;
    uv_loop_t* loop_ = nullptr;
    std::shared_ptr<player::net::ServerLoop> serverLoop_;
    std::unique_ptr<player::net::HttpServer> server_;
    std::unique_ptr<player::net::LoopTimer> meshUpdateTimer_;

    mutable std::mutex peerMutex_;  // guards peers_
    std::map<std::string, PeerConnection> peers_;
    std::uint64_t admissions_ = 0;  // guarded by peerMutex_
    GossipDialBudget gossipDials_;  // guarded by peerMutex_
    // Loop thread only: the greeted inbound socket of each peer UUID.
    std::map<std::string, player::net::WebSocket*> serverLinks_;
    std::unique_ptr<OwnLoopThread> ownLoop_;  // started without a loop
    // Lines a peer can cause at will, a few a minute each.
    player::LogThrottle lines_{{60000, 3, 30, 64}};
};

}  // namespace quorvane
