#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/mesh/reply_head.h"

typedef struct uv_loop_s uv_loop_t;
struct addrinfo;

namespace player::net {
class LoopTimer;
}

namespace quorvane {

class OwnLoopThread;

// The connection machinery of the mesh's outgoing clients on a libuv loop: name resolution
// on the loop's worker pool (never on the loop itself), a TCP connection, one handshake
// request and its reply head, then the subclass's protocol; reconnection after a delay.
// Writes are queued whole by libuv, so a frame is never cut short on the wire.
//
// Threads: given a loop, every call, every callback and the destructor belong to the loop's
// thread, and the owner may close or destroy the client from inside its callbacks. Given no
// loop, the client runs on a thread of its own: its callbacks come from that thread; connect,
// close, send and the destructor may be called from any other thread (close and the
// destructor wait for it), and close (not destruction) also from inside a callback.
class UvAsyncTcpClient {
public:
    struct Timing {
        std::uint32_t connectTimeoutMs = 3000;  // resolve, connect and handshake together
        std::uint32_t reconnectDelayMs = 5000;
    };
    // Sends beyond this many queued bytes are refused (the connection is kept).
    static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

    UvAsyncTcpClient();
    // Subclasses call close() in their own destructor.
    virtual ~UvAsyncTcpClient();
    UvAsyncTcpClient(const UvAsyncTcpClient&) = delete;
    UvAsyncTcpClient& operator=(const UvAsyncTcpClient&) = delete;

    // Stops a running client first, then starts an attempt on `loop` (the caller's loop), or
    // on the client's own thread when `loop` is null. Outcomes come through onOpen and
    // onClose. Always true.
    bool connect(const std::string& host, int port, const std::string& path, bool autoReconnect,
                 uv_loop_t* loop);
    // Stops everything; no onClose follows, not even a pending one.
    void close();

    bool isConnected() const { return connected_.load(); }
    bool isRunning() const { return running_.load(); }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& path() const { return path_; }

    std::function<void()> onOpen;   // once per accepted handshake
    std::function<void()> onClose;  // once per failed attempt or ended connection, deferred
    Timing timing;                  // set before connect()

protected:
    virtual std::string buildHandshakeRequest() = 0;
    // Judges the reply head; false refuses the connection.
    virtual bool acceptHandshake(const ReplyHead& head) = 0;
    virtual void onHandshakeComplete() {}
    // Bytes of an open connection, the ones that came with the reply head included.
    virtual void onProtocolData(const char* data, std::size_t length) = 0;
    // Stops (on every disconnect) and releases (on close) the subclass's timers.
    virtual void onExtraTimerStop() {}
    virtual void onExtraTimerClose() {}
    virtual void logConnected() {}

    // Queues the bytes whole; false when not open or the queue is over kMaxQueuedBytes.
    bool write(std::string bytes);
    // Ends the connection or attempt: onClose on the next loop pass, then a reconnect
    // after the delay when asked for.
    void disconnect();
    uv_loop_t* loop() const { return loop_; }
    // Runs the task where the client's loop code runs: at once, or on its own thread.
    void onClientThread(const std::function<void()>& task);
    bool open() const { return state_ == 3; }
    // Cleared when the client is destroyed: code that called out checks it before going on.
    const std::shared_ptr<bool>& aliveToken() const { return alive_; }

private:
    struct Conn;
    struct Resolve;
    friend struct Conn;

    bool connectOnLoop(const std::string& host, int port, const std::string& path,
                       bool autoReconnect, uv_loop_t* loop);
    void startAttempt();
    void onResolved(int status, ::addrinfo* result);
    void onConnected(int status);
    void onRead(const char* data, long length);
    void onHandshakeData(const char* data, std::size_t length);
    void dropConnection();
    void closeHandles();

    std::string host_;
    int port_ = 0;
    std::string path_;
    bool autoReconnect_ = false;
    std::atomic<bool> connected_{false};
    std::atomic<bool> running_{false};
    uv_loop_t* loop_ = nullptr;
    int state_ = 0;  // 0 idle, 1 resolving or connecting, 2 request sent, 3 open
    Conn* conn_ = nullptr;
    Resolve* resolve_ = nullptr;
    std::unique_ptr<player::net::LoopTimer> connectTimer_;
    std::unique_ptr<player::net::LoopTimer> reconnectTimer_;
    std::unique_ptr<player::net::LoopTimer> deferTimer_;
    std::string handshakeBuffer_;
    std::shared_ptr<bool> alive_;
    std::unique_ptr<OwnLoopThread> ownLoop_;  // without a given loop
};

}  // namespace quorvane
