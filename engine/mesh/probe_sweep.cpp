/*
 * Looks for mesh nodes at hinted addresses by opening a WebSocket to each and waiting for a
 * message that names a source other than this node. A repeating timer runs the sweep, which starts
 * a probe for every hint that is not known, pending or backing off. A probe leaves pending_
 * through an answer, a close or a timeout and then rests in retired_ until a later sweep or stop
 * destroys it, because its own callback may still be running. Hints must be set after start, which
 * clears them.
 */
#include "engine/mesh/probe_sweep.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/foundation/net/loop_timer.h"
#include "engine/mesh/mesh_log.h"
#include "engine/mesh/mesh_message.h"
#include "engine/mesh/quorvane_mesh.h"
#include "engine/mesh/websocket_client.h"

namespace quorvane {

// The clamp bounds the shift: 0 gives 30 s, 3 gives 240 s, 4 gives 480 s, and 5 or more gives 960
// s, cut to 600 s.
std::chrono::seconds probeBackoffDelay(int failures) {
    const int s = std::clamp(failures, 0, 5);
    return std::min(std::chrono::seconds(30 << s), std::chrono::seconds(600));
}

// Without an isLocal function only empty hints are dropped. Duplicates stay; the sweep passes over
// the second because the first is by then pending.
std::vector<std::string> filterDiscoveryHints(
    const std::vector<std::string>& hints, const std::function<bool(const std::string&)>& isLocal) {
    std::vector<std::string> out;
    for (const auto& hint : hints)
        if (!hint.empty() && !(isLocal && isLocal(hint))) out.push_back(hint);
    return out;
}

struct ProbeSweep::PendingProbe {
    std::string address;
    std::unique_ptr<WebSocketClient> client;
    std::unique_ptr<player::net::LoopTimer> answerTimer;
    // Set by the first valid answer; a close or timeout after that is no failure.
    bool confirmed = false;
};

ProbeSweep::ProbeSweep(Owner owner, Config config)
    : owner_(std::move(owner)), config_(std::move(config)) {}

ProbeSweep::~ProbeSweep() { stop(); }

ProbeSweep::Clock::time_point ProbeSweep::now() const {
    return config_.clock ? config_.clock() : Clock::now();
}

// Stopping first lets start be called again on a running sweep: the old probes lose their alive
// flag, and the new run gets a flag of its own.
void ProbeSweep::start(const std::string& uuid, const NodeState& state, uv_loop_t* loop) {
    stop();
    uuid_ = uuid;
    state_ = state;
    loop_ = loop;
    alive_ = std::make_shared<bool>(true);
    timer_ = std::make_unique<player::net::LoopTimer>(loop);
    timer_->setKeepsLoopAlive(false);
    timer_->start(config_.firstSweepMs, config_.sweepIntervalMs, [this] { runProbeSweep(); });
}

// The flag goes before the probes do, so a callback that fires while a client is being destroyed
// finds it expired and leaves the maps alone.
void ProbeSweep::stop() {
    timer_.reset();
    if (alive_) *alive_ = false;
    alive_.reset();
    pending_.clear();
    retired_.clear();
    backoff_.clear();
    found_.clear();
    hints_.clear();
    loop_ = nullptr;
}

void ProbeSweep::setDiscoveryHints(const std::vector<std::string>& hints) {
    auto filtered = filterDiscoveryHints(hints, owner_.isLocalAddress);
    if (filtered == hints_) return;
    hints_ = std::move(filtered);
    // An address that leaves the hints loses its backoff, so if it is hinted again the next sweep
    // may probe it at once. A probe already open there runs on.
    std::erase_if(backoff_, [&](const auto& entry) {
        return std::find(hints_.begin(), hints_.end(), entry.first) == hints_.end();
    });
    std::string joined;
    for (const auto& hint : hints_) joined += (joined.empty() ? "" : ", ") + hint;
    logInfo("QuorvaneNode: discovery hints = [%s]\n", joined.c_str());
}

void ProbeSweep::runProbeSweep() {
    if (loop_ == nullptr) return;
    retired_.clear();  // never inside their own callbacks: those only move them here
    if (hints_.empty()) return;
    // Asked once per sweep, so every hint is judged against the same set of peers.
    const std::set<std::string> known =
        owner_.knownAddresses ? owner_.knownAddresses() : std::set<std::string>{};
    const auto t = now();
    for (const auto& hint : hints_) {
        if (known.count(hint) != 0 || pending_.count(hint) != 0) continue;
        auto it = backoff_.find(hint);
        // An address with no entry has not failed since its last success and is due now.
        if (it != backoff_.end() && t < it->second.nextAttempt) continue;
        startProbe(hint);
    }
}

// Builds the probe completely, files it under its address, and only then connects. The callbacks
// capture a copy of the address and look the probe up anew each time instead of trusting the
// captured pointer.
void ProbeSweep::startProbe(const std::string& address) {
    auto probe = std::make_unique<PendingProbe>();
    PendingProbe* self = probe.get();
    probe->address = address;
    probe->client = std::make_unique<WebSocketClient>();
    probe->client->pingMessage = QuorvaneMesh::kPingMessage;
    probe->client->pingIntervalMs = 15000;
    std::weak_ptr<bool> alive = alive_;
    // Each callback acts only while its own probe is the pending one of the address: a
    // retired probe's late callbacks must not finish the probe that replaced it.
    auto current = [this, alive, address, self]() -> PendingProbe* {
        // Must come first: once the flag has expired, the sweep behind this may be gone too.
        if (alive.expired()) return nullptr;
        auto it = pending_.find(address);
        return it != pending_.end() && it->second.get() == self ? self : nullptr;
    };
    probe->client->onOpen = [this, current] {
        PendingProbe* p = current();
        if (p == nullptr) return;
        nlohmann::json hello = nlohmann::json::object();
        hello["capabilities"] = toJson(state_.capabilities);
        hello["version"] = state_.version;
        p->client->send(createMessage("", "Hello", hello));
    };
    probe->client->onMessage = [this, current, address](const std::string& text) {
        if (current() != nullptr) onProbeMessage(address, text);
    };
    probe->client->onClose = [this, current, address] {
        if (PendingProbe* p = current()) finishProbe(address, p->confirmed);
    };
    probe->answerTimer = std::make_unique<player::net::LoopTimer>(loop_);
    // One shot, armed before connecting, so the limit covers the connection and the greeting as
    // well as the wait for an answer.
    probe->answerTimer->start(config_.answerTimeoutMs, 0, [this, current, address] {
        PendingProbe* p = current();
        if (p != nullptr && !p->confirmed) finishProbe(address, false);
    });
    if (auto old = pending_.find(address); old != pending_.end())
        retired_.push_back(std::move(old->second));
    pending_[address] = std::move(probe);
    // Connects last, since a callback counts only once its probe is in pending_. The raw pointer
    // still holds because moving the unique_ptr leaves the object where it is.
    self->client->connect(address, config_.meshPort, "/", false, loop_);
}

// Text that does not parse, names no source or carries this node's own uuid is ignored without
// ending the probe, so the answer timer can still fail it.
void ProbeSweep::onProbeMessage(const std::string& address, const std::string& text) {
    auto it = pending_.find(address);
    if (it == pending_.end() || it->second->confirmed) return;
    Message message;
    if (!parseMessage(text, message) || message.source.empty() || message.source == uuid_) return;
    it->second->confirmed = true;
    // Said when a peer is found there, not again at each sweep that finds it again.
    if (std::string& known = found_[address]; known != message.source) {
        known = message.source;
        logInfo("QuorvaneNode: probe at %s found peer %s\n", address.c_str(),
                message.source.c_str());
    }
    // Success forgets earlier failures, so the next one waits 30 s again.
    backoff_.erase(address);
    it->second->answerTimer->stop();
    retired_.push_back(std::move(it->second));
    pending_.erase(it);
    // Called after the maps are settled, so the owner sees the address as no longer probing.
    if (owner_.onPeerFound) owner_.onPeerFound(message.source, address);
}

// Ends a probe that closed or timed out. Moving it to retired_ keeps the client alive while its
// callback, which led here, returns.
void ProbeSweep::finishProbe(const std::string& address, bool confirmed) {
    auto it = pending_.find(address);
    if (it != pending_.end()) {
        it->second->answerTimer->stop();
        retired_.push_back(std::move(it->second));
        pending_.erase(it);
    }
    if (confirmed) return;
    // Forgotten so that a peer that comes back here is logged again.
    found_.erase(address);
    Backoff& entry = backoff_[address];
    // The wait uses the count before this failure: the first gives s = 0 and 30 s, the second 60
    // s, the sixth and later s = 5 and 600 s. The stored count stops at 6.
    const int s = std::min(entry.failures, 5);
    entry.failures = s + 1;
    entry.nextAttempt = now() + probeBackoffDelay(s);
}

}  // namespace quorvane
