#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace player::net {

class Connection;
class DeferQueue;
class WebSocket;

enum class SendStatus {
    kSent,          // the socket took the whole message
    kBuffered,      // queued behind earlier data
    kBackpressure,  // dropped: the buffered amount is over the back-pressure limit
    kClosed,        // dropped: the socket is closing or closed
};

// A handle to a WebSocket that any thread may keep and use. Calls are deferred to the loop,
// and there they are dropped when the socket has closed meanwhile.
//
// Threads: any thread; copies may be used concurrently.
class WebSocketRef {
public:
    WebSocketRef() = default;
    // False when the loop is gone and nothing was queued.
    bool send(std::string text) const;
    bool close(std::uint16_t code = 1000, std::string reason = {}) const;
    bool empty() const { return queue_ == nullptr; }

private:
    friend class WebSocket;
    std::shared_ptr<DeferQueue> queue_;
    std::shared_ptr<WebSocket*> target_;  // points at null once the socket closed
};

// One server-side WebSocket, alive from its open handler to its close handler.
//
// Threads: loop thread only; use ref() to reach it from elsewhere.
class WebSocket {
public:
    SendStatus send(std::string_view text);
    // Idempotent; the close handler fires once the link is down.
    void close(std::uint16_t code = 1000, std::string_view reason = {});
    bool isClosing() const;
    void subscribe(const std::string& topic);
    void unsubscribe(const std::string& topic);
    bool isSubscribed(const std::string& topic) const;
    // Publishes to every other subscriber of the topic.
    void publish(const std::string& topic, std::string_view text);
    // The peer's address: dotted IPv4 (also for IPv4 peers of a dual-stack listener) or IPv6.
    const std::string& remoteAddress() const { return remoteAddress_; }
    std::size_t bufferedAmount() const;
    WebSocketRef ref() const;

    // The per-socket record the server's behaviour made for this socket (null for another
    // type, or when the behaviour makes none).
    template <class T>
    T* userData() const {
        if (dataType_ == nullptr || *dataType_ != typeid(T)) return nullptr;
        return static_cast<T*>(data_.get());
    }

    WebSocket(Connection* connection, std::string remoteAddress, std::shared_ptr<void> data,
              const std::type_info* dataType, std::shared_ptr<DeferQueue> queue);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

private:
    friend class Connection;
    friend class HttpServer;

    Connection* connection_;
    std::string remoteAddress_;
    std::shared_ptr<void> data_;
    const std::type_info* dataType_;
    std::shared_ptr<DeferQueue> queue_;
    std::shared_ptr<WebSocket*> self_;
    std::vector<std::string> topics_;
};

// What a server does with WebSocket upgrades (accepted on every path).
struct WebSocketBehavior {
    std::size_t maxPayloadBytes = 65536;   // a larger message closes with 1009
    std::uint32_t idleTimeoutMs = 120000;  // silent this long: closed
    bool sendPingsAutomatically = true;    // a ping at half the idle time
    // Sends beyond are dropped and the link kept; while its unsent output (pongs and echoed
    // frames too) is beyond this the link is not read, and beyond twice this it is closed.
    std::size_t maxBackpressureBytes = 1024 * 1024;
    std::function<void(WebSocket&)> open;
    std::function<void(WebSocket&, std::string_view)> message;  // text only
    // The code that ended the link: the peer's or ours, 1006 when the link just dropped.
    std::function<void(WebSocket&, int code)> close;

    // Gives every socket a fresh T, read back through WebSocket::userData<T>().
    template <class T>
    void perSocketData() {
        makeData = [] { return std::shared_ptr<void>(std::make_shared<T>()); };
        dataType = &typeid(T);
    }
    std::function<std::shared_ptr<void>()> makeData;
    const std::type_info* dataType = nullptr;
};

}  // namespace player::net
