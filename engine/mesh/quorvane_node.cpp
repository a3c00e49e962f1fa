/*
 * Runs one mesh node: it keeps the node's uuid and state on disk, runs the peer links, control
 * server, discovery and probes on one loop, and turns routing decisions into send and receive
 * orders for the observer. Discovery, probes and gossip lead to connections through mesh_, while
 * link events and commands change routing_ and state_ and are then published to peers and
 * controllers. This work belongs to the loop's thread, so public commands hop there first when the
 * node has a thread of its own. viewMutex_ guards the identity, the state and the service pointers
 * for getters called from elsewhere.
 */
#include "engine/mesh/quorvane_node.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/foundation/file_util.h"
#include "engine/foundation/json_util.h"
#include "engine/mesh/mesh_log.h"
#include "engine/mesh/mesh_message.h"
#include "engine/mesh/own_loop_thread.h"

namespace quorvane {

using nlohmann::json;
using Kind = RoutingEffect::Kind;

QuorvaneNode::QuorvaneNode(Observer* observer, std::string stateDir)
    : QuorvaneNode(observer, std::move(stateDir), Config{}) {}

QuorvaneNode::QuorvaneNode(Observer* observer, std::string stateDir, Config config)
    : observer_(observer),
      stateDir_(std::move(stateDir)),
      config_(std::move(config)),
      probes_(ProbeSweep::Owner{
                  [this](const std::string& address) { return isLocalAddress(address); },
                  [this] {
                      // Only living peers count as known; the addresses of dead ones are left out.
                      std::set<std::string> known;
                      for (const auto& [uuid, peer] : peers()) {
                          if (!peer.alive) continue;
                          for (const auto& a : peer.addresses)
                              if (!a.address.empty()) known.insert(a.address);
                      }
                      return known;
                  },
                  [this](const std::string& uuid, const std::string& address) {
                      // A probe hit takes the same path as a discovered peer, with no name,
                      // companion port 0 and the probed address as its only address.
                      onNodeDiscovered(uuid, {}, config_.meshPort, 0, {Address{"hint", address}});
                  }},
              [&] {
                  // The node's mesh port replaces whatever the probe settings held. This reads
                  // config_, so config_ has to be declared before probes_ in the class.
                  ProbeSweep::Config probes = config_.probes;
                  probes.meshPort = config_.meshPort;
                  return probes;
              }()) {}

QuorvaneNode::~QuorvaneNode() {
    runOnOwnLoop(ownLoop_, [this] {
        stopOnLoop();
        std::unique_ptr<QuorvaneDiscovery> discovery;
        std::unique_ptr<QuorvaneMesh> mesh;
        std::unique_ptr<QuorvaneControl> control;
        {
            // The pointers are taken under the lock, but the services die when the lambda ends,
            // after the lock is released. Getters meanwhile find null and give empty answers.
            std::lock_guard<std::mutex> lock(viewMutex_);
            discovery = std::move(discovery_);
            mesh = std::move(mesh_);
            control = std::move(control_);
        }
    });
    // The thread goes last, because the services live on its loop until the call above has
    // destroyed them.
    ownLoop_.reset();
}

// True means the call has been run on the own thread; false means the caller must do the work
// itself. setVolume(30) from outside runs setVolume(30) again on the loop, where hop returns false
// and the body proceeds. Callers capture arguments by reference, so run has to finish before it
// returns.
bool QuorvaneNode::hop(const std::function<void()>& call) {
    if (!ownLoop_ || ownLoop_->onThread()) return false;
    ownLoop_->run(call);
    return true;
}

// Lists IPv4 addresses only; an interface with two of them gives two entries. A failed system call
// gives an empty list, which startOnLoop treats as a reason not to start.
std::vector<Address> QuorvaneNode::getLocalAddresses() {
    std::vector<Address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface can be listed without an address, so the null test must come before the
        // family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        const std::string name = it->ifa_name != nullptr ? it->ifa_name : "";
        if (isUsableInterfaceAddress(name, text)) out.push_back({name, text});
    }
    ::freeifaddrs(list);
    return out;
}

// A configured source replaces the system list entirely. Nothing is cached, so each call sees the
// addresses as they are now.
std::vector<Address> QuorvaneNode::collectLocalAddresses() const {
    return config_.localAddresses ? config_.localAddresses() : getLocalAddresses();
}

bool QuorvaneNode::isLocalAddress(const std::string& address) const {
    for (const auto& a : collectLocalAddresses())
        if (a.address == address) return true;
    return false;
}

std::string QuorvaneNode::uuid() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return uuid_;
}

std::string QuorvaneNode::name() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return name_;
}

std::vector<Address> QuorvaneNode::localAddresses() const { return collectLocalAddresses(); }

NodeState QuorvaneNode::ownState() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return state_;
}

// Empty until a start has made the mesh. It takes viewMutex_, so it must not be called with that
// lock held.
std::map<std::string, MeshPeer> QuorvaneNode::peers() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return mesh_ ? mesh_->getPeers() : std::map<std::string, MeshPeer>{};
}

bool QuorvaneNode::isRunning() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return mesh_ && mesh_->isRunning();
}

RoutingState QuorvaneNode::routing() const { return routing_; }

int QuorvaneNode::meshListeningPort() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return mesh_ ? mesh_->listeningPort() : 0;
}

int QuorvaneNode::controlListeningPort() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return control_ ? control_->listeningPort() : 0;
}

void QuorvaneNode::loadOrCreateUuid() {
    std::string uuid;
    NodeState state;
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        // Values in memory are the fallback: a second start without a state directory, or without
        // a readable file, keeps the same uuid.
        uuid = uuid_;
        state = state_;
    }
    if (!stateDir_.empty()) {
        // A save a kill cut short leaves its temporary; nothing else would remove it.
        player::removeInterruptedWrites(stateDir_ + "/" + kStateFileName);
        const std::string text = player::readFileContents(stateDir_ + "/" + kStateFileName);
        const json doc = text.empty() ? json() : player::jsonParseOutside(text);
        if (doc.is_object()) {
            try {
                if (auto it = doc.find("state"); it != doc.end() && it->is_object())
                    state = nodeStateFromJson(*it);
                if (auto it = doc.find("uuid"); it != doc.end() && it->is_string())
                    uuid = it->get<std::string>();
            } catch (const std::exception&) {
                // A damaged member ends the reading; what was read before it stays.
            }
        }
    }
    // True while the node's source is its own uuid by default rather than by choice;
    // onSetSinksForSource clears it when this node is named as a source.
    sourceDefaulted_ = false;
    // With no uuid in memory or on disk the node becomes its own source at volume 50, even if the
    // file held a state with other values.
    if (uuid.empty()) {
        uuid = makeNodeUuid();
        state.source = uuid;
        state.volume = 50;
        sourceDefaulted_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        uuid_ = uuid;
        state_ = state;
    }
    // Saved at once, so a newly made uuid is the same on the next start.
    saveState();
    // Filled in after the save, so the file keeps the empty source and the next start comes here
    // again, unless a later save has stored it.
    if (state.source.empty()) {
        state.source = uuid;
        sourceDefaulted_ = true;
        std::lock_guard<std::mutex> lock(viewMutex_);
        state_.source = uuid;
    }
}

// Does nothing without a state directory. The JSON is built under the lock and written after it,
// so getters do not wait for the disk.
void QuorvaneNode::saveState() const {
    if (stateDir_.empty()) return;
    json doc = json::object();
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        doc["state"] = toJson(state_);
        doc["uuid"] = uuid_;
    }
    const std::string text = player::jsonText(doc, 2);
    if (!player::mkdirRecursive(stateDir_)) return;
    const std::string path = stateDir_ + "/" + kStateFileName;
    player::AtomicWriteFailure failure;
    if (player::atomicWriteFile(
            path,
            [&](FILE* file) {
                // A short write returns false, so a partly written text does not count as saved.
                return std::fwrite(text.data(), 1, text.size(), file) == text.size();
            },
            player::FileAccess::Shared, &failure))
        saveReport_.saved(path);
    else
        saveReport_.failed(path, failure);
}

// With a loop the node runs on the caller's loop; without one it runs on a thread of its own.
// Changing between the two first removes the services bound to the old loop.
bool QuorvaneNode::start(const std::string& name, uv_loop_t* loop) {
    if (loop != nullptr) {
        if (ownLoop_) {
            // Services made on the own thread's loop go with it.
            ownLoop_->run([this] {
                stopOnLoop();
                std::lock_guard<std::mutex> lock(viewMutex_);
                discovery_.reset();
                mesh_.reset();
                control_.reset();
            });
            ownLoop_.reset();
        }
        return startOnLoop(name, loop, true);
    }
    // No own thread yet means that any services present were made on a caller's loop, so they are
    // stopped and dropped here, before the thread exists.
    if (!ownLoop_) {
        stopOnLoop();
        std::lock_guard<std::mutex> lock(viewMutex_);
        discovery_.reset();
        mesh_.reset();
        control_.reset();
    }
    // A repeated start without a loop keeps the thread, and startOnLoop then replaces the services
    // on it.
    if (!ownLoop_) ownLoop_ = std::make_unique<OwnLoopThread>();
    bool started = false;
    ownLoop_->run([&] { started = startOnLoop(name, ownLoop_->loop(), false); });
    return started;
}

// Runs on the loop's thread. Mesh, control server and discovery start in that order, because a
// discovered peer is handed straight to mesh_. When a later one fails, those started before it are
// stopped.
bool QuorvaneNode::startOnLoop(const std::string& name, uv_loop_t* loop, bool shared) {
    loadOrCreateUuid();
    std::string uuid;
    NodeState state;
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        name_ = name.empty() ? kDefaultName : name;
        if (state_.version.empty()) state_.version = "1.0.0";
        uuid = uuid_;
        state = state_;
    }
    // routing_ is the loop thread's working copy; its source must match state_.source, and
    // setSource and apply keep the two in step.
    routing_.ownUuid = uuid;
    routing_.source = state.source;
    routing_.restoredSource = false;
    loop_ = loop;
    // Peers seen in an earlier run are reported to the observer again.
    reportedPeers_.clear();

    const auto addresses = collectLocalAddresses();
    if (addresses.empty()) {
        logError("QuorvaneNode: no network addresses available\n");
        return false;
    }
    logInfo("QuorvaneNode: starting as '%s' (uuid=%s)%s\n", name_.c_str(), uuid.c_str(),
            shared ? " [shared loop]" : "");

    // Swaps the new service in under the lock and destroys the old one after it. Destroying it
    // under the lock could deadlock if it called back into the node, since handlers such as
    // onPeerDisconnected take viewMutex_.
    auto replace = [this](auto& member, auto fresh) {
        std::remove_reference_t<decltype(member)> old;
        {
            std::lock_guard<std::mutex> lock(viewMutex_);
            old = std::exchange(member, std::move(fresh));
        }
        old.reset();  // destroyed (and so stopped) outside the lock
    };

    replace(mesh_, std::make_unique<QuorvaneMesh>(this, config_.mesh));
    // Both the result and isRunning must be true before the start counts as successful.
    if (!mesh_->start(config_.meshPort, uuid, state, loop) || !mesh_->isRunning()) {
        logError("QuorvaneNode: failed to start mesh\n");
        mesh_->stop();
        return false;
    }
    replace(control_, std::make_unique<QuorvaneControl>(this));
    if (!control_->start(config_.controlPort, uuid, loop) || !control_->isRunning()) {
        logError("QuorvaneNode: failed to start control server\n");
        control_->stop();
        mesh_->stop();
        return false;
    }
    replace(discovery_, std::make_unique<QuorvaneDiscovery>(this, config_.discovery));
    // A port set before start was only stored, so it is handed over before discovery begins.
    discovery_->setCompanionPort(companionPort_);
    if (!discovery_->start(uuid, name_, config_.meshPort, addresses, loop)) {
        logError("QuorvaneNode: failed to start discovery\n");
        control_->stop();
        mesh_->stop();
        return false;
    }
    broadcastControlState();
    // Probes run only on a caller's loop; a node on its own thread has to find peers without them.
    if (shared) probes_.start(uuid, state, loop);
    return true;
}

// Stops the services but keeps the objects, which are destroyed by the next start or the
// destructor. The null tests cover a node that never got as far as making them.
void QuorvaneNode::stopServices() {
    if (mesh_) mesh_->stop();
    if (control_) control_->stop();
    if (discovery_) discovery_->stop();
}

void QuorvaneNode::stop() {
    if (hop([this] { stopOnLoop(); })) return;
    stopOnLoop();
}

// Probes stop first, since a hit would ask mesh_ for a new connection. The set is cleared last, so
// a disconnect reported while the services stop would still reach the observer.
void QuorvaneNode::stopOnLoop() {
    probes_.stop();
    stopServices();
    reportedPeers_.clear();
}

void QuorvaneNode::broadcastControlState() {
    if (!control_) return;
    // peers() takes viewMutex_, so it is called before the block that locks it.
    std::map<std::string, MeshPeer> nodes = peers();
    MeshPeer self;
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        self.uuid = uuid_;
        self.name = name_;
        self.state = state_;
    }
    self.addresses = collectLocalAddresses();
    self.alive = true;
    self.companionPort = companionPort_;
    // Copied because self is moved from on the next line, while the uuid is still needed for the
    // broadcast. The node's own entry replaces any peer entry under the same uuid.
    const std::string uuid = self.uuid;
    nodes[uuid] = std::move(self);
    control_->broadcastState(uuid, nodes);
}

// Tells both peers and controllers, but does not write the file. It locks viewMutex_ through
// ownState, so callers must have released it.
void QuorvaneNode::sendState() {
    const NodeState state = ownState();
    if (mesh_) mesh_->broadcastState(state);
    broadcastControlState();
}

// The owner's own change: peers and controllers are told, but onVolumeChanged is not called,
// unlike in onSetSinkVolume.
void QuorvaneNode::setVolume(int volume) {
    if (hop([&] { setVolume(volume); })) return;
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        state_.volume = volume;
    }
    sendState();
}

void QuorvaneNode::broadcastState() {
    if (hop([&] { broadcastState(); })) return;
    sendState();
}

void QuorvaneNode::setSource(const std::string& source) {
    if (hop([&] { setSource(source); })) return;
    // The source is held twice, for routing and for publishing, so both copies change before
    // sendState.
    routing_.source = source;
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        state_.source = source;
    }
    sendState();
}

void QuorvaneNode::setCompanionPort(int port) {
    if (hop([&] { setCompanionPort(port); })) return;
    // Kept as well as passed on, so a port set before discovery exists is used by the next start.
    companionPort_ = port;
    if (discovery_) discovery_->setCompanionPort(port);
}

void QuorvaneNode::setDiscoveryHints(const std::vector<std::string>& hints) {
    if (hop([&] { setDiscoveryHints(hints); })) return;
    probes_.setDiscoveryHints(hints);
}

void QuorvaneNode::apply(const std::vector<RoutingEffect>& effects) {
    {
        // The new source is copied first, because PublishState and SaveState below read state_ and
        // would otherwise send or store the old one.
        std::lock_guard<std::mutex> lock(viewMutex_);
        state_.source = routing_.source;
    }
    // Effects are carried out in list order, so a stop placed before a start reaches the observer
    // first.
    for (const auto& effect : effects) {
        switch (effect.kind) {
            case Kind::StopSending:
                if (observer_) observer_->onStopSending();
                break;
            case Kind::StopSendingTo:
                if (observer_) observer_->onStopSendingTo(effect.address, effect.port);
                break;
            case Kind::StartSendingTo:
                if (observer_) observer_->onStartSendingTo(effect.address, effect.port);
                break;
            case Kind::StartReceiving:
                if (observer_) observer_->onStartReceiving(effect.port);
                break;
            case Kind::StopReceiving:
                if (observer_) observer_->onStopReceiving();
                break;
            case Kind::PublishState:
                sendState();
                break;
            case Kind::SaveState:
                saveState();
                break;
            case Kind::BroadcastSinks:
                broadcastSinksForSource(routing_.ownUuid, effect.sinks);
                break;
        }
    }
}

// source can be another node than the sender, whose uuid goes into the message separately. Local
// routing is not touched here; onControlSetSinksForSource applies it in a second step.
void QuorvaneNode::broadcastSinksForSource(const std::string& source,
                                           const std::vector<std::string>& sinks) {
    if (!mesh_) return;
    json data = json::object();
    data["source"] = source;
    data["sinks"] = sinks;
    mesh_->sendToAllPeers(createMessage(routing_.ownUuid, "SetSinksForSource", data));
}

// Discovery.

void QuorvaneNode::onNodeDiscovered(const std::string& uuid, const std::string& name, int port,
                                    int companionPort, const std::vector<Address>& addresses) {
    // front() below needs at least one address, and without a mesh there is nothing to connect
    // with.
    if (addresses.empty() || !mesh_) return;
    const std::string& first = addresses.front().address;
    // Only the first address is tested, and it is also the one dialled. This keeps the node from
    // linking to a service on its own machine, itself included.
    if (isLocalAddress(first)) {
        // lines_ decides whether the message is logged. The prefix in the key keeps these lines
        // apart from the "discovered" lines for the same uuid.
        if (lines_.admit("local " + uuid) != 0)
            logInfo("QuorvaneNode: skipping discovered peer %s at local address %s\n", uuid.c_str(),
                    first.c_str());
        return;
    }
    // Any host can announce itself as often as it likes.
    if (lines_.admit("discovered " + uuid) != 0)
        logInfo("QuorvaneNode: discovered peer '%s' (%s) at %s:%d\n", name.c_str(), uuid.c_str(),
                first.c_str(), port);
    // The owner hears of the peer when its link comes up, not when it is merely heard of.
    mesh_->connectToPeer(uuid, first, port, name, addresses, companionPort);
}

void QuorvaneNode::onNodeLost(const std::string& uuid) {
    if (!mesh_) return;
    // Multicast can go quiet on a network while the link itself is fine.
    if (mesh_->isLinked(uuid)) return;
    mesh_->disconnectPeer(uuid);
    // Called directly so that routing and observer learn of the loss. If disconnecting has already
    // reported it, the uuid is gone from reportedPeers_ and the observer is not told twice.
    onPeerDisconnected(uuid);
}

// Mesh links.

void QuorvaneNode::onPeerConnected(const std::string& uuid, const std::string& name) {
    // insert succeeds only for a uuid not yet in the set, so a link that comes up again without a
    // reported loss is not announced twice.
    if (reportedPeers_.insert(uuid).second && observer_) observer_->onPeerConnected(uuid, name);
    if (armRestoredSource(routing_, uuid)) {
        logInfo("QuorvaneNode: remembered source %s present \xe2\x80\x94 arming receive\n",
                uuid.c_str());
        if (observer_) observer_->onStartReceiving(kAudioPort);
    }
    // Sinks that had no address when the routing was decided can now be found among the peers, and
    // sending to them starts here.
    const auto late = resolvePendingSinks(routing_, peers());
    for (const auto& effect : late)
        logInfo("QuorvaneNode: sink %s resolved late at %s, starting send\n", effect.sink.c_str(),
                effect.address.c_str());
    apply(late);
    broadcastControlState();
}

void QuorvaneNode::onPeerDisconnected(const std::string& uuid) {
    // Routing is settled first, so any order to stop sending reaches the observer before the news
    // that the peer is gone.
    apply(dropSendTarget(routing_, uuid));
    if (reportedPeers_.erase(uuid) != 0 && observer_) observer_->onPeerDisconnected(uuid);
    broadcastControlState();
}

void QuorvaneNode::onPeerStateChanged(const std::string& uuid, const NodeState& /*state*/) {
    broadcastControlState();
    // The same check as in onPeerConnected, so a remembered source that could not be armed when
    // its link came up gets another chance with each state change.
    if (armRestoredSource(routing_, uuid)) {
        logInfo("QuorvaneNode: remembered source %s present \xe2\x80\x94 arming receive\n",
                uuid.c_str());
        if (observer_) observer_->onStartReceiving(kAudioPort);
    }
    if (observer_) observer_->onPeerStateChanged(uuid);
}

void QuorvaneNode::onMeshUpdate(const std::string& source, const std::vector<json>& entries) {
    if (!mesh_) return;
    const std::string self = routing_.ownUuid;
    auto isLocal = [this](const std::string& address) { return isLocalAddress(address); };
    for (const auto& entry : entries) {
        // Entries that yield no candidate are skipped without ending the loop. The own uuid and
        // the local-address test are passed in for that judgement.
        auto peer = gossipCandidate(entry, self, isLocal);
        if (!peer || !mesh_) continue;
        // The peer is dialled on this node's own mesh port, so gossip only helps among nodes that
        // use the same one. Taking front() relies on a candidate having at least one address.
        mesh_->connectToGossipedPeer(source, peer->uuid, peer->addresses.front().address,
                                     config_.meshPort, peer->name, peer->addresses);
    }
}

void QuorvaneNode::onSetSinksForSource(const std::string& source,
                                       const std::vector<std::string>& sinks) {
    if (source == routing_.ownUuid) sourceDefaulted_ = false;
    // decideRouting works on routing_ and returns the effects, which apply then carries out. Both
    // network messages and the owner's commands end here.
    apply(decideRouting(routing_, source, sinks, peers()));
}

// The lock is released before sendState, which takes it again. The observer is told last, after
// peers and controllers.
void QuorvaneNode::onSetSinkVolume(int volume) {
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        state_.volume = volume;
    }
    sendState();
    if (observer_) observer_->onVolumeChanged(volume);
}

// The shared ending of the equalizer setters, called without the lock. The observer gets all three
// values even if one changed: a new gain arrives with the current switch and bands.
void QuorvaneNode::equalizerChanged() {
    sendState();
    const EqualizerState eq = ownState().equalizer;
    if (observer_) observer_->onEqualizerChanged(eq.enabled, eq.gain, eq.bands);
}

void QuorvaneNode::onSetSinkEqualizerEnabled(bool enabled) {
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        state_.equalizer.enabled = enabled;
    }
    equalizerChanged();
}

void QuorvaneNode::onSetSinkEqualizerGain(double gain) {
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        state_.equalizer.gain = gain;
    }
    equalizerChanged();
}

void QuorvaneNode::onSetSinkEqualizerBands(const std::vector<EqualizerBand>& bands) {
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        state_.equalizer.bands = bands;
    }
    equalizerChanged();
}

// Controllers, and the owner's commands, which take the same path.

void QuorvaneNode::sendToSink(const std::string& sink, const std::string& method,
                              const json& data) {
    // Only sends; local state is untouched, and without a mesh the command is dropped.
    if (mesh_) mesh_->sendToPeer(sink, createMessage(routing_.ownUuid, method, data));
}

void QuorvaneNode::onControlSetSinksForSource(const std::string& source,
                                              const std::vector<std::string>& sinks) {
    // All peers receive the full list, and this node then works out its own part through the same
    // handler a mesh message would use.
    broadcastSinksForSource(source, sinks);
    onSetSinksForSource(source, sinks);
}

void QuorvaneNode::onControlSetSinkVolume(const std::string& sink, int volume) {
    // A command for this node is applied directly. On node A, volume 30 for sink B leaves A
    // unchanged and sends B {"volume":30}.
    if (sink == routing_.ownUuid) return onSetSinkVolume(volume);
    sendToSink(sink, "SetSinkVolume", json{{"volume", volume}});
}

void QuorvaneNode::onControlSetSinkEqualizerEnabled(const std::string& sink, bool enabled) {
    if (sink == routing_.ownUuid) return onSetSinkEqualizerEnabled(enabled);
    sendToSink(sink, "SetSinkEqualizerEnabled", json{{"enabled", enabled}});
}

void QuorvaneNode::onControlSetSinkEqualizerGain(const std::string& sink, double gain) {
    if (sink == routing_.ownUuid) return onSetSinkEqualizerGain(gain);
    sendToSink(sink, "SetSinkEqualizerGain", json{{"gain", gain}});
}

void QuorvaneNode::onControlSetSinkEqualizerBands(const std::string& sink,
                                                  const std::vector<EqualizerBand>& bands) {
    if (sink == routing_.ownUuid) return onSetSinkEqualizerBands(bands);
    // Starting from an array means an empty set of bands is sent as [] and not as null.
    json list = json::array();
    for (const auto& band : bands) list.push_back(toJson(band));
    sendToSink(sink, "SetSinkEqualizerBands", json{{"bands", list}});
}

void QuorvaneNode::onControlCalibrationPing(
    std::uint64_t t1, std::function<void(std::uint64_t, std::uint64_t)> reply) {
    // The reply is handed to the observer, which may answer later. With no observer it is dropped
    // without being called.
    if (observer_) observer_->onControlCalibrationPing(t1, std::move(reply));
}

void QuorvaneNode::onControlStartCalibration(int chirpCount, int intervalMs,
                                             std::function<void(const std::string&)> reply) {
    if (observer_) observer_->onControlStartCalibration(chirpCount, intervalMs, std::move(reply));
}

void QuorvaneNode::onControlSetLatencyCompensation(int excessLatencyMs) {
    if (observer_) observer_->onControlSetLatencyCompensation(excessLatencyMs);
}

// The owner's routing, volume and equalizer commands below hop to the loop's thread and then
// follow the controllers' path, so a command for this node also triggers the observer's change
// callbacks.
void QuorvaneNode::setSinksForSource(const std::string& source,
                                     const std::vector<std::string>& sinks) {
    if (hop([&] { setSinksForSource(source, sinks); })) return;
    onControlSetSinksForSource(source, sinks);
}

void QuorvaneNode::setSinkVolume(const std::string& sink, int volume) {
    if (hop([&] { setSinkVolume(sink, volume); })) return;
    onControlSetSinkVolume(sink, volume);
}

void QuorvaneNode::setSinkEqualizerEnabled(const std::string& sink, bool enabled) {
    if (hop([&] { setSinkEqualizerEnabled(sink, enabled); })) return;
    onControlSetSinkEqualizerEnabled(sink, enabled);
}

void QuorvaneNode::setSinkEqualizerGain(const std::string& sink, double gain) {
    if (hop([&] { setSinkEqualizerGain(sink, gain); })) return;
    onControlSetSinkEqualizerGain(sink, gain);
}

void QuorvaneNode::setSinkEqualizerBands(const std::string& sink,
                                         const std::vector<EqualizerBand>& bands) {
    if (hop([&] { setSinkEqualizerBands(sink, bands); })) return;
    onControlSetSinkEqualizerBands(sink, bands);
}

}  // namespace quorvane
