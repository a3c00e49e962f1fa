/*
 * Keeps an EventSource subscription for each peer with a usable address and merges what those
 * streams report with the local player's state and the node's records into lists of players and
 * routes for the observer. Topology changes and port rechecks edit the connection map, while
 * stream callbacks edit the state kept in it. These paths lead to pushUpdate, which builds the
 * lists under the mutex and calls the observer after releasing it. Clients due to close are moved
 * to a local list and destroyed outside the lock. Updates begun while the store is not running are
 * dropped.
 */
#include "engine/mesh/quorvane_mesh_store.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/mesh/event_source_client.h"
#include "engine/mesh/mesh_log.h"
#include "engine/mesh/normalize_address.h"

namespace quorvane {

using nlohmann::json;

// A peer's subscription with the last state it reported. host and port are what was dialled;
// advertisedPort is 0 when the port came from the lookup or the default. The client is moved out
// before an entry is erased, so erasing never closes a stream under the lock.
struct QuorvaneMeshStore::PeerConnection {
    std::unique_ptr<EventSourceClient> client;
    CompanionState state;
    std::string host;
    int port = 0;
    int advertisedPort = 0;
};

namespace {

// A JSON number as an integer of the field's range; a peer's 1e300 saturates, never a cast
// out of range.
template <typename T>
T clampNumber(const json& value) {
    // A fraction is cut toward zero, so 12.9 becomes 12. Unsigned and signed integers are read
    // through their own 64-bit type, which keeps values above the signed maximum positive.
    const long double v =
        value.is_number_float()      ? std::trunc(static_cast<long double>(value.get<double>()))
        : value.is_number_unsigned() ? static_cast<long double>(value.get<std::uint64_t>())
                                     : static_cast<long double>(value.get<std::int64_t>());
    const long double lo = static_cast<long double>(std::numeric_limits<T>::min());
    const long double hi = static_cast<long double>(std::numeric_limits<T>::max());
    // The negated test also sends a NaN to the minimum. For uint32_t, -5 gives 0 and 5000000000
    // gives 4294967295.
    if (!(v >= lo)) return std::numeric_limits<T>::min();
    if (v > hi) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

}  // namespace

QuorvaneMeshStore::QuorvaneMeshStore(NodeView* node, Observer* observer, uv_loop_t* loop)
    : node_(node), observer_(observer), loop_(loop) {}

// The clients' callbacks capture this, so the clients must be gone before the members are
// destroyed.
QuorvaneMeshStore::~QuorvaneMeshStore() { stop(); }

// Returns the normalized form of the first address that normalizes to something, not the raw text.
// An empty result makes reconcileConnections pass over the peer.
std::string QuorvaneMeshStore::selectPeerAddress(const MeshPeer& peer) {
    for (const auto& a : peer.addresses) {
        std::string normal = normalizeAddress(a.address);
        if (!normal.empty()) return normal;
    }
    return {};
}

// Pushes nothing itself: the observer first hears when a stream opens or another call leads to
// pushUpdate.
void QuorvaneMeshStore::start() {
    Clients toClose;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
        reconcileConnections(toClose);
    }
    // Client callbacks take mutex_, so a callback that closing fires or waits for could deadlock
    // if the clients were destroyed inside the block above.
    toClose.clear();
}

// The entries are cleared before the clients die, so a late onClose finds no entry and stays
// silent. A second call finds an empty map and does nothing more.
void QuorvaneMeshStore::stop() {
    Clients toClose;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        for (auto& [uuid, connection] : connections_)
            toClose.push_back(std::move(connection->client));
        connections_.clear();
    }
    toClose.clear();
}

void QuorvaneMeshStore::onTopologyChanged() {
    Clients toClose;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        reconcileConnections(toClose);
    }
    toClose.clear();
    // Pushed even when no connection changed, because names, liveness and routes come from the
    // node's records and may have changed on their own.
    pushUpdate();
}

void QuorvaneMeshStore::updateLocalCompanionState(const CompanionState& state) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored even while the store is stopped; the push is then dropped, and the next update
        // after start carries the value.
        localState_ = state;
    }
    pushUpdate();
}

void QuorvaneMeshStore::refreshState() { pushUpdate(); }

// The caller holds mutex_ and destroys toClose after releasing it. The first pass opens or reopens
// streams for listed peers, the second drops streams whose peer is no longer listed.
void QuorvaneMeshStore::reconcileConnections(Clients& toClose) {
    if (node_ == nullptr) return;
    // The node is read with mutex_ held, here and in pushUpdate, so a NodeView must not call back
    // into the store from these getters.
    const auto peers = node_->peers();
    const std::string self = node_->uuid();
    for (const auto& [uuid, peer] : peers) {
        if (uuid == self) continue;
        const std::string address = selectPeerAddress(peer);
        // A listed peer without a usable address gets no new stream, but one it already has stays,
        // since the second pass only asks whether the uuid is listed.
        if (address.empty()) continue;
        // A port outside 1 to 65535 counts as not advertised, so 70000 becomes 0.
        const int advertised =
            peer.companionPort > 0 && peer.companionPort <= 65535 ? peer.companionPort : 0;
        auto it = connections_.find(uuid);
        if (it != connections_.end()) {
            PeerConnection& c = *it->second;
            // A peer that stops advertising a port keeps its stream. One first reached through the
            // lookup has advertisedPort 0 and is reconnected as soon as it advertises a port.
            if (c.host == address && (advertised <= 0 || advertised == c.advertisedPort)) continue;
            logInfo("MeshStore: peer %s endpoint changed (%s:%d -> %s:%d), reconnecting\n",
                    uuid.c_str(), c.host.c_str(), c.port, address.c_str(),
                    advertised > 0 ? advertised : c.port);
            toClose.push_back(std::move(c.client));
            // Erasing makes connectPeer start from a default state, so the report from the old
            // endpoint is not carried over.
            connections_.erase(it);
        }
        connectPeer(uuid, address, advertised);
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (peers.count(it->first) != 0) {
            ++it;
            continue;
        }
        logInfo("MeshStore: peer %s removed from mesh, disconnecting EventSource\n",
                it->first.c_str());
        toClose.push_back(std::move(it->second->client));
        it = connections_.erase(it);
    }
}

// Called with mutex_ held. An advertised port comes first, then the lookup if one is set, and the
// default when there is neither. portLookup also runs under the lock and must not call the store.
void QuorvaneMeshStore::connectPeer(const std::string& uuid, const std::string& address,
                                    int advertisedPort) {
    int port = kDefaultCompanionPort;
    const char* suffix = "";
    if (advertisedPort > 0) {
        port = advertisedPort;
        suffix = " [advertised]";
    } else if (portLookup) {
        port = portLookup(address);
    }
    logInfo("MeshStore: connecting EventSource to %s (%s:%d)%s\n", uuid.c_str(), address.c_str(),
            port, suffix);
    auto& slot = connections_[uuid];
    if (!slot) slot = std::make_unique<PeerConnection>();
    slot->host = address;
    slot->port = port;
    slot->advertisedPort = advertisedPort;
    auto client = std::make_unique<EventSourceClient>();
    // The callbacks hold the uuid rather than the entry and look it up each time, because the
    // entry can be erased while its client is still alive.
    client->onEvent = [this, uuid](const std::string& type, const std::string& data) {
        onPeerStateEvent(uuid, type, data);
    };
    client->onOpen = [this, uuid] {
        logInfo("MeshStore: EventSource connected for %s\n", uuid.c_str());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = connections_.find(uuid);
            if (it != connections_.end()) it->second->state.connected = true;
        }
        pushUpdate();
    };
    client->onClose = [this, uuid] {
        bool wasConnected = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = connections_.find(uuid);
            // Only the change from connected to closed is pushed, so repeated failed attempts do
            // not reach the observer. The other fields keep their last report.
            if (it != connections_.end() && it->second->state.connected) {
                it->second->state.connected = false;
                wasConnected = true;
            }
        }
        if (!wasConnected) return;
        logInfo("MeshStore: EventSource disconnected for %s\n", uuid.c_str());
        pushUpdate();
    };
    slot->client = std::move(client);
    // The callbacks are in place before connecting, so no early event is lost. mutex_ is still
    // held, so connect must not run them before it returns.
    slot->client->connect(address, port, "/:/eventsource/notifications", true, loop_);
}

void QuorvaneMeshStore::recheckPeerPorts() {
    if (!portLookup) return;
    Clients toClose;
    bool remade = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        // Changes are gathered first, because erasing an entry inside the loop over connections_
        // would invalidate its iterator.
        std::vector<std::pair<std::string, std::string>> noted;
        for (auto& [uuid, c] : connections_) {
            if (c->advertisedPort > 0) continue;
            const int answer = portLookup(c->host);
            // No answer leaves the stream alone. A stream on 32500 is remade if the lookup now
            // says 32600.
            if (answer == 0 || answer == c->port) continue;
            logInfo("MeshStore: peer %s port changed (%d -> %d), reconnecting%s\n", uuid.c_str(),
                    c->port, answer, c->state.connected ? " (was connected)" : "");
            toClose.push_back(std::move(c->client));
            noted.emplace_back(uuid, c->host);
        }
        for (const auto& [uuid, host] : noted) {
            connections_.erase(uuid);
            // The 0 marks the port as not advertised, so connectPeer asks the lookup again.
            connectPeer(uuid, host, 0);
            remade = true;
        }
    }
    toClose.clear();
    if (remade) pushUpdate();
}

bool QuorvaneMeshStore::applyStateEvent(const std::string& data, CompanionState& state,
                                        std::string* error) {
    std::string parseError;
    json root = player::jsonParseOutside(data, &parseError);
    if (root.is_discarded()) {
        if (error != nullptr) *error = parseError;
        return false;
    }
    // Valid JSON that is not an object, such as a list, counts as success and changes nothing.
    if (!root.is_object()) return true;
    auto text = [&](const char* key, std::string& field) {
        auto it = root.find(key);
        if (it != root.end() && it->is_string()) field = it->get<std::string>();
    };
    text("playerName", state.playerName);
    text("playerIdentifier", state.playerIdentifier);
    text("version", state.version);
    text("state", state.state);
    text("title", state.title);
    text("parentTitle", state.parentTitle);
    text("grandparentTitle", state.grandparentTitle);
    text("key", state.key);
    text("parentKey", state.parentKey);
    text("parentThumb", state.parentThumb);
    text("playQueueID", state.playQueueID);
    text("playQueueItemID", state.playQueueItemID);
    text("source", state.source);
    text("playQueueSource", state.playQueueSource);
    text("grandparentKey", state.grandparentKey);
    text("meshVersion", state.meshVersion);
    // Each field stands alone: {"time": 5000.7, "volume": "70"} sets time to 5000 and leaves
    // volume as it was. The connected flag is not read from events; onOpen and onClose set it.
    if (auto it = root.find("time"); it != root.end() && it->is_number())
        state.time = clampNumber<std::uint32_t>(*it);
    if (auto it = root.find("duration"); it != root.end() && it->is_number())
        state.duration = clampNumber<std::uint32_t>(*it);
    if (auto it = root.find("volume"); it != root.end() && it->is_number())
        state.volume = clampNumber<std::int32_t>(*it);
    if (auto it = root.find("hasNextTrack"); it != root.end() && it->is_boolean())
        state.hasNextTrack = it->get<bool>();
    if (auto it = root.find("updateAvailable"); it != root.end() && it->is_boolean())
        state.updateAvailable = it->get<bool>();
    return true;
}

void QuorvaneMeshStore::onPeerStateEvent(const std::string& uuid, const std::string& type,
                                         const std::string& data) {
    if (type != "state") return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(uuid);
        if (it == connections_.end()) return;
        // The event is applied to a copy, which replaces the stored state only after the text has
        // parsed.
        CompanionState next = it->second->state;
        std::string error;
        if (!applyStateEvent(data, next, &error)) {
            logError("MeshStore: error parsing EventSource state for %s: %s\n", uuid.c_str(),
                     error.c_str());
            return;
        }
        it->second->state = next;
    }
    pushUpdate();
}

// This node is always the first player, followed by the peers in uuid order, and routes has one
// entry per player in the same order.
void QuorvaneMeshStore::merge(const NodeView& node, const CompanionState& local,
                              const std::map<std::string, MeshPeer>& peers,
                              const std::map<std::string, CompanionState>& feeds,
                              std::vector<MergedPlayer>& players,
                              std::vector<MergedRoute>& routes) {
    players.clear();
    routes.clear();
    MergedPlayer self;
    self.uuid = node.uuid();
    self.name = node.name();
    const auto addresses = node.localAddresses();
    if (!addresses.empty()) self.address = addresses.front().address;
    self.alive = true;
    self.companion = local;
    // There is no stream to this node itself, so its own player is marked connected here.
    self.companion.connected = true;
    self.nodeState = node.ownState();
    players.push_back(std::move(self));
    for (const auto& [uuid, peer] : peers) {
        if (uuid == players.front().uuid) continue;
        MergedPlayer p;
        p.uuid = uuid;
        p.name = peer.name;
        if (!peer.addresses.empty()) p.address = peer.addresses.front().address;
        p.alive = peer.alive;
        p.nodeState = peer.state;
        if (auto it = feeds.find(uuid); it != feeds.end()) p.companion = it->second;
        // The mesh fills in what the feed has not said. Without a live feed its volume wins too,
        // so a peer at 50 shows 50 and not the default 100.
        if (p.companion.playerName.empty()) p.companion.playerName = peer.name;
        if (p.companion.version.empty()) p.companion.version = peer.state.version;
        if (!p.companion.connected) p.companion.volume = peer.state.volume;
        players.push_back(std::move(p));
    }
    for (const auto& p : players) {
        routes.push_back({p.uuid, p.nodeState.source, p.nodeState.volume,
                          p.nodeState.equalizer.enabled, p.nodeState.equalizer.gain,
                          p.nodeState.equalizer.bands});
    }
}

// Takes mutex_ itself, so callers must have released it. The observer is called after the block,
// which lets it call the store again without deadlock.
void QuorvaneMeshStore::pushUpdate() {
    if (observer_ == nullptr) return;
    std::vector<MergedPlayer> players;
    std::vector<MergedRoute> routes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || node_ == nullptr) return;
        std::map<std::string, CompanionState> feeds;
        for (const auto& [uuid, c] : connections_) feeds.emplace(uuid, c->state);
        merge(*node_, localState_, node_->peers(), feeds, players, routes);
    }
    observer_->onMeshStoreUpdated(std::move(players), std::move(routes));
}

}  // namespace quorvane
