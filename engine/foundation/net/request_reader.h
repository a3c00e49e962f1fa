#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>

#include "engine/foundation/net/http_request.h"

namespace player::net {

// Reads HTTP/1.1 requests from a byte stream, one at a time, with caps on the URL, the header
// block and the body. It has no socket: the connection feeds it what it reads, and the fuzz
// target feeds it anything.
//
// Threads: one owner thread.
class RequestReader {
public:
    struct Limits {
        std::size_t maxUrlBytes = 8 * 1024;
        std::size_t maxHeaderBytes = 16 * 1024;  // request line and header fields together
        std::size_t maxBodyBytes = 1024 * 1024;
    };
    enum class State {
        kNeedMore,  // everything given was consumed, no request is complete yet
        kRequest,   // request() is complete; call next() before feeding more
        kUpgrade,   // request() asks for a protocol switch; the rest of the stream is not HTTP
        kError,     // errorStatus() says why; the stream cannot be read further
    };

    explicit RequestReader(const Limits& limits);
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Consumes bytes up to the end of the next complete request; returns how many it took.
    std::size_t feed(const char* data, std::size_t size);
    State state() const { return state_; }
    HttpRequest& request() { return request_; }
    // 400 malformed, 413 body too large, 414 URL too long, 431 header block too large.
    int errorStatus() const { return errorStatus_; }
    // Whether the connection may carry another request after this one.
    bool keepAlive() const { return keepAlive_; }
    // Set once per request whose client waits for "100 Continue" before sending the body.
    bool takeContinueRequest();
    // Starts on the next request of the stream.
    void next();
    // A request has begun and its header block is not complete yet.
    bool readingHeaders() const { return phase_ == Phase::kHeaders; }
    // What the request in progress holds in memory so far (header block and body).
    std::size_t heldBytes() const {
        return phase_ == Phase::kIdle ? 0 : headerBytes_ + request_.body.size();
    }

private:
    static int onMessageBegin(http_parser* parser);
    static int onUrl(http_parser* parser, const char* at, std::size_t length);
    static int onHeaderField(http_parser* parser, const char* at, std::size_t length);
    static int onHeaderValue(http_parser* parser, const char* at, std::size_t length);
    static int onHeadersComplete(http_parser* parser);
    static int onBody(http_parser* parser, const char* at, std::size_t length);
    static int onMessageComplete(http_parser* parser);
    int fail(int status);
    bool countHeaderBytes(std::size_t length);

    Limits limits_;
    http_parser parser_;
    http_parser_settings settings_;
    enum class Phase { kIdle, kHeaders, kBody };
    State state_ = State::kNeedMore;
    Phase phase_ = Phase::kIdle;
    HttpRequest request_;
    std::string url_;
    std::size_t headerBytes_ = 0;
    bool inValue_ = false;
    bool keepAlive_ = true;
    bool continueRequested_ = false;
    int errorStatus_ = 0;
};

}  // namespace player::net
