#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/net/http_response.h"
#include "engine/foundation/net/request_reader.h"
#include "engine/foundation/net/websocket.h"
#include "engine/foundation/net/websocket_session.h"

namespace player::net {

class HttpServer;

// One accepted TCP connection of an HttpServer: reads requests, runs their handlers in order,
// writes replies, and after an upgrade carries one WebSocket. It owns its socket and timer and
// frees itself once both handles have closed, which may be after the server is gone. Output
// the peer does not take stops its reading (so a pipelining or pinging peer pushes back on
// itself), and past the server's output cap the connection closes.
//
// Threads: loop thread only.
class Connection : public WebSocketSession::Output {
public:
    Connection(HttpServer& server, uv_loop_t* loop);
    // Takes the accepted socket from the listener; false (and self-closing) on failure.
    bool accept(uv_stream_t* listener);

    // Output path shared by replies and WebSocket frames.
    void write(const char* data, std::size_t size);
    std::size_t bufferedAmount() const { return inFlight_.size() + pending_.size(); }

    // Ends at once: aborted and close handlers fire, the socket closes.
    void closeNow();
    // Ends after the buffered output went out (and the peer had a moment to read it).
    void closeAfterFlush();
    bool closing() const { return closing_; }
    // Where the connection stands in the order the connection cap closes connections in,
    // lowest first: one closing; one that has asked for nothing whole yet; then one idle
    // after its answers and one holding an event stream it has begun to send, alike. Within
    // each, when it last did useful work (accepted, a request or message read, a reply
    // ended), which for a stream is when the stream's request came; the order is the
    // server's activity count, so that no two connections tie. Empty while it works on a
    // request or holds a reply it has not begun (a long-poll), and while a whole request
    // head it has sent waits to be read (see holdsWholeHead) or, read, waits for its
    // address's turn.
    std::optional<std::pair<int, std::uint64_t>> shedRank() const;
    // For one that has asked for nothing yet: whether a whole request head already waits in
    // its socket (a controller that sent its request at once, accepted in the same turn as
    // many others, before its first read). If so it is kept from the cap's order until read.
    bool holdsWholeHead() { return waitingInput() == Waiting::kWholeHead; }
    // For one that has asked for nothing yet, what waits unread in its socket: nothing, a
    // whole request head, or something else (part of a head; or not such a connection). One
    // look, so that a request arriving between two looks is never taken for part of one.
    enum class Waiting { kNothing, kWholeHead, kOther };
    Waiting waitingInput();
    // Open, HTTP, and has asked for nothing whole yet.
    bool slow() const {
        return !closing_ && mode_ == Mode::kHttp && !asked_ && !headWaiting_ && !waitingForTurn_ &&
               !fresh();
    }
    // Not read from yet, and accepted within the server's first-bytes grace.
    bool fresh() const;
    // The peer's address, read at accept.
    const std::string& peer() const { return peer_; }
    // While it holds a reply its handler left open (a long-poll, an event stream): since
    // when, in the server's activity order.
    std::optional<std::uint64_t> heldSince() const {
        if (closing_ || mode_ != Mode::kHttp || !current_ || heldStamp_ == 0) return std::nullopt;
        return heldStamp_;
    }
    // Since when, in the same order, it holds the reply it holds.
    std::uint64_t busySince() const { return activityStamp_; }

    // HttpResponse calls.
    void responseEnded(HttpResponse& response, bool keepAlive);
    // WebSocket calls.
    SendStatus sendText(std::string_view text);
    SendStatus sendPrepared(std::string_view frame);
    void closeWebSocket(std::uint16_t code, std::string_view reason);
    bool webSocketClosing() const;
    HttpServer* server() const { return server_; }

private:
    enum class Mode { kHttp, kWebSocket, kLingering };

    ~Connection();
    void writeFrameBytes(const char* data, std::size_t size) override;
    void onTextMessage(std::string_view text) override;

    static void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
    static void onWritten(uv_write_t* request, int status);
    static void onTimer(uv_timer_t* timer);
    static void onHandleClosed(uv_handle_t* handle);
    static void onNextTurn(uv_idle_t* idle);

    void startReading();
    std::vector<char>& readBuffer();
    void received(const char* data, std::size_t size);
    void processInput();
    void dispatch(HttpRequest& request, bool keepAlive);
    void upgrade(HttpRequest& request);
    void replyError(int status);
    void startWrite();
    void afterOutput();
    void refreshTimer();
    void markActive();
    // When the timer must act next (nothing: no limit applies now).
    std::optional<std::uint64_t> deadline() const;
    // Stops reading while the peer has not taken its output, resumes once it has.
    void applyBackpressure();
    void pauseReading();
    void resumeReading();
    std::size_t pauseThreshold() const;
    // Reports what this connection holds of incomplete input to the server; false when
    // the server's cap closed it for that.
    bool accountPartialInput();
    void linger();
    std::string peerAddress();

    HttpServer* server_;
    uv_tcp_t tcp_;
    uv_timer_t timer_;
    uv_idle_t nextTurn_;  // runs the next few pipelined requests on the loop's next turn
    uv_write_t writeRequest_;
    uv_shutdown_t shutdownRequest_;
    int openHandles_ = 0;
    Mode mode_ = Mode::kHttp;
    bool closing_ = false;
    bool closeWhenFlushed_ = false;
    bool processing_ = false;
    bool readingStopped_ = false;
    bool heldForReply_ = false;  // pipelined input beyond the cap waits for the held reply
    RequestReader reader_;
    std::string input_;
    ResponsePtr current_;
    std::string inFlight_;              // bytes of the one uv_write under way
    std::string pending_;               // bytes queued behind it
    std::string peer_;                  // the peer's address, read on the first request
    std::uint64_t idleSinceMs_ = 0;     // WebSocket: last input, for its idle time-out
    std::uint64_t activeSinceMs_ = 0;   // accepted, last request or message, last reply end
    std::uint64_t activityStamp_ = 0;   // the server's activity count at activeSinceMs_
    bool asked_ = false;                // a whole request (or a WebSocket message) came
    bool headWaiting_ = false;          // holdsWholeHead found one, not read yet
    bool read_ = false;                 // bytes came at least once
    bool waitingForTurn_ = false;       // a whole request read waits for its address's turn
    std::uint64_t heldStamp_ = 0;       // the reply in current_ outlived its handler: when
    std::uint64_t acceptedMs_ = 0;      // the loop's time at accept
    std::uint64_t requestStartMs_ = 0;  // the first byte of the request being read
    std::uint64_t lastInputMs_ = 0;     // last bytes read
    std::uint64_t lastProgressMs_ = 0;  // last time buffered output moved (or began)
    bool pingSent_ = false;
    bool writeFailed_ = false;
    std::uint64_t lingerSinceMs_ = 0;
    std::unique_ptr<WebSocketSession> session_;
    std::unique_ptr<WebSocket> socket_;
    std::size_t maxBackpressure_ = 0;
    std::size_t partialReported_ = 0;  // counted in the server's partialBytes_
    std::uint32_t wsIdleMs_ = 0;
    std::uint32_t drainTimeoutMs_ = 10000;
    bool wsPings_ = true;
};

}  // namespace player::net
