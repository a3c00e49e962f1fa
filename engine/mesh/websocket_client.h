#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/mesh/uv_async_tcp_client.h"
#include "engine/mesh/ws_frames.h"

namespace quorvane {

// The mesh's outgoing WebSocket link (mesh links and probes): RFC 6455 client handshake with
// the accept key checked, masked text frames out, text messages in (fragments joined, up to
// kMaxWebSocketMessageBytes), pings answered, an application keep-alive text on a timer.
//
// Threads: as the base (a given loop's thread, or the client's own).
class WebSocketClient : public UvAsyncTcpClient {
public:
    WebSocketClient();
    ~WebSocketClient() override;

    // False unless open, or when the socket's queue is full; a message is queued whole.
    bool send(const std::string& text);
    bool sendFrame(std::uint8_t firstByte, const std::uint8_t* data, std::size_t length);
    bool sendPong(const std::uint8_t* data, std::size_t length) {
        return sendFrame(0x8A, data, length);
    }

    static std::string base64Encode(const std::uint8_t* data, std::size_t length);

    std::function<void(const std::string&)> onMessage;
    std::string pingMessage;  // sent as text every pingIntervalMs (0 or less: never)
    int pingIntervalMs = 0;
    // With the pings on: a link that has heard nothing from its peer this long is dropped
    // (0 or less: never), checked with each ping.
    int silenceTimeoutMs = 0;

protected:
    std::string buildHandshakeRequest() override;
    bool acceptHandshake(const ReplyHead& head) override;
    void onHandshakeComplete() override;
    void onProtocolData(const char* data, std::size_t length) override;
    void onExtraTimerStop() override;
    void onExtraTimerClose() override;

private:
    WsFrameReader reader_;
    std::string expectedAccept_;
    std::unique_ptr<player::net::LoopTimer> pingTimer_;
    std::vector<WsFrameReader::Event> events_;
    std::int64_t lastHeardMs_ = 0;  // client thread
};

}  // namespace quorvane
