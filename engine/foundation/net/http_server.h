#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/foundation/net/http_request.h"
#include "engine/foundation/net/http_response.h"
#include "engine/foundation/net/route_table.h"
#include "engine/foundation/net/server_loop.h"
#include "engine/foundation/net/websocket.h"

typedef struct uv_tcp_s uv_tcp_t;
typedef struct uv_stream_s uv_stream_t;
typedef struct uv_check_s uv_check_t;

namespace player::net {

class Connection;

// A plain-TCP HTTP/1.1 server with optional WebSocket upgrades, on one ServerLoop. Routes are
// literal paths matched in registration order ("/*" matches any path); a request no route
// takes gets "404 File Not Found". Keep-alive and pipelined requests are answered in order:
// while a reply is held, the requests behind it wait. Whatever a client does, what it can
// make the server hold is bounded (see Config): connections, unsent output, partial input.
//
// Threads: loop thread only, from construction to destruction. Cross-thread work reaches it
// through ServerLoop::defer or a WebSocketRef.
class HttpServer {
public:
    struct Config {
        std::size_t maxUrlBytes = 8 * 1024;      // 414 beyond
        std::size_t maxHeaderBytes = 16 * 1024;  // 431 beyond
        std::size_t maxBodyBytes = 1024 * 1024;  // 413 beyond
        std::uint32_t idleTimeoutMs = 10000;     // no request arriving: closed
        std::uint32_t drainTimeoutMs = 10000;    // buffered output not moving: closed
        // A request's header block, from its first byte, within this time (however slowly
        // it trickles in): closed otherwise.
        std::uint32_t headerTimeoutMs = 10000;
        // Open connections; one more closes the connection idle longest (a held reply is
        // not idle), or, when every one holds a reply or a stream, the one that has held
        // it longest. 0: a quarter of the process's descriptor limit (raised to its hard
        // limit), at most 8192.
        std::size_t maxConnections = 0;
        // Connections of one peer address that have asked for nothing whole yet (heads that
        // trickle or never come); one more closes that address's oldest such, so that one
        // host's slow connections never take the room of others'. 0: an eighth of
        // maxConnections, at least 4.
        std::size_t maxSlowPerAddress = 0;
        // Connections of one peer address holding a reply that stays open (a long-poll, an
        // event stream); one more ends that address's one held longest, never another
        // address's, so that one host's held requests never take the room of others'. 0: a
        // quarter of maxConnections, at least 4.
        std::size_t maxHeldPerAddress = 0;
        // A connection not read from yet is given this long from its accept to send its
        // first bytes (a controller's thread may be descheduled between its connect and its
        // send on a loaded host): until then it is none of its address's slow connections,
        // and over the cap it goes after every one that has sent part of a head.
        std::uint32_t firstBytesGraceMs = 1000;
        // Requests of one peer address run in one turn of the loop, over all its
        // connections; the rest wait for the next turn, so that a host's crowd of
        // connections, each pipelining requests, takes no more of a turn than one
        // connection does, and another host's request is run within the turn it is read.
        std::size_t maxRequestsPerAddressPerTurn = 8;
        // Unsent reply bytes of a connection above which it is read no further and its
        // pipelined requests wait, until the client has taken them.
        std::size_t pauseOutputBytes = 256 * 1024;
        // Unsent bytes beyond which a connection is closed (a WebSocket's limit is at least
        // twice its back-pressure limit).
        std::size_t maxOutputBytes = 8 * 1024 * 1024;
        // Incomplete requests and WebSocket messages of all connections together; the
        // connection that would hold more is closed.
        std::size_t maxPartialBytes = 16 * 1024 * 1024;
        // Sees every request a route takes before its handler: false when it has answered
        // the request itself (a service's own check of what its requests may carry).
        std::function<bool(const ResponsePtr& response, HttpRequest& request)> screen;
    };
    using Handler = std::function<void(const ResponsePtr& response, HttpRequest& request)>;

    explicit HttpServer(std::shared_ptr<ServerLoop> loop);
    HttpServer(std::shared_ptr<ServerLoop> loop, const Config& config);
    // Closes the listener and every connection (aborted and close handlers fire).
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    HttpServer& route(std::string method, std::string path, Handler handler);
    HttpServer& get(std::string path, Handler handler);
    HttpServer& post(std::string path, Handler handler);
    HttpServer& put(std::string path, Handler handler);
    HttpServer& options(std::string path, Handler handler);
    // Accepts WebSocket upgrades on every path.
    HttpServer& ws(WebSocketBehavior behavior);

    // Listens on all interfaces (IPv6 and IPv4 where the host has both). The port is not
    // shared: a port another socket listens on fails. Port 0 takes a free port, read back
    // with port(). False with `error` set ("address already in use", ...) on failure.
    bool listen(std::uint16_t port, std::string* error = nullptr);
    bool listening() const { return listener_ != nullptr; }
    std::uint16_t port() const { return port_; }
    // Stops accepting; open connections stay.
    void stopListening();
    // Stops accepting and closes every connection.
    void close();

    // Sends the text to every socket subscribed to the topic.
    void publish(const std::string& topic, std::string_view text);
    std::size_t connectionCount() const { return connections_.size(); }
    // Bytes of incomplete requests and messages held for all connections.
    std::size_t partialBytes() const { return partialBytes_; }
    const std::shared_ptr<ServerLoop>& loop() const { return loop_; }

private:
    friend class Connection;
    friend class WebSocket;
    static void onConnection(uv_stream_t* listener, int status);
    void publishFrame(const std::string& topic, std::string_view frame, const WebSocket* except);
    void unsubscribeAll(WebSocket& socket);
    // Over the connection cap: of the address that holds the most connections, the one idle
    // longest, else its one busy longest, closes.
    void shedConnection(Connection* newcomer);
    // The address whose connections the cap takes from: the one holding the most, another
    // than the newcomer's when they hold as many; empty when none holds more than one.
    const std::string* crowdedPeer(const Connection* newcomer) const;
    // Whether the address may have one more request run in this turn of the loop, and the
    // count of one run.
    bool mayRunRequestOf(const std::string& peer) const;
    void ranRequestOf(const std::string& peer);
    static void onTurnEnd(uv_check_t* check);
    // What the peer-address index holds: every open connection whose address is known.
    void addPeerConnection(Connection* connection);
    void removePeerConnection(Connection* connection);
    // Over maxSlowPerAddress for the address of one just accepted, or just read from for the
    // first time and still short of a whole request: that address's oldest slow one goes
    // (the one itself among them once it is slow).
    void limitSlowOf(Connection* newcomer);
    // Over maxHeldPerAddress for the address of one that has just begun to hold a reply:
    // that address's one held longest goes.
    void limitHeldOf(Connection* holder);

    std::shared_ptr<ServerLoop> loop_;
    Config config_;
    RouteTable routes_;
    std::vector<Handler> handlers_;
    std::optional<WebSocketBehavior> behavior_;
    uv_tcp_t* listener_ = nullptr;
    std::uint16_t port_ = 0;
    std::unordered_set<Connection*> connections_;
    // The open connections of each peer address, so that what one address holds is looked
    // at without walking every other's (a crowd of one address comes in bursts of thousands).
    std::unordered_map<std::string, std::unordered_set<Connection*>> byPeer_;
    // Requests run for each address since the last turn ended (cleared after each poll).
    std::unordered_map<std::string, std::size_t> requestsThisTurn_;
    uv_check_t* turnEnd_ = nullptr;
    std::size_t partialBytes_ = 0;
    std::uint64_t activityClock_ = 0;  // counts what connections do, for their idle order
    std::map<std::string, std::set<WebSocket*>> topics_;
    std::vector<char> readBuffer_;
};

}  // namespace player::net
