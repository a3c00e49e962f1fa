/*
 * Turns an open TCP connection into a WebSocket link. The base asks for the upgrade request, has
 * the reply head judged against the key sent with it, and then passes on every byte received.
 * Those bytes go through a frame reader whose events become message callbacks, pongs or a
 * disconnect. Outgoing text, pings included, goes through one masked-frame path that runs on the
 * client's thread.
 */
#include "engine/mesh/websocket_client.h"

#include <cstdio>

#include "engine/foundation/net/loop_timer.h"
#include "engine/foundation/net/websocket_handshake.h"
#include "engine/foundation/steady_time.h"
#include "engine/mesh/random_bytes.h"

namespace quorvane {

WebSocketClient::WebSocketClient() = default;
// The base destructor would be too late: by then virtual calls no longer reach this class, so its
// ping timer would not be released through onExtraTimerClose.
WebSocketClient::~WebSocketClient() { close(); }

std::string WebSocketClient::base64Encode(const std::uint8_t* data, std::size_t length) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes gives four characters: the 16-byte key needs (16 + 2) / 3
    // * 4 = 24, and its last group holds one byte, so it ends in "==".
    out.reserve((length + 2) / 3 * 4);
    for (std::size_t i = 0; i < length; i += 3) {
        const std::uint32_t b0 = data[i];
        const std::uint32_t b1 = i + 1 < length ? data[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < length ? data[i + 2] : 0;
        const std::uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
        out.push_back(kAlphabet[(triple >> 18) & 0x3F]);
        out.push_back(kAlphabet[(triple >> 12) & 0x3F]);
        out.push_back(i + 1 < length ? kAlphabet[(triple >> 6) & 0x3F] : '=');
        out.push_back(i + 2 < length ? kAlphabet[triple & 0x3F] : '=');
    }
    return out;
}

std::string WebSocketClient::buildHandshakeRequest() {
    std::uint8_t raw[16];
    randomBytes(raw, sizeof raw);
    const std::string key = base64Encode(raw, sizeof raw);
    // Kept for acceptHandshake; each attempt draws a new key, so the expected answer changes with
    // it.
    expectedAccept_ = player::net::websocketAcceptKey(key);
    char buffer[1024];
    const int n = std::snprintf(buffer, sizeof buffer,
                                "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n",
                                path().c_str(), host().c_str(), port(), key.c_str());
    // A request cut at the buffer's end would be refused by the server anyway.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

// No extension is offered in the request, so a reply that names one is refused; the reader could
// not decode its frames.
bool WebSocketClient::acceptHandshake(const ReplyHead& head) {
    return head.status == 101 && fieldHasToken(head.field("upgrade"), "websocket") &&
           fieldHasToken(head.field("connection"), "upgrade") &&
           head.field("sec-websocket-accept") == expectedAccept_ &&
           head.field("sec-websocket-extensions").empty();
}

void WebSocketClient::onHandshakeComplete() {
    // The same reader serves every reconnect, so half a frame left by the last connection must go
    // first.
    reader_.reset();
    lastHeardMs_ = player::steadyNowMs();
    if (pingIntervalMs >= 1) {
        if (!pingTimer_) pingTimer_ = std::make_unique<player::net::LoopTimer>(loop());
        const auto period = static_cast<std::uint64_t>(pingIntervalMs);
        // With pings every 5000 ms and a silence limit of 12000, a peer silent since the handshake
        // passes the checks at about 5 and 10 seconds and is dropped at about 15.
        pingTimer_->start(period, period, [this] {
            if (!isConnected()) return;
            // A peer that stopped answering (its link up, nothing coming) is let go.
            if (silenceTimeoutMs > 0 && player::steadyNowMs() - lastHeardMs_ > silenceTimeoutMs) {
                disconnect();
                return;
            }
            send(pingMessage);
        });
    }
}

void WebSocketClient::onProtocolData(const char* data, std::size_t length) {
    lastHeardMs_ = player::steadyNowMs();
    events_.clear();
    const auto status = reader_.feed(data, length, events_);
    // The events move to a local because a callback may destroy this client, and its members with
    // it, while the loop still runs.
    auto events = std::move(events_);
    events_.clear();
    auto alive = aliveToken();
    for (auto& event : events) {
        switch (event.kind) {
            case WsFrameReader::Event::kText:
                // Calls a copy, so the callback can replace onMessage or destroy the client
                // without ending the function it is running in.
                if (auto callback = onMessage) callback(event.payload);
                break;
            case WsFrameReader::Event::kPing:
                sendPong(reinterpret_cast<const std::uint8_t*>(event.payload.data()),
                         event.payload.size());
                break;
            case WsFrameReader::Event::kClose:
                break;
        }
        // The token is tested first: once the client is gone, open() would read freed memory.
        if (!*alive || !open()) return;
    }
    // Reached for a close frame too, after the messages completed ahead of it in the same read
    // were delivered.
    if (status != WsFrameReader::Status::kOk) disconnect();
}

bool WebSocketClient::send(const std::string& text) {
    if (!isConnected()) return false;
    return sendFrame(0x81, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool WebSocketClient::sendFrame(std::uint8_t firstByte, const std::uint8_t* data,
                                std::size_t length) {
    bool sent = false;
    // The task uses this call's locals by reference, so it has to finish before onClientThread
    // returns. The state is tested inside it because only the client's thread may read it.
    onClientThread([&] {
        if (!open()) return;
        std::uint8_t mask[4];
        randomBytes(mask, sizeof mask);
        sent = write(buildClientFrame(
            firstByte, std::string_view(reinterpret_cast<const char*>(data), length), mask));
    });
    return sent;
}

void WebSocketClient::onExtraTimerStop() {
    if (pingTimer_) pingTimer_->stop();
}

// A timer is bound to its loop, and the next connect may bring another one; onHandshakeComplete
// then makes a new timer.
void WebSocketClient::onExtraTimerClose() { pingTimer_.reset(); }

}  // namespace quorvane
