/*
 * Reads a server-sent event stream over HTTP: it sends a GET, checks the reply head, then passes
 * the body through the chunk decoder if needed and on to the event parser. The handshake must come
 * first, since it decides whether the body is chunked and resets both decoders. An idle timer,
 * restarted by arriving data, disconnects a silent stream.
 */
#include "engine/mesh/event_source_client.h"

#include <cstdio>

#include "engine/foundation/net/loop_timer.h"
#include "engine/mesh/mesh_log.h"

namespace quorvane {

EventSourceClient::EventSourceClient() = default;
EventSourceClient::~EventSourceClient() { close(); }

std::string EventSourceClient::buildHandshakeRequest() {
    char buffer[1024];
    const int n = std::snprintf(buffer, sizeof buffer,
                                "GET %s HTTP/1.1\r\nHost: %s:%d\r\nAccept: text/event-stream\r\n"
                                "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n",
                                path().c_str(), host().c_str(), port());
    // snprintf returns the length it needed, so a request that does not fit comes back empty,
    // never cut short.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

bool EventSourceClient::acceptHandshake(const ReplyHead& head) {
    if (head.status < 200 || head.status > 299) return false;
    chunked_ = fieldHasToken(head.field("transfer-encoding"), "chunked");
    return true;
}

void EventSourceClient::onHandshakeComplete() {
    // Both keep partial input between calls, which must not leak from an earlier connection into
    // this one.
    parser_.reset();
    chunks_.reset();
    restartIdleTimer();
}

void EventSourceClient::restartIdleTimer() {
    if (!idleTimer_) idleTimer_ = std::make_unique<player::net::LoopTimer>(loop());
    idleTimer_->start(idleTimeoutMs, 0, [this] {
        logInfo("EventSource: idle timeout (%dms), reconnecting\n",
                static_cast<int>(idleTimeoutMs));
        disconnect();
    });
}

void EventSourceClient::onProtocolData(const char* data, std::size_t length) {
    // Restarted before decoding, so bytes that complete no event also count as activity.
    restartIdleTimer();
    bool ended = false;
    const char* body = data;
    std::size_t bodyLength = length;
    if (chunked_) {
        decoded_.clear();
        const auto status = chunks_.feed(data, length, decoded_);
        if (status == ChunkedDecoder::Status::kError) {
            logError("EventSource: malformed chunked body from %s:%d\n", host().c_str(), port());
            disconnect();
            return;
        }
        // Only noted here, so that events in the same bytes are delivered before the disconnect.
        ended = status == ChunkedDecoder::Status::kEnd;
        body = decoded_.data();
        bodyLength = decoded_.size();
    }
    std::vector<SseParser::Event> events;
    const bool ok = parser_.feed(body, bodyLength, events);
    auto alive = aliveToken();
    for (const auto& event : events) {
        // Called through a copy, so the callback may replace or clear onEvent while it runs.
        if (auto callback = onEvent) callback(event.type, event.data);
        // The callback may have destroyed or closed this client. The local token is checked first
        // because open() needs a living object.
        if (!*alive || !open()) return;
    }
    // Tested after the loop, so events the parser returned before failing still reach the
    // callback.
    if (!ok) {
        logError("EventSource: oversized line or event from %s:%d, dropping the stream\n",
                 host().c_str(), port());
        disconnect();
    } else if (ended) {
        disconnect();
    }
}

void EventSourceClient::onExtraTimerStop() {
    if (idleTimer_) idleTimer_->stop();
}

// Destroys the timer, whose callback holds this; restartIdleTimer creates a new one when needed.
void EventSourceClient::onExtraTimerClose() { idleTimer_.reset(); }

void EventSourceClient::logConnected() {
    logInfo("EventSource: connected to %s:%d%s\n", host().c_str(), port(), path().c_str());
}

}  // namespace quorvane
