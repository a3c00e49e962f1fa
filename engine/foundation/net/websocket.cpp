/*
 * Gives code two ways to reach a WebSocket: direct calls on the loop thread, which go on to the
 * Connection, and WebSocketRef, which turns a call into a task on the loop's DeferQueue. Both
 * depend on the shared cell self_, which holds the socket's address until the destructor nulls it.
 * Topic membership is kept twice, as names in the socket and as socket pointers in the server's
 * table, so subscribe and unsubscribe have to change both.
 */
#include "engine/foundation/net/websocket.h"

#include <algorithm>

#include "engine/foundation/net/connection.h"
#include "engine/foundation/net/http_server.h"
#include "engine/foundation/net/server_loop.h"

namespace player::net {

bool WebSocketRef::send(std::string text) const {
    if (queue_ == nullptr) return false;
    // The task shares the cell, not the socket, so the cell is still there when the task runs.
    // True means only that the task was queued; the SendStatus of the later send is not reported
    // back.
    return queue_->defer([target = target_, text = std::move(text)] {
        if (WebSocket* socket = *target) socket->send(text);
    });
}

bool WebSocketRef::close(std::uint16_t code, std::string reason) const {
    if (queue_ == nullptr) return false;
    return queue_->defer([target = target_, code, reason = std::move(reason)] {
        if (WebSocket* socket = *target) socket->close(code, reason);
    });
}

WebSocket::WebSocket(Connection* connection, std::string remoteAddress, std::shared_ptr<void> data,
                     const std::type_info* dataType, std::shared_ptr<DeferQueue> queue)
    : connection_(connection),
      remoteAddress_(std::move(remoteAddress)),
      data_(std::move(data)),
      dataType_(dataType),
      queue_(std::move(queue)),
      self_(std::make_shared<WebSocket*>(this)) {}

WebSocket::~WebSocket() { *self_ = nullptr; }

SendStatus WebSocket::send(std::string_view text) {
    return connection_ != nullptr ? connection_->sendText(text) : SendStatus::kClosed;
}

void WebSocket::close(std::uint16_t code, std::string_view reason) {
    if (connection_ != nullptr) connection_->closeWebSocket(code, reason);
}

bool WebSocket::isClosing() const {
    return connection_ == nullptr || connection_->webSocketClosing();
}

void WebSocket::subscribe(const std::string& topic) {
    if (connection_ == nullptr || connection_->server() == nullptr) return;
    // Keeps each name in topics_ at most once, which is why unsubscribe can stop after erasing one
    // match.
    if (isSubscribed(topic)) return;
    connection_->server()->topics_[topic].insert(this);
    topics_.push_back(topic);
}

void WebSocket::unsubscribe(const std::string& topic) {
    auto it = std::find(topics_.begin(), topics_.end(), topic);
    if (it == topics_.end()) return;
    topics_.erase(it);
    // The name is already gone from topics_ here, so isSubscribed() turns false even when no
    // server can be reached.
    if (connection_ == nullptr || connection_->server() == nullptr) return;
    auto& topicsOfServer = connection_->server()->topics_;
    auto entry = topicsOfServer.find(topic);
    if (entry == topicsOfServer.end()) return;
    entry->second.erase(this);
    // Dropping the empty set keeps the table from growing with topics that nobody follows.
    if (entry->second.empty()) topicsOfServer.erase(entry);
}

bool WebSocket::isSubscribed(const std::string& topic) const {
    return std::find(topics_.begin(), topics_.end(), topic) != topics_.end();
}

void WebSocket::publish(const std::string& topic, std::string_view text) {
    if (connection_ == nullptr || connection_->server() == nullptr) return;
    // The frame is encoded once for all receivers, and `this` names the sender to leave out.
    connection_->server()->publishFrame(topic, encodeServerFrame(WebSocketSession::kText, text),
                                        this);
}

std::size_t WebSocket::bufferedAmount() const {
    return connection_ != nullptr ? connection_->bufferedAmount() : 0;
}

WebSocketRef WebSocket::ref() const {
    WebSocketRef out;
    out.queue_ = queue_;
    out.target_ = self_;
    return out;
}

}  // namespace player::net
