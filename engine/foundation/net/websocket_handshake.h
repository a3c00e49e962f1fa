#pragma once

#include <string>
#include <string_view>

#include "engine/foundation/net/http_request.h"

namespace player::net {

// The server side of the RFC 6455 opening handshake. Extensions (permessage-deflate) and
// subprotocols are never accepted: the reply names none, so clients fall back to plain frames.
struct WebSocketHandshake {
    int status = 0;         // 101 accepted, else 400
    std::string reply;      // the whole response head to send
    std::string errorText;  // why it was refused
};

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string websocketAcceptKey(std::string_view clientKey);

// True when the request asks to switch to WebSocket (GET with "Upgrade: websocket").
bool isWebSocketUpgrade(const HttpRequest& request);

WebSocketHandshake answerWebSocketHandshake(const HttpRequest& request);

}  // namespace player::net
