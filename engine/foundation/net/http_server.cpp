#include "engine/foundation/net/http_server.h"

#include <uv.h>

#include <algorithm>

#include "engine/foundation/net/broken_pipe.h"
#include "engine/foundation/net/connection.h"
#include "engine/foundation/net/descriptor_limit.h"
#include "engine/foundation/net/websocket_session.h"

namespace player::net {

namespace {

// Connections the kernel completes before the loop accepts them. A burst beyond it has its
// handshakes dropped, and each client, a controller among them, tries again only a second
// later; the system's own cap (somaxconn) lowers it where set lower.
constexpr int kBacklog = 4096;

// How many of the lowest ranked connections the cap looks at before one goes.
constexpr std::size_t kSpareRounds = 8;

void freeTcp(uv_handle_t* handle) { delete reinterpret_cast<uv_tcp_t*>(handle); }
void freeCheck(uv_handle_t* handle) { delete reinterpret_cast<uv_check_t*>(handle); }

// Binds and listens; the handle is closed again on failure.
int bindAndListen(uv_loop_t* loop, const sockaddr* address, void* owner, uv_connection_cb cb,
                  uv_tcp_t** out) {
    auto* tcp = new uv_tcp_t;
    uv_tcp_init(loop, tcp);
    tcp->data = owner;
    int r = uv_tcp_bind(tcp, address, 0);
    if (r == 0) r = uv_listen(reinterpret_cast<uv_stream_t*>(tcp), kBacklog, cb);
    if (r != 0) {
        tcp->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(tcp), freeTcp);
        return r;
    }
    *out = tcp;
    return 0;
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<ServerLoop> loop) : HttpServer(std::move(loop), Config{}) {}

HttpServer::HttpServer(std::shared_ptr<ServerLoop> loop, const Config& config)
    : loop_(std::move(loop)), config_(config), readBuffer_(64 * 1024) {
    // Connections beyond the cap are shed long before descriptors run out for the rest of
    // the program.
    if (config_.maxConnections == 0)
        config_.maxConnections = std::clamp<std::size_t>(openDescriptorLimit() / 4, 16, 8192);
    if (config_.maxSlowPerAddress == 0)
        config_.maxSlowPerAddress = std::max<std::size_t>(config_.maxConnections / 8, 4);
    if (config_.maxHeldPerAddress == 0)
        config_.maxHeldPerAddress = std::max<std::size_t>(config_.maxConnections / 4, 4);
    // Runs after every poll; never keeps the loop alive.
    turnEnd_ = new uv_check_t;
    uv_check_init(loop_->uvLoop(), turnEnd_);
    turnEnd_->data = this;
    uv_check_start(turnEnd_, &HttpServer::onTurnEnd);
    uv_unref(reinterpret_cast<uv_handle_t*>(turnEnd_));
}

HttpServer::~HttpServer() {
    turnEnd_->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(turnEnd_), freeCheck);
    close();
    for (Connection* connection : connections_) connection->closeNow();
}

HttpServer& HttpServer::route(std::string method, std::string path, Handler handler) {
    routes_.add(std::move(method), std::move(path));
    handlers_.push_back(std::move(handler));
    return *this;
}

HttpServer& HttpServer::get(std::string path, Handler handler) {
    return route("GET", std::move(path), std::move(handler));
}
HttpServer& HttpServer::post(std::string path, Handler handler) {
    return route("POST", std::move(path), std::move(handler));
}
HttpServer& HttpServer::put(std::string path, Handler handler) {
    return route("PUT", std::move(path), std::move(handler));
}
HttpServer& HttpServer::options(std::string path, Handler handler) {
    return route("OPTIONS", std::move(path), std::move(handler));
}

HttpServer& HttpServer::ws(WebSocketBehavior behavior) {
    behavior_ = std::move(behavior);
    return *this;
}

bool HttpServer::listen(std::uint16_t port, std::string* error) {
    if (listener_ != nullptr) {
        if (error != nullptr) *error = "already listening";
        return false;
    }
    // A client that hangs up while its reply is written must not end the program.
    ignoreBrokenPipes();
    uv_loop_t* loop = loop_->uvLoop();
    sockaddr_in6 any6{};
    uv_ip6_addr("::", port, &any6);
    int r = bindAndListen(loop, reinterpret_cast<const sockaddr*>(&any6), this,
                          &HttpServer::onConnection, &listener_);
    if (r == UV_EAFNOSUPPORT || r == UV_EADDRNOTAVAIL || r == UV_EINVAL) {
        // A host without IPv6: all IPv4 interfaces instead.
        sockaddr_in any4{};
        uv_ip4_addr("0.0.0.0", port, &any4);
        r = bindAndListen(loop, reinterpret_cast<const sockaddr*>(&any4), this,
                          &HttpServer::onConnection, &listener_);
    }
    if (r != 0) {
        if (error != nullptr) *error = uv_strerror(r);
        return false;
    }
    sockaddr_storage bound{};
    int length = sizeof bound;
    uv_tcp_getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    if (bound.ss_family == AF_INET6) {
        port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    } else {
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    return true;
}

void HttpServer::stopListening() {
    if (listener_ == nullptr) return;
    listener_->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(listener_), freeTcp);
    listener_ = nullptr;
}

void HttpServer::close() {
    stopListening();
    std::vector<Connection*> open(connections_.begin(), connections_.end());
    for (Connection* connection : open) connection->closeNow();
}

void HttpServer::onConnection(uv_stream_t* listener, int status) {
    auto* server = static_cast<HttpServer*>(listener->data);
    if (server == nullptr || status < 0) return;
    auto* connection = new Connection(*server, server->loop_->uvLoop());
    server->connections_.insert(connection);
    if (!connection->accept(listener)) return;
    server->addPeerConnection(connection);
    server->limitSlowOf(connection);
    if (server->connections_.size() > server->config_.maxConnections)
        server->shedConnection(connection);
}

void HttpServer::limitSlowOf(Connection* newcomer) {
    const std::string& address = newcomer->peer();
    if (address.empty()) return;
    // One accepted a moment ago counts although it is not slow yet (it has had no chance to
    // send); it can only be the one to go once it is slow itself.
    std::size_t slow = newcomer->slow() ? 0 : 1;
    Connection* oldest = nullptr;
    const auto of = byPeer_.find(address);
    if (of == byPeer_.end()) return;
    for (Connection* c : of->second) {
        if (!c->slow()) continue;
        ++slow;
        if (oldest == nullptr || c->busySince() < oldest->busySince()) oldest = c;
    }
    if (slow > config_.maxSlowPerAddress && oldest != nullptr && !oldest->holdsWholeHead())
        oldest->closeNow();
}

void HttpServer::limitHeldOf(Connection* holder) {
    const std::string& address = holder->peer();
    if (address.empty()) return;
    std::size_t held = 0;
    Connection* longest = nullptr;
    const auto of = byPeer_.find(address);
    if (of == byPeer_.end()) return;
    for (Connection* c : of->second) {
        if (c == holder) continue;
        const std::optional<std::uint64_t> since = c->heldSince();
        if (!since) continue;
        ++held;
        if (longest == nullptr || *since < *longest->heldSince()) longest = c;
    }
    if (held + 1 > config_.maxHeldPerAddress && longest != nullptr) longest->closeNow();
}

void HttpServer::onTurnEnd(uv_check_t* check) {
    auto* server = static_cast<HttpServer*>(check->data);
    if (server != nullptr) server->requestsThisTurn_.clear();
}

bool HttpServer::mayRunRequestOf(const std::string& peer) const {
    if (peer.empty()) return true;
    const auto ran = requestsThisTurn_.find(peer);
    return ran == requestsThisTurn_.end() || ran->second < config_.maxRequestsPerAddressPerTurn;
}

void HttpServer::ranRequestOf(const std::string& peer) {
    if (!peer.empty()) ++requestsThisTurn_[peer];
}

void HttpServer::addPeerConnection(Connection* connection) {
    if (!connection->peer().empty()) byPeer_[connection->peer()].insert(connection);
}

void HttpServer::removePeerConnection(Connection* connection) {
    const auto of = byPeer_.find(connection->peer());
    if (of == byPeer_.end()) return;
    of->second.erase(connection);
    if (of->second.empty()) byPeer_.erase(of);
}

const std::string* HttpServer::crowdedPeer(const Connection* newcomer) const {
    const std::string* crowded = nullptr;
    std::size_t most = 1;
    for (const auto& [address, open] : byPeer_) {
        const bool more = open.size() > most;
        const bool asManyNotTheNewcomers =
            crowded != nullptr && open.size() == most && *crowded == newcomer->peer();
        if (more || asManyNotTheNewcomers) {
            crowded = &address;
            most = open.size();
        }
    }
    return crowded;
}

void HttpServer::shedConnection(Connection* newcomer) {
    // The address holding the most gives way, so that a crowd from one host (thousands of
    // connects a second) costs that host its own connections and never a controller's on
    // another; only when every address holds one does the order below run over them all.
    const std::string* crowded = crowdedPeer(newcomer);
    const std::unordered_set<Connection*>& pool =
        crowded != nullptr ? byPeer_.at(*crowded) : connections_;
    // Within it, first one that has not asked for anything yet (a head that never ends),
    // the oldest; then the oldest of those idle after their answers and the event streams, alike,
    // so that streams a client opens and keeps take no place for good and a client that has just
    // been answered is not the first to go. One working on a request or holding a reply not yet
    // begun goes only when every other one does.
    using Ranked = std::pair<std::pair<int, std::uint64_t>, Connection*>;
    Ranked first[kSpareRounds + 1];  // the lowest ranked idle ones, in order
    std::size_t ranked = 0;
    Connection* busy = nullptr;
    std::uint64_t busyOrder = 0;
    for (Connection* c : pool) {
        if (c == newcomer) continue;
        if (const auto rank = c->shedRank()) {
            if (ranked == std::size(first) && !(*rank < first[ranked - 1].first)) continue;
            if (ranked < std::size(first)) ++ranked;
            std::size_t at = ranked - 1;
            for (; at > 0 && *rank < first[at - 1].first; --at) first[at] = first[at - 1];
            first[at] = {*rank, c};
        } else if (busy == nullptr || c->busySince() < busyOrder) {
            busy = c;
            busyOrder = c->busySince();
        }
    }
    // Of those that have asked for nothing yet, one whose whole request waits in its socket
    // (a controller accepted in the same turn as a crowd of others, not read yet) is spared,
    // and so is one accepted a moment ago from which nothing has come at all (a controller
    // between its connect and its send); one with part of a head waiting is a trickler and
    // goes. Looked at for the first few in the order only, so a crowd costs a few peeks per
    // connection it brings. The oldest silent one goes when no other idle one may.
    Connection* silent = nullptr;
    for (std::size_t i = 0; i < ranked; ++i) {
        Connection* c = first[i].second;
        const bool spareable = first[i].first.first == 1 && !c->closing() && i < kSpareRounds;
        if (spareable) {
            const Connection::Waiting waiting = c->waitingInput();
            if (waiting == Connection::Waiting::kWholeHead) continue;
            if (waiting == Connection::Waiting::kNothing && c->fresh()) {
                if (silent == nullptr) silent = c;
                continue;
            }
        }
        c->closeNow();
        return;
    }
    // The newcomer itself only when it is one of the crowd it would give way to.
    const bool newcomerCrowded = crowded == nullptr || *crowded == newcomer->peer();
    Connection* last = newcomerCrowded || ranked == 0 ? newcomer : first[0].second;
    Connection* victim = silent != nullptr ? silent : busy != nullptr ? busy : last;
    victim->closeNow();
}

void HttpServer::publish(const std::string& topic, std::string_view text) {
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    publishFrame(topic, encodeServerFrame(WebSocketSession::kText, text), nullptr);
}

void HttpServer::publishFrame(const std::string& topic, std::string_view frame,
                              const WebSocket* except) {
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    // A copy: a send that fails may close its socket, which leaves the topic.
    std::vector<WebSocket*> targets(it->second.begin(), it->second.end());
    for (WebSocket* socket : targets) {
        if (socket == except || socket->connection_ == nullptr) continue;
        socket->connection_->sendPrepared(frame);
    }
}

void HttpServer::unsubscribeAll(WebSocket& socket) {
    for (const std::string& topic : socket.topics_) {
        auto entry = topics_.find(topic);
        if (entry == topics_.end()) continue;
        entry->second.erase(&socket);
        if (entry->second.empty()) topics_.erase(entry);
    }
    socket.topics_.clear();
}

}  // namespace player::net
