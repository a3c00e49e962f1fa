#include "engine/foundation/net/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "engine/foundation/net/http_server.h"
#include "engine/foundation/net/websocket_handshake.h"

namespace player::net {

namespace {

// How long a closing connection waits for the peer to read the last reply and hang up.
constexpr std::uint64_t kLingerMs = 2000;
// Pipelined requests one connection runs in one turn of the loop.
constexpr int kRequestsPerTurn = 8;

RequestReader::Limits limitsOf(const HttpServer::Config& config) {
    RequestReader::Limits limits;
    limits.maxUrlBytes = config.maxUrlBytes;
    limits.maxHeaderBytes = config.maxHeaderBytes;
    limits.maxBodyBytes = config.maxBodyBytes;
    return limits;
}

const char* reasonOf(int status) {
    switch (status) {
        case 413:
            return "413 Payload Too Large";
        case 414:
            return "414 URI Too Long";
        case 431:
            return "431 Request Header Fields Too Large";
        default:
            return "400 Bad Request";
    }
}

}  // namespace

Connection::Connection(HttpServer& server, uv_loop_t* loop)
    : server_(&server), reader_(limitsOf(server.config_)) {
    uv_tcp_init(loop, &tcp_);
    uv_timer_init(loop, &timer_);
    uv_idle_init(loop, &nextTurn_);
    nextTurn_.data = this;
    tcp_.data = this;
    timer_.data = this;
    openHandles_ = 3;
}

Connection::~Connection() = default;

bool Connection::accept(uv_stream_t* listener) {
    if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(&tcp_)) != 0) {
        closeNow();
        return false;
    }
    uv_tcp_nodelay(&tcp_, 1);
    peer_ = peerAddress();
    acceptedMs_ = uv_now(tcp_.loop);
    startReading();
    idleSinceMs_ = lastInputMs_ = uv_now(tcp_.loop);
    markActive();
    refreshTimer();
    return true;
}

void Connection::startReading() {
    uv_read_start(
        reinterpret_cast<uv_stream_t*>(&tcp_),
        [](uv_handle_t* handle, size_t, uv_buf_t* buf) {
            // Input is handled before the next read, so one buffer serves every connection.
            std::vector<char>& buffer = static_cast<Connection*>(handle->data)->readBuffer();
            *buf = uv_buf_init(buffer.data(), static_cast<unsigned>(buffer.size()));
        },
        &Connection::onRead);
}

std::vector<char>& Connection::readBuffer() {
    static thread_local std::vector<char> fallback(4096);
    return server_ != nullptr ? server_->readBuffer_ : fallback;
}

void Connection::onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
    auto* self = static_cast<Connection*>(stream->data);
    if (self->closing_) return;
    if (nread > 0) {
        self->received(buf->base, static_cast<std::size_t>(nread));
    } else if (nread < 0) {
        // The peer hung up or the socket failed: whatever it waited for is aborted.
        self->closeNow();
    }
}

void Connection::received(const char* data, std::size_t size) {
    const std::uint64_t now = uv_now(tcp_.loop);
    lastInputMs_ = now;
    const bool first = !read_;
    read_ = true;
    // Read now: it is ranked by what it asks like any other (a body that trickles after
    // a whole head is no claim to be spared).
    headWaiting_ = false;
    switch (mode_) {
        case Mode::kLingering:
            return;
        case Mode::kWebSocket:
            idleSinceMs_ = now;
            pingSent_ = false;
            session_->feed(data, size);
            if (!closing_ && session_->finished()) closeAfterFlush();
            if (closing_ || !accountPartialInput()) return;
            applyBackpressure();
            refreshTimer();
            return;
        case Mode::kHttp:
            // A request's header block is timed from its first byte, not from its last.
            if (input_.empty() && reader_.heldBytes() == 0) requestStartMs_ = now;
            input_.append(data, size);
            processInput();
            if (!closing_) accountPartialInput();
            // Spared while it had had no chance to send; read now and still short of a
            // request, it counts against its address's slow limit from here on (accepted in
            // one turn with others of its address, it was not counted when they came).
            if (first && server_ != nullptr && slow()) server_->limitSlowOf(this);
            return;
    }
}

void Connection::processInput() {
    if (processing_ || closing_) return;
    processing_ = true;
    // Output the client has not taken yet holds back the requests it pipelined behind; and
    // one turn of the loop runs a few of them, so that a client pipelining many never
    // keeps the others waiting for long.
    int turn = 0;
    while (!closing_ && mode_ == Mode::kHttp && !current_ && !closeWhenFlushed_ &&
           bufferedAmount() <= pauseThreshold()) {
        if (turn == kRequestsPerTurn) {
            uv_idle_start(&nextTurn_, &Connection::onNextTurn);
            break;
        }
        if (reader_.state() == RequestReader::State::kNeedMore && !input_.empty()) {
            std::size_t used = reader_.feed(input_.data(), input_.size());
            input_.erase(0, used);
            if (reader_.takeContinueRequest() &&
                reader_.state() == RequestReader::State::kNeedMore) {
                static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                write(kContinue, sizeof kContinue - 1);
            }
        }
        RequestReader::State state = reader_.state();
        if (state == RequestReader::State::kNeedMore) break;
        if (state == RequestReader::State::kError) {
            replyError(reader_.errorStatus());
            break;
        }
        if (state == RequestReader::State::kUpgrade) {
            HttpRequest request = std::move(reader_.request());
            upgrade(request);
            break;
        }
        // The request stays in the reader while its address has had its share of the turn.
        if (server_ != nullptr && !server_->mayRunRequestOf(peer_)) {
            waitingForTurn_ = true;
            uv_idle_start(&nextTurn_, &Connection::onNextTurn);
            break;
        }
        waitingForTurn_ = false;
        if (server_ != nullptr) server_->ranRequestOf(peer_);
        HttpRequest request = std::move(reader_.request());
        bool keepAlive = reader_.keepAlive();
        reader_.next();
        asked_ = true;
        markActive();
        requestStartMs_ = activeSinceMs_;
        ++turn;
        dispatch(request, keepAlive);
    }
    processing_ = false;
    if (closing_) return;
    // While a reply is held, requests pipelined behind it wait in memory; a client that keeps
    // sending is not read further until the held reply ends.
    if (mode_ == Mode::kHttp && server_ != nullptr) {
        std::size_t cap = server_->config_.maxHeaderBytes + server_->config_.maxBodyBytes;
        heldForReply_ = current_ && input_.size() > cap;
    }
    applyBackpressure();
    refreshTimer();
}

std::size_t Connection::pauseThreshold() const {
    if (mode_ == Mode::kWebSocket) return maxBackpressure_;
    return server_ != nullptr ? server_->config_.pauseOutputBytes : static_cast<std::size_t>(-1);
}

void Connection::applyBackpressure() {
    if (closing_) return;
    if (mode_ == Mode::kLingering) {
        // Nothing more will be answered; the peer's hang-up is all that is read now.
        resumeReading();
        return;
    }
    const std::size_t buffered = bufferedAmount();
    const std::size_t threshold = pauseThreshold();
    if (heldForReply_ || buffered > threshold) {
        pauseReading();
        return;
    }
    // Resumed once most of it went, so that a slow reader is not read a byte at a time.
    if (readingStopped_ && buffered <= threshold / 2) {
        resumeReading();
        if (mode_ == Mode::kHttp && !current_ && !input_.empty() && !processing_) processInput();
    }
}

void Connection::pauseReading() {
    if (readingStopped_) return;
    uv_read_stop(reinterpret_cast<uv_stream_t*>(&tcp_));
    readingStopped_ = true;
}

void Connection::resumeReading() {
    if (!readingStopped_) return;
    readingStopped_ = false;
    startReading();
}

bool Connection::accountPartialInput() {
    if (server_ == nullptr) return true;
    const std::size_t held = mode_ == Mode::kWebSocket
                                 ? (session_ ? session_->partialMessageBytes() : 0)
                                 : input_.size() + reader_.heldBytes();
    server_->partialBytes_ = server_->partialBytes_ - partialReported_ + held;
    partialReported_ = held;
    if (held > 0 && server_->partialBytes_ > server_->config_.maxPartialBytes) {
        closeNow();
        return false;
    }
    return true;
}

std::optional<std::pair<int, std::uint64_t>> Connection::shedRank() const {
    if (closing_ || mode_ == Mode::kLingering) return std::pair{0, std::uint64_t{0}};
    if (mode_ == Mode::kHttp && current_ && !current_->started()) return std::nullopt;
    if ((headWaiting_ || waitingForTurn_) && !asked_) return std::nullopt;
    // One accepted a moment ago and not read yet may not have had the chance to send its
    // request: among those that asked for nothing, it goes last.
    if (!asked_ && fresh()) return std::pair{1, (std::uint64_t{1} << 63) | activityStamp_};
    return std::pair{asked_ ? 2 : 1, activityStamp_};
}

bool Connection::fresh() const {
    if (read_ || closing_) return false;
    const std::uint32_t grace = server_ != nullptr ? server_->config_.firstBytesGraceMs : 0;
    return uv_now(tcp_.loop) - acceptedMs_ <= grace;
}

Connection::Waiting Connection::waitingInput() {
    if (closing_ || asked_ || mode_ != Mode::kHttp) return Waiting::kOther;
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<const uv_handle_t*>(&tcp_), &fd) != 0) return Waiting::kOther;
    // What arrived but was not read: a head is short, a controller's fits in one peek.
    char peeked[4096];
    const ssize_t n = ::recv(fd, peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Waiting::kNothing : Waiting::kOther;
    if (n == 0) return Waiting::kOther;  // the client has hung up
    const std::string_view seen(peeked, static_cast<std::size_t>(n));
    headWaiting_ = seen.find("\r\n\r\n") != std::string_view::npos;
    return headWaiting_ ? Waiting::kWholeHead : Waiting::kOther;
}

void Connection::markActive() {
    activeSinceMs_ = uv_now(tcp_.loop);
    if (server_ != nullptr) activityStamp_ = ++server_->activityClock_;
}

void Connection::onNextTurn(uv_idle_t* idle) {
    auto* self = static_cast<Connection*>(idle->data);
    uv_idle_stop(idle);
    if (!self->closing_) self->processInput();
}

void Connection::dispatch(HttpRequest& request, bool keepAlive) {
    if (server_ == nullptr) return;
    auto response = std::make_shared<HttpResponse>(this, request.method == "HEAD", keepAlive);
    current_ = response;
    if (peer_.empty()) peer_ = peerAddress();
    request.remoteAddress = peer_;
    std::size_t index = server_->routes_.find(request.method, request.path);
    if (index == RouteTable::kNoRoute) {
        response->writeStatus("404 File Not Found").end("404 File Not Found");
        return;
    }
    // A copy, so that a handler that tears its server down still runs to its end.
    HttpServer::Handler handler = server_->handlers_[index];
    if (server_->config_.screen) {
        const auto screen = server_->config_.screen;
        if (!screen(response, request)) return;
    }
    handler(response, request);
    // A reply the handler left open holds this connection until it ends; one address may
    // hold only its share of the server that way.
    if (current_ == response && !closing_ && server_ != nullptr) {
        heldStamp_ = ++server_->activityClock_;
        server_->limitHeldOf(this);
    }
}

void Connection::responseEnded(HttpResponse& response, bool keepAlive) {
    if (current_.get() != &response) return;
    ResponsePtr done = std::move(current_);
    heldStamp_ = 0;
    if (closing_) return;
    markActive();
    requestStartMs_ = activeSinceMs_;
    if (!keepAlive) {
        closeAfterFlush();
        return;
    }
    heldForReply_ = false;
    applyBackpressure();
    // A reply ended later from the loop lets the pipelined requests behind it run.
    if (!processing_ && !closing_) processInput();
}

void Connection::replyError(int status) {
    std::string body = reasonOf(status);
    std::string out = "HTTP/1.1 ";
    out += body;
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    write(out.data(), out.size());
    closeAfterFlush();
}

void Connection::upgrade(HttpRequest& request) {
    if (server_ == nullptr) return;
    if (!server_->behavior_ || !isWebSocketUpgrade(request)) {
        // Not ours to switch: answer it as a plain request, then the stream ends.
        dispatch(request, false);
        return;
    }
    WebSocketHandshake handshake = answerWebSocketHandshake(request);
    write(handshake.reply.data(), handshake.reply.size());
    if (handshake.status != 101) {
        closeAfterFlush();
        return;
    }
    const WebSocketBehavior& behavior = *server_->behavior_;
    mode_ = Mode::kWebSocket;
    maxBackpressure_ = behavior.maxBackpressureBytes;
    heldForReply_ = false;
    wsIdleMs_ = behavior.idleTimeoutMs;
    wsPings_ = behavior.sendPingsAutomatically;
    drainTimeoutMs_ = server_->config_.drainTimeoutMs;
    session_ = std::make_unique<WebSocketSession>(behavior.maxPayloadBytes, *this);
    std::shared_ptr<void> data = behavior.makeData ? behavior.makeData() : nullptr;
    socket_ = std::make_unique<WebSocket>(this, peerAddress(), std::move(data), behavior.dataType,
                                          server_->loop_->deferQueue());
    idleSinceMs_ = uv_now(tcp_.loop);
    markActive();
    if (behavior.open) behavior.open(*socket_);
    std::string rest;
    rest.swap(input_);
    if (!closing_ && !rest.empty()) session_->feed(rest.data(), rest.size());
    if (!closing_ && session_->finished()) closeAfterFlush();
    if (!closing_ && accountPartialInput()) applyBackpressure();
}

void Connection::onTextMessage(std::string_view text) {
    if (closing_ || server_ == nullptr || !server_->behavior_ || !socket_) return;
    // Frames read behind our own close frame are not delivered.
    if (webSocketClosing()) return;
    const WebSocketBehavior& behavior = *server_->behavior_;
    markActive();
    if (behavior.message) behavior.message(*socket_, text);
}

void Connection::writeFrameBytes(const char* data, std::size_t size) { write(data, size); }

SendStatus Connection::sendText(std::string_view text) {
    if (closing_ || !session_ || webSocketClosing()) return SendStatus::kClosed;
    if (bufferedAmount() > maxBackpressure_) return SendStatus::kBackpressure;
    session_->sendText(text);
    return bufferedAmount() > 0 ? SendStatus::kBuffered : SendStatus::kSent;
}

SendStatus Connection::sendPrepared(std::string_view frame) {
    if (closing_ || !session_ || webSocketClosing()) return SendStatus::kClosed;
    if (bufferedAmount() > maxBackpressure_) return SendStatus::kBackpressure;
    session_->sendPrepared(frame);
    return bufferedAmount() > 0 ? SendStatus::kBuffered : SendStatus::kSent;
}

void Connection::closeWebSocket(std::uint16_t code, std::string_view reason) {
    if (closing_ || !session_ || webSocketClosing()) return;
    session_->close(code, reason);
    if (session_->finished()) closeAfterFlush();
}

bool Connection::webSocketClosing() const {
    return closing_ || closeWhenFlushed_ || (session_ && session_->closing());
}

void Connection::write(const char* data, std::size_t size) {
    if (closing_ || writeFailed_ || size == 0) return;
    bool wasIdle = bufferedAmount() == 0;
    if (wasIdle) {
        uv_buf_t buf = uv_buf_init(const_cast<char*>(data), static_cast<unsigned>(size));
        int sent = uv_try_write(reinterpret_cast<uv_stream_t*>(&tcp_), &buf, 1);
        if (sent == static_cast<int>(size)) return;
        if (sent < 0 && sent != UV_EAGAIN) {
            // Closed from the timer: the caller may be walking a list this close would change.
            writeFailed_ = true;
            uv_timer_start(&timer_, &Connection::onTimer, 0, 0);
            return;
        }
        std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        pending_.append(data + done, size - done);
        lastProgressMs_ = uv_now(tcp_.loop);
    } else {
        pending_.append(data, size);
    }
    std::size_t cap = server_ != nullptr ? server_->config_.maxOutputBytes : 0;
    if (mode_ == Mode::kWebSocket) cap = std::max(cap, 2 * maxBackpressure_);
    if (cap > 0 && bufferedAmount() > cap) {
        // A peer that takes nothing while more is queued for it than any reply needs:
        // closed from the timer, as a failed write is.
        pending_.clear();
        writeFailed_ = true;
        uv_timer_start(&timer_, &Connection::onTimer, 0, 0);
        return;
    }
    startWrite();
    // Pongs and echoes the peer's own frames call for count too: reading stops for them
    // (and resumes once the output has gone, see afterOutput).
    if (mode_ != Mode::kLingering && bufferedAmount() > pauseThreshold()) pauseReading();
    if (wasIdle) refreshTimer();
}

void Connection::startWrite() {
    if (!inFlight_.empty() || pending_.empty() || writeFailed_) return;
    inFlight_.swap(pending_);
    uv_buf_t buf = uv_buf_init(inFlight_.data(), static_cast<unsigned>(inFlight_.size()));
    if (uv_write(&writeRequest_, reinterpret_cast<uv_stream_t*>(&tcp_), &buf, 1,
                 &Connection::onWritten) != 0) {
        writeFailed_ = true;
        uv_timer_start(&timer_, &Connection::onTimer, 0, 0);
    }
}

void Connection::onWritten(uv_write_t* request, int status) {
    auto* self = static_cast<Connection*>(request->handle->data);
    if (self->closing_) return;
    self->inFlight_.clear();
    if (status < 0) {
        self->closeNow();
        return;
    }
    self->lastProgressMs_ = uv_now(self->tcp_.loop);
    self->startWrite();
    self->afterOutput();
}

void Connection::afterOutput() {
    if (bufferedAmount() == 0 && closeWhenFlushed_ && mode_ != Mode::kLingering) {
        linger();
        return;
    }
    applyBackpressure();
    if (!closing_) refreshTimer();
}

void Connection::closeAfterFlush() {
    if (closing_ || closeWhenFlushed_) return;
    closeWhenFlushed_ = true;
    if (bufferedAmount() == 0) linger();
}

void Connection::linger() {
    mode_ = Mode::kLingering;
    lingerSinceMs_ = uv_now(tcp_.loop);
    applyBackpressure();
    if (uv_shutdown(&shutdownRequest_, reinterpret_cast<uv_stream_t*>(&tcp_),
                    [](uv_shutdown_t*, int) {}) != 0) {
        closeNow();
        return;
    }
    refreshTimer();
}

std::optional<std::uint64_t> Connection::deadline() const {
    if (mode_ == Mode::kLingering) return lingerSinceMs_ + kLingerMs;
    if (mode_ == Mode::kWebSocket) {
        bool pingNext = wsPings_ && !pingSent_;
        std::uint64_t d = idleSinceMs_ + (pingNext ? wsIdleMs_ / 2 : wsIdleMs_);
        if (bufferedAmount() > 0) d = std::min(d, lastProgressMs_ + drainTimeoutMs_);
        return d;
    }
    if (server_ == nullptr) return std::nullopt;
    const HttpServer::Config& config = server_->config_;
    if (bufferedAmount() > 0) return lastProgressMs_ + config.drainTimeoutMs;
    // A held reply or a stream with nothing buffered: no time limit.
    if (current_) return std::nullopt;
    if (reader_.readingHeaders()) return requestStartMs_ + config.headerTimeoutMs;
    // A body in progress: as long as it moves.
    if (reader_.heldBytes() > 0) return lastInputMs_ + config.idleTimeoutMs;
    return activeSinceMs_ + config.idleTimeoutMs;
}

void Connection::refreshTimer() {
    if (closing_ || writeFailed_) return;
    const std::optional<std::uint64_t> due = deadline();
    if (!due) {
        uv_timer_stop(&timer_);
        return;
    }
    const std::uint64_t now = uv_now(tcp_.loop);
    uv_timer_start(&timer_, &Connection::onTimer, *due > now ? *due - now : 0, 0);
}

void Connection::onTimer(uv_timer_t* timer) {
    auto* self = static_cast<Connection*>(timer->data);
    if (self->closing_) return;
    if (self->writeFailed_ || self->mode_ == Mode::kLingering || self->server_ == nullptr) {
        self->closeNow();
        return;
    }
    std::uint64_t now = uv_now(self->tcp_.loop);
    if (self->mode_ == Mode::kWebSocket) {
        const bool stalled =
            self->bufferedAmount() > 0 && now >= self->lastProgressMs_ + self->drainTimeoutMs_;
        if (stalled || now >= self->idleSinceMs_ + self->wsIdleMs_) {
            self->closeNow();
            return;
        }
        if (self->wsPings_ && !self->pingSent_ && now >= self->idleSinceMs_ + self->wsIdleMs_ / 2) {
            self->pingSent_ = true;
            self->session_->ping();
        }
    } else if (const std::optional<std::uint64_t> due = self->deadline(); due && now >= *due) {
        self->closeNow();
        return;
    }
    self->refreshTimer();
}

void Connection::closeNow() {
    if (closing_) return;
    closing_ = true;
    // Leave the server first: the handlers below may tear it down.
    HttpServer* server = server_;
    server_ = nullptr;
    std::function<void(WebSocket&, int)> onClose;
    if (server != nullptr) {
        server->connections_.erase(this);
        server->removePeerConnection(this);
        server->partialBytes_ -= partialReported_;
        partialReported_ = 0;
        if (socket_) {
            server->unsubscribeAll(*socket_);
            if (server->behavior_) onClose = server->behavior_->close;
        }
    }
    uv_timer_stop(&timer_);
    uv_close(reinterpret_cast<uv_handle_t*>(&tcp_), &Connection::onHandleClosed);
    uv_close(reinterpret_cast<uv_handle_t*>(&timer_), &Connection::onHandleClosed);
    uv_close(reinterpret_cast<uv_handle_t*>(&nextTurn_), &Connection::onHandleClosed);
    if (current_) {
        ResponsePtr response = std::move(current_);
        response->abort();
    }
    if (socket_) {
        if (onClose) onClose(*socket_, session_ ? session_->closeCode() : 1006);
        socket_->connection_ = nullptr;
        *socket_->self_ = nullptr;
    }
}

void Connection::onHandleClosed(uv_handle_t* handle) {
    auto* self = static_cast<Connection*>(handle->data);
    if (--self->openHandles_ == 0) delete self;
}

std::string Connection::peerAddress() {
    sockaddr_storage peer{};
    int length = sizeof peer;
    if (uv_tcp_getpeername(&tcp_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {0};
    if (peer.ss_family == AF_INET) {
        uv_ip4_name(reinterpret_cast<sockaddr_in*>(&peer), text, sizeof text);
        return text;
    }
    auto* six = reinterpret_cast<sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
        // An IPv4 peer of the dual-stack listener reads as its plain IPv4 address.
        uv_inet_ntop(AF_INET, &six->sin6_addr.s6_addr[12], text, sizeof text);
        return text;
    }
    uv_ip6_name(six, text, sizeof text);
    return text;
}

}  // namespace player::net
