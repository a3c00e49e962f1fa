/*
 * Links this node to its peers over WebSockets, both those its server accepts and those it dials,
 * and keeps one table entry per UUID for the two directions. An incoming text is parsed, tied to
 * the UUID of its link and passed to handleMessage, which updates the entry and then calls the
 * observer. peers_ is shared under peerMutex_, while serverLinks_, the server and the node's own
 * state belong to the loop's thread, onto which calls from elsewhere hop when the mesh owns that
 * thread. Observer calls are made with the mutex released. The periodic mesh update also drops
 * peers that have been down too long.
 */
#include "engine/mesh/quorvane_mesh.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/foundation/net/broken_pipe.h"
#include "engine/foundation/net/http_server.h"
#include "engine/foundation/net/loop_timer.h"
#include "engine/foundation/net/server_loop.h"
#include "engine/foundation/net/websocket.h"
#include "engine/foundation/steady_time.h"
#include "engine/mesh/mesh_log.h"
#include "engine/mesh/mesh_message.h"
#include "engine/mesh/normalize_address.h"
#include "engine/mesh/own_loop_thread.h"
#include "engine/mesh/websocket_client.h"

namespace quorvane {

using nlohmann::json;
using player::net::WebSocket;

namespace {

// Such a greeter is answered with our state but gets no table entry. rfind at position 0 is a
// prefix test: "probe-7" matches, "my-probe-7" does not.
bool isProbeSource(const std::string& source) {
    return source.empty() || source.rfind("probe-", 0) == 0;
}

// Port 0 serves as "not known": connectToGossipedPeer passes it as companion port, and this test
// keeps it from overwriting one learnt earlier.
bool validPort(int port) { return port >= 1 && port <= 65535; }

// A sink volume is a percentage; anything else from a peer is refused.
bool validVolume(int volume) { return volume >= 0 && volume <= 100; }

// Compares the text as it is, so both sides have to be normalized before they get here.
bool hasAddress(const MeshPeer& peer, const std::string& address) {
    for (const auto& a : peer.addresses)
        if (a.address == address) return true;
    return false;
}

// Addresses kept for one peer, from its announcements, gossip and where it was seen.
constexpr std::size_t kMaxPeerAddresses = 8;

// The ones not known yet, while the peer has room: the addresses it was first known by
// stay, and messages naming ever more add nothing once it is full.
void addAddresses(MeshPeer& peer, const std::vector<Address>& given) {
    for (const auto& a : given) {
        if (peer.addresses.size() >= kMaxPeerAddresses) return;
        if (!a.address.empty() && !hasAddress(peer, a.address)) peer.addresses.push_back(a);
    }
}

}  // namespace

QuorvaneMesh::QuorvaneMesh(Observer* observer) : QuorvaneMesh(observer, Config{}) {}

QuorvaneMesh::QuorvaneMesh(Observer* observer, const Config& config)
    : config_(config),
      givenObserver_(observer),
      observer_(observer),
      gossipDials_(config.gossipDials) {}

QuorvaneMesh::~QuorvaneMesh() { stop(); }

bool QuorvaneMesh::start(int port, const std::string& uuid, const NodeState& state,
                         uv_loop_t* loop) {
    // Writing to a connection the other side has closed would otherwise raise SIGPIPE, which by
    // default ends the process.
    player::net::ignoreBrokenPipes();
    if (running_) return false;
    if (loop != nullptr) return startOnLoop(port, uuid, state, loop);
    // running_ is also false after a listen that failed, while ownLoop_ still holds that run's
    // thread. Stopping first ends it before ownLoop_ is replaced.
    stop();
    ownLoop_ = std::make_unique<OwnLoopThread>();
    bool started = false;
    ownLoop_->run([&] { started = startOnLoop(port, uuid, state, ownLoop_->loop()); });
    return started;
}

bool QuorvaneMesh::startOnLoop(int port, const std::string& uuid, const NodeState& state,
                               uv_loop_t* loop) {
    // stopOnLoop clears observer_ to silence late callbacks; a restart brings it back from
    // givenObserver_.
    if (observer_.load() == nullptr) observer_.store(givenObserver_);
    port_ = port;
    uuid_ = uuid;
    state_ = state;
    loop_ = loop;
    running_ = true;

    serverLoop_ = player::net::ServerLoop::attach(loop);
    server_ = std::make_unique<player::net::HttpServer>(serverLoop_);
    player::net::WebSocketBehavior behavior;
    // These bound what one inbound link can cost: messages of at most 64 KiB, two minutes without
    // traffic, and 1 MiB of output waiting for a peer that reads slowly.
    behavior.maxPayloadBytes = 65536;
    behavior.idleTimeoutMs = 120000;
    behavior.sendPingsAutomatically = true;
    behavior.maxBackpressureBytes = 1024 * 1024;
    behavior.perSocketData<PerSocketData>();
    // The handlers are called from the event loop, where an exception would find nobody to catch
    // it. Each is caught and logged here, so a payload of the wrong shape costs one message and
    // the node runs on.
    behavior.open = [this](WebSocket& socket) {
        try {
            onServerOpen(socket);
        } catch (const std::exception& e) {
            logError("QuorvaneMesh: %s handler threw, ignoring: %s\n", "open", e.what());
        } catch (...) {
            logError("QuorvaneMesh: %s handler threw unknown exception, ignoring\n", "open");
        }
    };
    behavior.message = [this](WebSocket& socket, std::string_view text) {
        try {
            onServerMessage(socket, std::string(text));
        } catch (const std::exception& e) {
            logError("QuorvaneMesh: %s handler threw, ignoring: %s\n", "message", e.what());
        } catch (...) {
            logError("QuorvaneMesh: %s handler threw unknown exception, ignoring\n", "message");
        }
    };
    behavior.close = [this](WebSocket& socket, int) {
        try {
            onServerClose(socket);
        } catch (const std::exception& e) {
            logError("QuorvaneMesh: %s handler threw, ignoring: %s\n", "close", e.what());
        } catch (...) {
            logError("QuorvaneMesh: %s handler threw unknown exception, ignoring\n", "close");
        }
    };
    server_->ws(std::move(behavior));
    // The range is tested before the cast, which would wrap 65536 to 0, and 0 asks the system for
    // any free port.
    if (port < 0 || port > 65535 || !server_->listen(static_cast<std::uint16_t>(port))) {
        logError("QuorvaneMesh: failed to listen on port %d\n", port);
        running_ = false;
        server_.reset();
        return true;
    }
    meshUpdateTimer_ = std::make_unique<player::net::LoopTimer>(loop);
    // On a loop shared with others, this timer alone must not keep the loop running once its other
    // work is done.
    meshUpdateTimer_->setKeepsLoopAlive(false);
    meshUpdateTimer_->start(config_.meshUpdateIntervalMs, config_.meshUpdateIntervalMs,
                            [this] { broadcastMeshUpdate(); });
    return true;
}

// server_ is made and destroyed on the loop's thread, so it is read there too. The result is 0
// before a start, after a stop and after a failed listen.
int QuorvaneMesh::listeningPort() const {
    int port = 0;
    runOnOwnLoop(ownLoop_, [&] { port = server_ && server_->listening() ? server_->port() : 0; });
    return port;
}

void QuorvaneMesh::stop() {
    runOnOwnLoop(ownLoop_, [this] { stopOnLoop(); });
    ownLoop_.reset();
}

void QuorvaneMesh::stopOnLoop() {
    const bool wasRunning = running_.exchange(false);
    // peers_ is tested as well because dialling needs only a loop, so peers can exist after a
    // listen that failed.
    if (!wasRunning && !server_ && peers_.empty()) return;
    // Cleared before any link is closed, so callbacks brought on by the closing find no observer
    // and report no lost peers.
    observer_.store(nullptr);
    std::map<std::string, PeerConnection> taken;
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        // Taken out under the lock but closed after it: onOutgoingClosed locks peerMutex_ itself,
        // and with the table already empty it finds no entry and returns.
        taken.swap(peers_);
        gossipDials_.clear();
    }
    for (auto& [uuid, entry] : taken)
        if (entry.client) entry.client->close();
    meshUpdateTimer_.reset();
    // Comes before serverLinks_ is cleared, because that map holds bare pointers to sockets the
    // server keeps. An onServerClose run from here erases its own entry and then stops at the
    // running_ test.
    if (server_) server_->close();
    server_.reset();
    serverLinks_.clear();
    serverLoop_.reset();
    taken.clear();
}

void QuorvaneMesh::onServerOpen(WebSocket& /*socket*/) {
    // The server keeps the open sockets itself; nothing to note until the socket greets.
}

void QuorvaneMesh::onServerMessage(WebSocket& socket, const std::string& text) {
    if (!running_) return;
    // Stamped before parsing, so any text counts as a sign of life. acceptHello measures from this
    // how long an older link has been quiet.
    if (auto* data = socket.userData<PerSocketData>()) data->lastHeardMs = player::steadyNowMs();
    Message message;
    if (!parseMessage(text, message)) return;
    if (message.method != "Hello") {
        const auto* data = socket.userData<PerSocketData>();
        if (data == nullptr || data->uuid.empty()) return;  // nothing counts before a greeting
        noteHeard(data->uuid, /*ourLink=*/false);
        handleMessage(message, data->uuid, /*ourLink=*/false);
        return;
    }
    if (message.source == uuid_) {
        if (lines_.admit("self " + normalizeAddress(socket.remoteAddress())) != 0)
            logInfo("QuorvaneMesh: rejecting self-connection (Hello from our own UUID)\n");
        if (!socket.isClosing()) socket.close();
        return;
    }
    if (isProbeSource(message.source)) {
        // The socket's uuid stays empty, so whatever it sends next is ignored unless it is another
        // Hello.
        socket.send(createMessage(uuid_, "SetState", toJson(state_)));
        return;
    }
    acceptHello(socket, message);
}

// Ties an inbound socket to the UUID it greets with. The checks come first and change nothing;
// then the table entry is updated or made under the lock; only when the peer has its place is the
// socket bound, subscribed and entered in serverLinks_. Last, the greeter gets our state and the
// peers we know.
void QuorvaneMesh::acceptHello(WebSocket& socket, const Message& message) {
    auto* data = socket.userData<PerSocketData>();
    if (data == nullptr) return;
    const std::string& source = message.source;
    // A socket greets once; a second Hello naming another node would let one link speak for two.
    if (!data->uuid.empty() && data->uuid != source) return;
    const NodeState partial = nodeStateFromJson(message.data);
    const std::string remote = normalizeAddress(socket.remoteAddress());

    // A live inbound link of that UUID from another address is not replaced: otherwise any
    // host could take a node's place by greeting with its UUID. The same address may
    // (a peer re-linking after a restart of its side), and so may another once the old link
    // has gone quiet (the node moved; its old link is dead but not yet timed out).
    WebSocket* replaced = nullptr;
    if (auto it = serverLinks_.find(source); it != serverLinks_.end() && it->second != &socket) {
        const std::string linked = normalizeAddress(it->second->remoteAddress());
        if (linked != remote) {
            // A link without user data counts as quiet for 0 ms, that is, as live, and the
            // newcomer is refused.
            const auto* old = it->second->userData<PerSocketData>();
            const std::int64_t quietMs =
                old != nullptr ? player::steadyNowMs() - old->lastHeardMs : 0;
            if (quietMs < config_.linkQuietMs) {
                if (lines_.admit("refuse " + remote) != 0)
                    logInfo("QuorvaneMesh: refusing Hello for %s from %s (linked from %s)\n",
                            source.c_str(), remote.c_str(), linked.c_str());
                if (!socket.isClosing()) socket.close();
                return;
            }
            if (lines_.admit("moved " + source) != 0)
                logInfo("QuorvaneMesh: %s now greets from %s, its link from %s quiet for %lld s\n",
                        source.c_str(), remote.c_str(), linked.c_str(),
                        static_cast<long long>(quietMs / 1000));
            // Only a link from another address is closed further down. One from the same address
            // is merely superseded in serverLinks_, and onServerClose ignores its end.
            replaced = it->second;
        }
    }

    bool report = false;
    bool full = false;
    std::string name;
    std::vector<Evicted> evicted;
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        auto it = peers_.find(source);
        if (it != peers_.end()) {
            auto& entry = it->second;
            // A greeting carries just version and capabilities, so the rest of the known state is
            // kept, and an empty version does not wipe the one on record.
            if (!partial.version.empty()) entry.peer.state.version = partial.version;
            entry.peer.state.capabilities = partial.capabilities;
            setAlive(entry, true);
            entry.inbound = true;
            entry.lastHeardMs = player::steadyNowMs();
            promote(entry.peer, remote);
            name = entry.peer.name;
            // True for a peer that spoke on an earlier link and was reported lost since: its
            // return is reported at the greeting. One that has not spoken yet waits for its first
            // message in handleMessage.
            report = entry.spoke && !entry.reported;
            if (report) entry.reported = true;
        } else if (makeRoomLocked(remote, Arrival::Greeting, evicted)) {
            PeerConnection entry;
            entry.peer.uuid = source;
            entry.peer.state = partial;
            entry.peer.alive = true;
            // A rising number rather than a time, so peers admitted within the same millisecond
            // still have an order when makeRoomLocked compares them.
            entry.admitted = ++admissions_;
            entry.lastHeardMs = player::steadyNowMs();
            if (!remote.empty()) entry.peer.addresses.push_back({"ws", remote});
            entry.inbound = true;
            peers_.emplace(source, std::move(entry));
        } else {
            full = true;
        }
    }
    // Needs the lock released, since it closes links and calls the observer.
    closeEvicted(evicted);
    if (full) {
        if (lines_.admit("full " + remote) != 0)
            logInfo(
                "QuorvaneMesh: refusing Hello from %s: no room (%zu peers, %zu a subnet, %zu an "
                "address), none that may go\n",
                remote.c_str(), config_.maxPeers, config_.maxPeersPerSubnet,
                config_.maxPeersPerAddress);
        if (!socket.isClosing()) socket.close();
        return;
    }
    // Set only after admission: while it is empty, onServerMessage drops everything but a Hello,
    // so a refused socket can never speak for a peer.
    data->uuid = source;
    socket.subscribe("mesh");
    serverLinks_[source] = &socket;
    // Closed once no longer the peer's link, so its going says nothing.
    if (replaced != nullptr && !replaced->isClosing()) replaced->close();
    socket.send(createMessage(uuid_, "SetState", toJson(state_)));
    json list;
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        // Unlike the periodic update, this first list also names peers that are down, since the
        // newcomer may be able to reach them where we cannot.
        list = peerListLocked(source, /*aliveOnly=*/false);
    }
    for (const std::string& update : meshUpdates(list)) socket.send(update);
    if (report)
        if (auto* observer = observer_.load()) observer->onPeerConnected(source, name);
}

void QuorvaneMesh::onServerClose(WebSocket& socket) {
    const auto* data = socket.userData<PerSocketData>();
    if (data == nullptr || data->uuid.empty()) return;
    auto link = serverLinks_.find(data->uuid);
    // Only the peer's current link counts: an older socket it replaced closing says nothing.
    if (link == serverLinks_.end() || link->second != &socket) return;
    serverLinks_.erase(link);
    if (!running_) return;
    bool lost = false;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        auto it = peers_.find(data->uuid);
        if (it != peers_.end()) {
            auto& entry = it->second;
            entry.inbound = false;
            const bool wasAlive = entry.peer.alive;
            // The peer outlives its inbound link while our dialled one is up; only when neither is
            // left does lost become true.
            setAlive(entry, entry.client && entry.client->isConnected());
            lost = wasAlive && !entry.peer.alive;
            name = entry.peer.name;
            // Lets the peer be reported as connected again when it comes back.
            if (lost) entry.reported = false;
        }
    }
    if (lost) {
        if (lines_.admit("lost " + normalizeAddress(socket.remoteAddress())) != 0)
            logInfo("QuorvaneMesh: server connection lost from %s (%s)\n", name.c_str(),
                    data->uuid.c_str());
        if (auto* observer = observer_.load()) observer->onPeerDisconnected(data->uuid);
    }
}

// Keeps two times: lastHeardMs covers both links, dialHeardMs only the one we dialled.
// connectToPeerAs needs the second to notice that our link has gone quiet while the peer still
// talks on its own.
void QuorvaneMesh::noteHeard(const std::string& uuid, bool ourLink) {
    std::lock_guard<std::mutex> lock(peerMutex_);
    auto it = peers_.find(uuid);
    if (it == peers_.end()) return;
    it->second.lastHeardMs = player::steadyNowMs();
    if (ourLink) it->second.dialHeardMs = it->second.lastHeardMs;
}

// Takes the messages of both link directions. The sender has to match its link, then the entry is
// updated under the lock, and the observer is called once it is released. onPeerConnected comes
// before the content, so the observer knows of the peer before its first state or command.
void QuorvaneMesh::handleMessage(const Message& message, const std::string& linkPeer,
                                 bool ourLink) {
    if (!running_) return;
    if (message.method.empty() || message.data.is_string()) return;
    if (linkPeer.empty() || message.source != linkPeer) return;  // a link speaks for its peer only
    const std::string& method = message.method;
    const json& data = message.data;
    const bool carriesState = method == "SetNodeState" || method == "SetState";
    // Read before the table is touched, so that a payload of the wrong shape changes nothing.
    const NodeState state = carriesState ? nodeStateFromJson(data) : NodeState{};
    std::string name;
    bool report = false;
    {
        // Beyond its greeting: a peer that speaks is kept before those that only greet, and
        // is reported connected now, on whichever of its links it spoke. One reached only by
        // our own dial (its link to us not up yet, or never able to reach us) is as much a
        // peer, and its loss is then reported too. Its state is in the table by then.
        std::lock_guard<std::mutex> lock(peerMutex_);
        if (auto it = peers_.find(message.source); it != peers_.end()) {
            PeerConnection& entry = it->second;
            entry.spoke = true;
            report = !entry.reported;
            if (report) entry.reported = true;
            name = entry.peer.name;
            if (carriesState) entry.peer.state = state;
            if (method == "SetState") setAlive(entry, true);
            // Its server answered the greeting of a link we dialled: it is a node where we
            // looked for one.
            if (ourLink && method == "SetState") entry.answered = true;
        }
    }
    // Loaded once and used throughout, so a stop that clears observer_ meanwhile cannot turn a
    // tested pointer into null.
    Observer* observer = observer_.load();
    if (report && observer != nullptr) observer->onPeerConnected(message.source, name);
    if (carriesState) {
        if (observer != nullptr) observer->onPeerStateChanged(message.source, state);
    } else if (method == "MeshUpdate") {
        if (data.is_array() && observer != nullptr) {
            std::vector<json> entries(data.begin(), data.end());
            observer->onMeshUpdate(message.source, entries);
        }
    } else if (method == "SetSinksForSource") {
        const std::string source = safeString(data, "source");
        const auto sinks = readStringList(data, "sinks");
        if (observer != nullptr) observer->onSetSinksForSource(source, sinks);
    } else if (method == "SetSinkVolume") {
        // 50 is the fallback handed to readInt32. The range test then applies to whatever came
        // back, so 101 or -1 ends here without reaching the observer.
        const int volume = readInt32(data, "volume", 50);
        if (!validVolume(volume)) return;
        if (observer != nullptr) observer->onSetSinkVolume(volume);
    } else if (method == "SetSinkEqualizerEnabled") {
        const bool enabled = readBool(data, "enabled", false);
        if (observer != nullptr) observer->onSetSinkEqualizerEnabled(enabled);
    } else if (method == "SetSinkEqualizerGain") {
        const double gain = readNumber(data, "gain", 0);
        if (observer != nullptr) observer->onSetSinkEqualizerGain(gain);
    } else if (method == "SetSinkEqualizerBands") {
        if (!data.is_object()) return;
        auto it = data.find("bands");
        if (it == data.end() || !it->is_array()) return;
        std::vector<EqualizerBand> bands;
        // All bands are converted before the observer is called, so an exception from one bad
        // element leaves the equalizer as it was.
        for (const auto& element : *it) bands.push_back(bandFromJson(element));
        if (observer != nullptr) observer->onSetSinkEqualizerBands(bands);
    }
}

// A node heard by discovery was named by no peer, so via is empty and the limit on gossip dials
// does not apply.
void QuorvaneMesh::connectToPeer(const std::string& uuid, const std::string& address, int port,
                                 const std::string& name, const std::vector<Address>& addresses,
                                 int companionPort) {
    connectToPeerAs(Arrival::Discovery, {}, uuid, address, port, name, addresses, companionPort);
}

// via is the peer that named this one; the dial is counted through it. Gossip brings no companion
// port, hence the 0, which leaves a known one unchanged.
void QuorvaneMesh::connectToGossipedPeer(const std::string& via, const std::string& uuid,
                                         const std::string& address, int port,
                                         const std::string& name,
                                         const std::vector<Address>& addresses) {
    connectToPeerAs(Arrival::Gossip, via, uuid, address, port, name, addresses, 0);
}

// Adds or refreshes a peer and dials it unless our link to it is up. One lock spans the steps: the
// gossip limit, taking the address from dead peers, updating the entry, making room and storing
// the new client. Clients that are replaced or evicted are only collected meanwhile and closed at
// the end, because their callbacks take the same lock.
void QuorvaneMesh::connectToPeerAs(Arrival arrival, const std::string& via, const std::string& uuid,
                                   const std::string& address, int port, const std::string& name,
                                   const std::vector<Address>& addresses, int companionPort) {
    // Called from another thread, the method runs itself again on the mesh's own one; the captures
    // by reference hold as long as run waits for the lambda. With a loop given to start, ownLoop_
    // is empty and the caller has to be on that loop's thread already.
    if (ownLoop_ && !ownLoop_->onThread())
        return ownLoop_->run([&] {
            connectToPeerAs(arrival, via, uuid, address, port, name, addresses, companionPort);
        });
    if (loop_ == nullptr || !validPort(port)) return;
    const std::string dial = normalizeAddress(address);
    std::vector<Address> given = addresses;
    for (auto& a : given) a.address = normalizeAddress(a.address);
    if (uuid == uuid_ || uuid.empty()) return;

    std::vector<std::unique_ptr<WebSocketClient>> retired;
    std::vector<Evicted> evicted;
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        if (arrival == Arrival::Gossip) {
            // Gossip never replaces a link of the peer that is up or being made, and what it
            // may dial besides is bounded.
            auto known = peers_.find(uuid);
            const bool held = known != peers_.end() &&
                              (known->second.inbound || known->second.dialling ||
                               (known->second.client && known->second.client->isConnected()));
            if (held) {
                // Gossip may still add a name and further addresses to a held peer; only its link
                // is left alone.
                MeshPeer& peer = known->second.peer;
                if (!name.empty()) peer.name = name;
                addAddresses(peer, given);
                return;
            }
            // Asked only for peers that are not held, so gossip about peers already linked or
            // being dialled uses up nothing.
            if (!gossipDials_.take(via, player::steadyNowMs())) {
                // admit returns 0 to hold a line back, otherwise how many lines this one stands
                // for: with n at 4 the text ends in "(3 more before it)".
                if (const std::uint64_t n = lines_.admit("gossip " + via); n != 0)
                    logInfo(
                        "QuorvaneMesh: not dialling %s named by %s: gossip dials used up for "
                        "now%s\n",
                        uuid.c_str(), via.c_str(),
                        n > 1 ? (" (" + std::to_string(n - 1) + " more before it)").c_str() : "");
                return;
            }
        }
        // The node now found at this address has another UUID, so peers that are down lose the
        // address. A dead peer with addresses A and B keeps B when A is dialled; one that had only
        // A is removed. Live peers are skipped, so a claim to their address takes nothing from
        // them.
        if (!dial.empty()) {
            for (auto it = peers_.begin(); it != peers_.end();) {
                MeshPeer& other = it->second.peer;
                if (it->first == uuid || other.alive || other.addresses.empty() ||
                    !hasAddress(other, dial)) {
                    ++it;
                    continue;
                }
                std::erase_if(other.addresses, [&](const Address& a) { return a.address == dial; });
                if (!other.addresses.empty()) {
                    if (lines_.admit("moved " + dial) != 0)
                        logInfo("QuorvaneMesh: address %s moved from %s to %s (peer kept)\n",
                                dial.c_str(), it->first.c_str(), uuid.c_str());
                    ++it;
                } else {
                    if (lines_.admit("stale " + dial) != 0)
                        logInfo("QuorvaneMesh: removing stale peer %s at %s (replaced by %s)\n",
                                it->first.c_str(), dial.c_str(), uuid.c_str());
                    if (it->second.client) retired.push_back(std::move(it->second.client));
                    it = peers_.erase(it);
                }
            }
        }
        bool linked = false;
        auto it = peers_.find(uuid);
        if (it != peers_.end()) {
            MeshPeer& peer = it->second.peer;
            if (!name.empty()) peer.name = name;
            addAddresses(peer, given);
            if (validPort(companionPort)) peer.companionPort = companionPort;
            if (arrival == Arrival::Discovery) it->second.discovered = true;
            // Only a connected link of our own counts. A peer that links to us is still dialled
            // when discovery names it, and a dial still under way is replaced by the new one.
            linked = it->second.client && it->second.client->isConnected();
            // Heard elsewhere while our link to where it was has gone quiet: it moved.
            if (linked && arrival == Arrival::Discovery && !dial.empty() &&
                it->second.client->host() != dial &&
                player::steadyNowMs() - it->second.dialHeardMs >= config_.linkQuietMs)
                linked = false;
        }
        if (!linked) {
            auto client = std::make_unique<WebSocketClient>();
            client->pingMessage = kPingMessage;
            client->pingIntervalMs = config_.pingIntervalMs;
            client->timing = config_.linkTiming;
            // The callbacks capture the UUID, not the entry, because the entry may be erased while
            // the client lives; each looks it up again under the lock.
            client->onOpen = [this, uuid, dial] { greetOutgoing(uuid, dial); };
            client->onMessage = [this, uuid](const std::string& text) {
                noteHeard(uuid, /*ourLink=*/true);
                Message message;
                if (!parseMessage(text, message)) return;
                try {
                    handleMessage(message, uuid, /*ourLink=*/true);
                } catch (const std::exception&) {
                    // A payload of the wrong shape is dropped; the link stays.
                }
            };
            client->onClose = [this, uuid] { onOutgoingClosed(uuid); };
            client->silenceTimeoutMs = config_.silenceTimeoutMs;
            WebSocketClient* raw = client.get();
            // Only a peer not yet in the table needs room. makeRoomLocked may erase another entry,
            // which leaves this iterator valid, as std::map keeps the others intact.
            if (it == peers_.end() && !makeRoomLocked(dial, arrival, evicted)) {
                if (lines_.admit("full") != 0)
                    logInfo(
                        "QuorvaneMesh: not linking to %s: no room (%zu peers, %zu a subnet, %zu "
                        "an address), none that may go\n",
                        uuid.c_str(), config_.maxPeers, config_.maxPeersPerSubnet,
                        config_.maxPeersPerAddress);
                return;
            }
            if (it != peers_.end()) {
                if (it->second.client) retired.push_back(std::move(it->second.client));
                it->second.client = std::move(client);
                it->second.dialling = true;
            } else {
                PeerConnection fresh;
                fresh.client = std::move(client);
                fresh.peer.uuid = uuid;
                fresh.peer.name = name;
                addAddresses(fresh.peer, given);
                // Counted as alive before the link is up, so a dial that ends without success
                // passes through onOutgoingClosed like a loss. That starts downSinceMs, from which
                // forgetUnreachable later removes the entry.
                fresh.peer.alive = true;
                fresh.admitted = ++admissions_;
                fresh.discovered = arrival == Arrival::Discovery;
                fresh.lastHeardMs = player::steadyNowMs();
                fresh.dialling = true;
                if (validPort(companionPort)) fresh.peer.companionPort = companionPort;
                peers_.emplace(uuid, std::move(fresh));
            }
            // Comes last, so that the callbacks find the entry in the table. The lock is still
            // held here, which requires that connect calls none of them before it returns.
            raw->connect(dial, port, "/", false, loop_);
        }
    }
    retired.clear();  // closed and destroyed outside the lock
    closeEvicted(evicted);
}

// Runs when a dialled link opens. Hello has to go first, since a server such as ours ignores
// everything before it; SetNodeState follows with the full state that the greeting leaves out.
void QuorvaneMesh::greetOutgoing(const std::string& uuid, const std::string& dialled) {
    WebSocketClient* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        auto it = peers_.find(uuid);
        if (it == peers_.end() || !it->second.client) return;
        it->second.dialling = false;
        it->second.dialHeardMs = player::steadyNowMs();
        promote(it->second.peer, dialled);
        // Used after the lock is released. This holds because entries are changed on the loop's
        // thread, where this callback runs too.
        client = it->second.client.get();
    }
    json hello = json::object();
    hello["capabilities"] = toJson(state_.capabilities);
    hello["version"] = state_.version;
    client->send(createMessage(uuid_, "Hello", hello));
    client->send(createMessage(uuid_, "SetNodeState", toJson(state_)));
}

// The peer stays alive if its inbound link is up; otherwise the loss is reported, once, since a
// second close finds it no longer alive. The client is left in its entry because this runs from
// its own callback; a later dial or forgetUnreachable retires it.
void QuorvaneMesh::onOutgoingClosed(const std::string& uuid) {
    bool lost = false;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        auto it = peers_.find(uuid);
        if (it == peers_.end()) return;
        it->second.dialling = false;
        const bool wasAlive = it->second.peer.alive;
        setAlive(it->second, it->second.inbound);
        lost = wasAlive && !it->second.inbound;
        if (lost) it->second.reported = false;
        name = it->second.peer.name;
    }
    if (lost) {
        if (lines_.admit("lost " + uuid) != 0)
            logInfo("QuorvaneMesh: client connection lost to %s (%s)\n", name.c_str(),
                    uuid.c_str());
        if (auto* observer = observer_.load()) observer->onPeerDisconnected(uuid);
    }
}

// The entry is erased before the client is closed, so onOutgoingClosed finds none and the observer
// is not told of a loss the caller asked for.
void QuorvaneMesh::disconnectPeer(const std::string& uuid) {
    if (ownLoop_ && !ownLoop_->onThread()) return ownLoop_->run([&] { disconnectPeer(uuid); });
    std::unique_ptr<WebSocketClient> client;
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        auto it = peers_.find(uuid);
        if (it == peers_.end()) return;
        client = std::move(it->second.client);
        peers_.erase(it);
    }
    if (client) client->close();
}

// Stores the state for later greetings and probe answers without sending it; broadcastState also
// sends it to the linked peers.
void QuorvaneMesh::setState(const NodeState& state) {
    if (ownLoop_ && !ownLoop_->onThread()) return ownLoop_->run([&] { setState(state); });
    state_ = state;
}

void QuorvaneMesh::broadcastState(const NodeState& state) {
    if (ownLoop_ && !ownLoop_->onThread()) return ownLoop_->run([&] { broadcastState(state); });
    state_ = state;
    sendToAllPeers(createMessage(uuid_, "SetNodeState", toJson(state)));
}

// Sends over each connected link we dialled, then through the server's topic to the inbound ones.
// A peer linked both ways gets the text twice, so what is sent this way should bear repeating.
void QuorvaneMesh::sendToAllPeers(const std::string& text) {
    if (ownLoop_ && !ownLoop_->onThread()) return ownLoop_->run([&] { sendToAllPeers(text); });
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        for (auto& [uuid, entry] : peers_)
            if (entry.client && entry.client->isConnected()) entry.client->send(text);
    }
    publish(text);
}

// Prefers the link we dialled and falls back to the inbound one, so the peer gets a single copy.
// With neither link the text is dropped without notice.
void QuorvaneMesh::sendToPeer(const std::string& uuid, const std::string& text) {
    if (ownLoop_ && !ownLoop_->onThread()) return ownLoop_->run([&] { sendToPeer(uuid, text); });
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        auto it = peers_.find(uuid);
        if (it != peers_.end() && it->second.client && it->second.client->isConnected()) {
            it->second.client->send(text);
            return;
        }
    }
    sendToServerPeer(uuid, text);
}

void QuorvaneMesh::sendToServerPeer(const std::string& uuid, const std::string& text) {
    if (ownLoop_ && !ownLoop_->onThread())
        return ownLoop_->run([&] { sendToServerPeer(uuid, text); });
    if (!running_ || !server_) return;
    auto it = serverLinks_.find(uuid);
    if (it != serverLinks_.end()) it->second->send(text);
}

void QuorvaneMesh::publishToServerPeers(const std::string& text) { publish(text); }

// From another thread this goes through publishToServerPeers, which calls publish again, now on
// the loop's thread, so the hop happens once. The topic reaches greeted sockets only, as
// acceptHello is where they subscribe.
void QuorvaneMesh::publish(const std::string& text) {
    if (ownLoop_ && !ownLoop_->onThread())
        return ownLoop_->run([&] { publishToServerPeers(text); });
    if (running_ && server_) server_->publish("mesh", text);
}

void QuorvaneMesh::broadcastMeshUpdate() {
    if (ownLoop_ && !ownLoop_->onThread()) return ownLoop_->run([&] { broadcastMeshUpdate(); });
    if (!running_ || !server_) return;
    // Done before the list is built, on the same timer, so the table is tidied even when no peer
    // comes or goes.
    forgetUnreachable();
    json list;
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        list = peerListLocked({}, /*aliveOnly=*/true);
    }
    for (const std::string& update : meshUpdates(list)) publish(update);
}

std::vector<std::string> QuorvaneMesh::meshUpdates(const json& list) const {
    // Whatever the number of peers, each message fits a peer's frame limit: the list is
    // split (each part is a list of peers, as the whole is) and an entry too large for any
    // message on its own is left out.
    const std::size_t envelope = createMessage(uuid_, "MeshUpdate", json::array()).size();
    const std::size_t budget = kMaxMessageBytes - envelope;
    std::vector<std::string> out;
    json part = json::array();
    std::size_t size = 0;
    for (const json& item : list) {
        // The extra byte is for the comma. With a budget of 1000 and entries of 399 bytes, each
        // counts 400: two fit, and the third, at 1200, starts a new part.
        const std::size_t n = player::jsonText(item).size() + 1;
        if (n > budget) continue;
        if (size + n > budget) {
            out.push_back(createMessage(uuid_, "MeshUpdate", part));
            part = json::array();
            size = 0;
        }
        part.push_back(item);
        size += n;
    }
    // An empty list still yields one message with an empty array, so a peer that has just greeted
    // gets an update even when there is nobody to name.
    if (!part.empty() || out.empty()) out.push_back(createMessage(uuid_, "MeshUpdate", part));
    return out;
}

// downSinceMs is 0 while the peer is up and otherwise the time it first went down. Repeated calls
// with false do not move it: down at 5000 and marked down again at 8000, it stays 5000, so the
// wait in forgetUnreachable is not restarted.
void QuorvaneMesh::setAlive(PeerConnection& entry, bool alive) {
    entry.peer.alive = alive;
    if (alive)
        entry.downSinceMs = 0;
    else if (entry.downSinceMs == 0)
        entry.downSinceMs = player::steadyNowMs();
}

// Gathers what is known of a peer into the facts by which standingOf ranks it for eviction. The
// caller holds peerMutex_. Idle is judged by the last text on either link and begins exactly at
// idleAfterMs.
PeerStanding QuorvaneMesh::standingLocked(const PeerConnection& entry, std::int64_t nowMs) const {
    PeerFacts facts;
    facts.alive = entry.peer.alive;
    facts.spoke = entry.spoke;
    facts.idle = nowMs - entry.lastHeardMs >= config_.idleAfterMs;
    facts.answered = entry.answered;
    facts.discovered = entry.discovered;
    return standingOf(facts);
}

// Makes a flat copy of the table for admitPeer, which decides whether the newcomer may enter and
// who has to go. On false the table is unchanged. A victim leaves the table here, but its client
// and UUID go into evicted, and the caller has to pass that to closeEvicted after releasing
// peerMutex_. The caller holds the mutex throughout.
bool QuorvaneMesh::makeRoomLocked(const std::string& address, Arrival arrival,
                                  std::vector<Evicted>& evicted) {
    const std::int64_t now = player::steadyNowMs();
    std::vector<TableEntry> table;
    // Runs parallel to table, so the index in the verdict leads back to the map entry.
    std::vector<std::map<std::string, PeerConnection>::iterator> at;
    table.reserve(peers_.size());
    at.reserve(peers_.size());
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        const PeerConnection& entry = it->second;
        TableEntry e;
        e.standing = standingLocked(entry, now);
        // A peer's first address is the one it linked from (or was last reached at).
        e.address =
            entry.peer.addresses.empty() ? std::string() : entry.peer.addresses.front().address;
        // Two scales: a time in milliseconds for peers that are down, an admission number for the
        // others. The values of one kind cannot be compared with those of the other.
        e.since = e.standing == PeerStanding::Down ? entry.downSinceMs
                                                   : static_cast<std::int64_t>(entry.admitted);
        table.push_back(std::move(e));
        at.push_back(it);
    }
    AdmissionLimits limits;
    limits.maxPeers = config_.maxPeers;
    limits.perAddress = config_.maxPeersPerAddress;
    limits.perSubnet = config_.maxPeersPerSubnet;
    const Admission verdict = admitPeer(table, address, arrival, limits);
    if (!verdict.admit) return false;
    if (!verdict.evict) return true;
    auto victim = at[*verdict.evict];
    Evicted gone;
    gone.uuid = victim->first;
    // Moved out before the erase, which would otherwise destroy the client while the lock is held.
    gone.client = std::move(victim->second.client);
    gone.alive = victim->second.peer.alive;
    evicted.push_back(std::move(gone));
    peers_.erase(victim);
    return true;
}

// Finishes an eviction, with peerMutex_ free. The entries are already out of the table, so closing
// a client reports nothing by itself; the observer is told here instead.
void QuorvaneMesh::closeEvicted(std::vector<Evicted>& evicted) {
    for (Evicted& gone : evicted) {
        if (gone.client) gone.client->close();
        // Its link into our server goes too; it no longer speaks for a peer of ours.
        if (auto link = serverLinks_.find(gone.uuid); link != serverLinks_.end()) {
            WebSocket* socket = link->second;
            // Erased before the socket is closed, so onServerClose sees no current link and does
            // not report the loss a second time.
            serverLinks_.erase(link);
            if (!socket->isClosing()) socket->close();
        }
        // A peer that was already down goes without a line or a report.
        if (!gone.alive) continue;
        if (const std::uint64_t n = lines_.admit("evict"); n != 0)
            logInfo("QuorvaneMesh: dropping peer %s to make room for another%s\n",
                    gone.uuid.c_str(),
                    n > 1 ? (" (" + std::to_string(n - 1) + " more before it)").c_str() : "");
        if (auto* observer = observer_.load()) observer->onPeerDisconnected(gone.uuid);
    }
    evicted.clear();
}

// Removes peers that have had no link for forgetAfterMs. They are collected under the lock, then
// their clients are closed and the observer is told once it is released.
void QuorvaneMesh::forgetUnreachable() {
    std::vector<std::string> forgotten;
    std::vector<std::unique_ptr<WebSocketClient>> retired;
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        const std::int64_t now = player::steadyNowMs();
        for (auto it = peers_.begin(); it != peers_.end();) {
            const PeerConnection& entry = it->second;
            // A downSinceMs of 0 means no loss was noted; without this test the subtraction would
            // take it for a very old one.
            if (entry.peer.alive || entry.downSinceMs == 0 ||
                now - entry.downSinceMs < static_cast<std::int64_t>(config_.forgetAfterMs)) {
                ++it;
                continue;
            }
            if (it->second.client) retired.push_back(std::move(it->second.client));
            forgotten.push_back(it->first);
            it = peers_.erase(it);
        }
    }
    for (auto& client : retired) client->close();
    retired.clear();
    for (const std::string& uuid : forgotten) {
        if (const std::uint64_t n = lines_.admit("forget"); n != 0)
            logInfo("QuorvaneMesh: forgetting peer %s, no link for %u s%s\n", uuid.c_str(),
                    config_.forgetAfterMs / 1000,
                    n > 1 ? (" (" + std::to_string(n - 1) + " more before it)").c_str() : "");
        // May follow an earlier onPeerDisconnected from the moment the link was lost, so the
        // observer has to accept the call twice for one peer.
        if (auto* observer = observer_.load()) observer->onPeerDisconnected(uuid);
    }
}

// The list a MeshUpdate carries; the caller holds peerMutex_. The receiver itself, named by
// except, is left out, and so are peers without an address, which nobody could dial.
json QuorvaneMesh::peerListLocked(const std::string& except, bool aliveOnly) const {
    json list = json::array();
    for (const auto& [uuid, entry] : peers_) {
        if (uuid == except || uuid.rfind("probe-", 0) == 0) continue;
        if (entry.peer.addresses.empty() || (aliveOnly && !entry.peer.alive)) continue;
        json item = json::object();
        item["addresses"] = toJson(entry.peer.addresses);
        item["name"] = entry.peer.name;
        item["uuid"] = uuid;
        list.push_back(std::move(item));
    }
    return list;
}

// Returns copies, so the caller can use them without the lock, though they may be out of date at
// once.
std::map<std::string, MeshPeer> QuorvaneMesh::getPeers() const {
    std::map<std::string, MeshPeer> out;
    std::lock_guard<std::mutex> lock(peerMutex_);
    for (const auto& [uuid, entry] : peers_) out.emplace(uuid, entry.peer);
    return out;
}

// Stricter than the alive flag, which is already set on a new entry while its first dial is under
// way.
bool QuorvaneMesh::isLinked(const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(peerMutex_);
    auto it = peers_.find(uuid);
    return it != peers_.end() &&
           (it->second.inbound || (it->second.client && it->second.client->isConnected()));
}

// Puts the address a link really runs over first, where makeRoomLocked reads it to count peers per
// address and subnet. Promoting C in A, B, C gives C, A, B. An unknown address added to a full
// list of eight pushes out the last one.
void QuorvaneMesh::promote(MeshPeer& peer, const std::string& address) {
    if (address.empty()) return;
    auto it = std::find_if(peer.addresses.begin(), peer.addresses.end(),
                           [&](const Address& a) { return a.address == address; });
    if (it != peer.addresses.end()) peer.addresses.erase(it);
    peer.addresses.insert(peer.addresses.begin(), Address{"ws", address});
    if (peer.addresses.size() > kMaxPeerAddresses) peer.addresses.resize(kMaxPeerAddresses);
}

}  // namespace quorvane
