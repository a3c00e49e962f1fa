/*
 * Takes a TCP client through name lookup, connect and an HTTP-style handshake to an open protocol
 * stream, on a given libuv loop or on a thread of its own. state_ holds the stage: 0 no attempt in
 * progress, 1 resolving or connecting, 2 waiting for the reply head, 3 open. startAttempt leads
 * through onResolved and onConnected to onHandshakeData, after which received bytes go to
 * onProtocolData. Failures on this path end in disconnect, which reports onClose later and may
 * schedule another attempt, whereas close tears everything down and drops a report still pending.
 */
#include "engine/mesh/uv_async_tcp_client.h"

#include "engine/foundation/log_throttle.h"

#include <uv.h>

#include <string_view>

#include "engine/foundation/net/broken_pipe.h"
#include "engine/foundation/net/loop_timer.h"
#include "engine/mesh/mesh_log.h"
#include "engine/mesh/own_loop_thread.h"

namespace quorvane {

namespace {

// A peer may name any number of addresses that fail: one line a minute about each.
bool admitLine(const std::string& host, int port) {
    static player::LogThrottle lines({60000, 1, 20, 64});
    return lines.admit(host + ":" + std::to_string(port)) != 0;
}

}  // namespace

using player::net::LoopTimer;

namespace {
constexpr std::size_t kMaxReplyHeadBytes = 4096;
}

// One TCP connection. It outlives its client when the client lets go of it before libuv has
// finished with it (pending connect and write requests report back after uv_close).
struct UvAsyncTcpClient::Conn {
    uv_tcp_t tcp;
    uv_connect_t connectReq;
    // Null once the client has let go; the libuv callbacks check it before touching the client.
    UvAsyncTcpClient* owner = nullptr;
    char buffer[16384];

    void release() {
        owner = nullptr;
        uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&tcp);
        // Memory is freed in the close callback, because libuv still uses the handle and the
        // embedded connect request until then.
        if (!uv_is_closing(handle))
            uv_close(handle, [](uv_handle_t* h) { delete static_cast<Conn*>(h->data); });
    }
};

// A lookup in flight, allocated apart from the client so that its callback has valid memory even
// if the client is gone; that callback frees it.
struct UvAsyncTcpClient::Resolve {
    uv_getaddrinfo_t req;
    UvAsyncTcpClient* owner = nullptr;
};

namespace {
struct WriteReq {
    // Must stay the first member: the write callback casts the uv_write_t pointer back to
    // WriteReq.
    uv_write_t req;
    std::string bytes;
};
}  // namespace

UvAsyncTcpClient::UvAsyncTcpClient() : alive_(std::make_shared<bool>(true)) {}

UvAsyncTcpClient::~UvAsyncTcpClient() {
    running_ = false;
    // Timers and handles belong to the loop's thread, so they are closed there while the own loop,
    // if there is one, still exists.
    onClientThread([this] { closeHandles(); });
    *alive_ = false;
    ownLoop_.reset();
}

// Without an own loop the task runs directly, so the caller must already be on the thread of the
// loop it passed to connect.
void UvAsyncTcpClient::onClientThread(const std::function<void()>& task) {
    if (ownLoop_)
        ownLoop_->run(task);
    else
        task();
}

bool UvAsyncTcpClient::connect(const std::string& host, int port, const std::string& path,
                               bool autoReconnect, uv_loop_t* loop) {
    player::net::ignoreBrokenPipes();
    if (loop != nullptr) {
        // Switching from the own thread to a caller's loop: the old handles are closed on the old
        // thread before that thread goes away.
        if (ownLoop_) {
            close();
            ownLoop_.reset();
        }
        return connectOnLoop(host, port, path, autoReconnect, loop);
    }
    if (!ownLoop_) {
        close();
        ownLoop_ = std::make_unique<OwnLoopThread>();
    }
    // The task captures locals by reference and started is read right after, so this depends on
    // run returning only once the task is done. True means that an attempt was begun, not that a
    // connection exists.
    bool started = false;
    ownLoop_->run(
        [&] { started = connectOnLoop(host, port, path, autoReconnect, ownLoop_->loop()); });
    return started;
}

bool UvAsyncTcpClient::connectOnLoop(const std::string& host, int port, const std::string& path,
                                     bool autoReconnect, uv_loop_t* loop) {
    // A repeated connect replaces the previous one; its handles and timers go first because they
    // are bound to the old loop_.
    if (running_ || loop_ != nullptr) {
        running_ = false;
        closeHandles();
    }
    host_ = host;
    port_ = port;
    path_ = path;
    autoReconnect_ = autoReconnect;
    loop_ = loop;
    running_ = true;
    startAttempt();
    return true;
}

void UvAsyncTcpClient::close() {
    // Cleared before the teardown so that nothing can schedule a reconnect in between.
    running_ = false;
    onClientThread([this] { closeHandles(); });
}

void UvAsyncTcpClient::closeHandles() {
    connectTimer_.reset();
    reconnectTimer_.reset();
    deferTimer_.reset();  // a pending onClose goes with it
    dropConnection();
    onExtraTimerClose();
    connected_ = false;
    state_ = 0;
    loop_ = nullptr;
}

void UvAsyncTcpClient::dropConnection() {
    if (resolve_ != nullptr) {
        // Cancelling fails if the lookup is already running, and the callback comes in either
        // case; with owner null it only frees its memory.
        resolve_->owner = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t*>(&resolve_->req));
        resolve_ = nullptr;
    }
    if (conn_ != nullptr) {
        conn_->release();
        conn_ = nullptr;
    }
    handshakeBuffer_.clear();
}

void UvAsyncTcpClient::startAttempt() {
    if (!running_ || loop_ == nullptr) return;
    state_ = 1;
    if (!connectTimer_) connectTimer_ = std::make_unique<LoopTimer>(loop_);
    // One timer covers lookup, connect and handshake together; it is stopped when a valid reply
    // head arrives or the attempt fails.
    connectTimer_->start(timing.connectTimeoutMs, 0, [this] { disconnect(); });

    if (port_ <= 0 || port_ > 65535) {
        if (admitLine(host_, port_))
            logError("UvAsyncTcpClient: getaddrinfo failed for %s:%d\n", host_.c_str(), port_);
        disconnect();
        return;
    }
    auto* resolve = new Resolve;
    resolve->owner = this;
    resolve->req.data = resolve;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port_);
    resolve_ = resolve;
    const int rc = uv_getaddrinfo(
        loop_, &resolve->req,
        [](uv_getaddrinfo_t* req, int status, addrinfo* result) {
            auto* r = static_cast<Resolve*>(req->data);
            UvAsyncTcpClient* owner = r->owner;
            delete r;
            // The client may no longer exist here, so only the lookup's own result is released.
            if (owner == nullptr) {
                uv_freeaddrinfo(result);
                return;
            }
            // Cleared first, since the request is already deleted and a disconnect inside
            // onResolved would otherwise write to it.
            owner->resolve_ = nullptr;
            owner->onResolved(status, result);
            uv_freeaddrinfo(result);
        },
        host_.c_str(), service.c_str(), &hints);
    // When the call fails at once, libuv does not run the callback, so the request is freed here.
    if (rc != 0) {
        resolve_ = nullptr;
        delete resolve;
        if (admitLine(host_, port_))
            logError("UvAsyncTcpClient: getaddrinfo failed for %s:%d\n", host_.c_str(), port_);
        disconnect();
    }
}

void UvAsyncTcpClient::onResolved(int status, addrinfo* result) {
    if (status < 0 || result == nullptr) {
        if (admitLine(host_, port_))
            logError("UvAsyncTcpClient: getaddrinfo failed for %s:%d\n", host_.c_str(), port_);
        disconnect();
        return;
    }
    auto* conn = new Conn;
    if (uv_tcp_init(loop_, &conn->tcp) != 0) {
        // A handle that failed to initialise is not known to the loop, so it is deleted directly
        // instead of through release.
        delete conn;
        if (admitLine(host_, port_))
            logError("UvAsyncTcpClient: socket creation failed for %s:%d (family=%d)\n",
                     host_.c_str(), port_, result->ai_family);
        disconnect();
        return;
    }
    conn->tcp.data = conn;
    conn->connectReq.data = conn;
    conn->owner = this;
    conn_ = conn;
    uv_tcp_nodelay(&conn->tcp, 1);
    // Only the first address of the result is tried; a reconnect starts again with a new lookup.
    const int rc = uv_tcp_connect(&conn->connectReq, &conn->tcp, result->ai_addr,
                                  [](uv_connect_t* req, int st) {
                                      auto* c = static_cast<Conn*>(req->data);
                                      if (c->owner != nullptr) c->owner->onConnected(st);
                                  });
    if (rc != 0) {
        if (admitLine(host_, port_))
            logError("UvAsyncTcpClient: immediate connect failed for %s:%d (err=%d)\n",
                     host_.c_str(), port_, -rc);
        disconnect();
    }
}

void UvAsyncTcpClient::onConnected(int status) {
    if (status < 0) {
        if (admitLine(host_, port_))
            logError("UvAsyncTcpClient: connect SO_ERROR for %s:%d (%d)\n", host_.c_str(), port_,
                     -status);
        disconnect();
        return;
    }
    // Set before the request goes out, because write refuses anything below state 2.
    state_ = 2;
    handshakeBuffer_.clear();
    if (!write(buildHandshakeRequest())) {
        if (admitLine(host_, port_))
            logError("UvAsyncTcpClient: handshake send failed for %s:%d\n", host_.c_str(), port_);
        disconnect();
        return;
    }
    const int rc = uv_read_start(
        reinterpret_cast<uv_stream_t*>(&conn_->tcp),
        [](uv_handle_t* handle, size_t, uv_buf_t* buf) {
            auto* c = static_cast<Conn*>(handle->data);
            *buf = uv_buf_init(c->buffer, sizeof c->buffer);
        },
        [](uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
            auto* c = static_cast<Conn*>(stream->data);
            // A count of 0 means that nothing was available to read, not the end of the stream,
            // which arrives as the negative UV_EOF.
            if (c->owner != nullptr && nread != 0) c->owner->onRead(buf->base, nread);
        });
    if (rc != 0) {
        if (admitLine(host_, port_))
            logError("UvAsyncTcpClient: uv_poll_start(read) failed for %s:%d (%s)\n", host_.c_str(),
                     port_, uv_strerror(rc));
        disconnect();
    }
}

void UvAsyncTcpClient::onRead(const char* data, long length) {
    if (length < 0) {
        if (state_ == 2)
            if (admitLine(host_, port_))
                logError("UvAsyncTcpClient: handshake recv failed for %s:%d (n=%zd err=%d)\n",
                         host_.c_str(), port_, static_cast<ssize_t>(length == UV_EOF ? 0 : -1),
                         length == UV_EOF ? 0 : static_cast<int>(-length));
        disconnect();
        return;
    }
    if (state_ == 2) {
        onHandshakeData(data, static_cast<std::size_t>(length));
    } else if (state_ == 3) {
        onProtocolData(data, static_cast<std::size_t>(length));
    }
}

void UvAsyncTcpClient::onHandshakeData(const char* data, std::size_t length) {
    handshakeBuffer_.append(data, length);
    const auto end = handshakeBuffer_.find("\r\n\r\n");
    if (end == std::string::npos) {
        // An unfinished head may grow to 4096 bytes; beyond that the peer is dropped.
        if (handshakeBuffer_.size() > kMaxReplyHeadBytes) disconnect();
        return;
    }
    // One read can bring up to 16384 bytes, so an oversized head may arrive complete and pass the
    // check above.
    if (end > kMaxReplyHeadBytes) {
        disconnect();
        return;
    }
    ReplyHead head;
    if (!parseReplyHead(std::string_view(handshakeBuffer_).substr(0, end), head) ||
        !acceptHandshake(head)) {
        if (admitLine(host_, port_))
            logError("UvAsyncTcpClient: unexpected handshake response for %s:%d: %.120s\n",
                     host_.c_str(), port_, handshakeBuffer_.c_str());
        disconnect();
        return;
    }
    // The peer may send its first protocol bytes in the same read as the head. They are copied
    // before the buffer is cleared and handed on last, after the open callback; the 4 skips the
    // blank line's "\r\n\r\n".
    std::string rest = handshakeBuffer_.substr(end + 4);
    connectTimer_->stop();
    handshakeBuffer_.clear();
    connected_ = true;
    state_ = 3;
    // A copy of the shared flag outlives the client. The callback may destroy, close or disconnect
    // it, so after each call the flag is tested first, and members such as state_ are read only if
    // it still holds.
    auto alive = alive_;
    logConnected();
    if (auto callback = onOpen) callback();
    if (!*alive || state_ != 3) return;
    onHandshakeComplete();
    if (!*alive || state_ != 3) return;
    if (!rest.empty()) onProtocolData(rest.data(), rest.size());
}

bool UvAsyncTcpClient::write(std::string bytes) {
    if (conn_ == nullptr || state_ < 2) return false;
    auto* stream = reinterpret_cast<uv_stream_t*>(&conn_->tcp);
    // Bytes not yet sent count against the cap, so a slow peer cannot make the queue grow without
    // limit. A refusal leaves the connection open and the decision to the caller.
    if (uv_stream_get_write_queue_size(stream) + bytes.size() > kMaxQueuedBytes) return false;
    auto* req = new WriteReq;
    req->bytes = std::move(bytes);
    // libuv does not copy the data, so the buffer must point into the string owned by the request,
    // and only after the move, which can change the address.
    uv_buf_t buf = uv_buf_init(req->bytes.data(), static_cast<unsigned>(req->bytes.size()));
    const int rc = uv_write(&req->req, stream, &buf, 1,
                            [](uv_write_t* w, int) { delete reinterpret_cast<WriteReq*>(w); });
    if (rc != 0) {
        delete req;
        return false;
    }
    return true;
}

void UvAsyncTcpClient::disconnect() {
    // A null loop_ means the client was closed, so there is nothing to report or retry.
    if (loop_ == nullptr) return;
    if (connectTimer_) connectTimer_->stop();
    dropConnection();
    onExtraTimerStop();
    // Read before state_ is zeroed: a second disconnect for the same attempt finds 0 and does not
    // report onClose again.
    const bool wasActive = state_ != 0;
    connected_ = false;
    state_ = 0;
    if (wasActive && onClose) {
        if (!deferTimer_) deferTimer_ = std::make_unique<LoopTimer>(loop_);
        // Zero delay moves the callback to a later timer run of the loop, out of the stack of the
        // method that called disconnect and may still use members.
        deferTimer_->start(0, 0, [this] {
            auto callback = onClose;  // the owner may destroy the client from inside it
            if (callback) callback();
        });
    }
    if (autoReconnect_ && running_) {
        if (!reconnectTimer_) reconnectTimer_ = std::make_unique<LoopTimer>(loop_);
        reconnectTimer_->start(timing.reconnectDelayMs, 0, [this] { startAttempt(); });
    }
}

}  // namespace quorvane
