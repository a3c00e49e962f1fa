#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/mesh/sse_parser.h"
#include "engine/mesh/uv_async_tcp_client.h"

namespace quorvane {

// A reader of one server-sent event stream over plain HTTP/1.1 (another player's companion
// feed): a 2xx reply, a chunked body decoded, events passed on as they complete; a stream
// silent for idleTimeoutMs is dropped (and reopened when reconnecting).
//
// Threads: as the base (a given loop's thread, or the client's own).
class EventSourceClient : public UvAsyncTcpClient {
public:
    EventSourceClient();
    ~EventSourceClient() override;

    // Type and data are valid only during the call.
    std::function<void(const std::string& type, const std::string& data)> onEvent;
    std::uint32_t idleTimeoutMs = 15000;

protected:
    std::string buildHandshakeRequest() override;
    bool acceptHandshake(const ReplyHead& head) override;
    void onHandshakeComplete() override;
    void onProtocolData(const char* data, std::size_t length) override;
    void onExtraTimerStop() override;
    void onExtraTimerClose() override;
    void logConnected() override;

private:
    void restartIdleTimer();

    SseParser parser_;
    ChunkedDecoder chunks_;
    bool chunked_ = false;
    std::string decoded_;
    std::unique_ptr<player::net::LoopTimer> idleTimer_;
};

}  // namespace quorvane
