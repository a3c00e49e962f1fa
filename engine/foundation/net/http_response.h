#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace player::net {

class Connection;

// The reply to one request. Handlers may answer at once or keep the shared handle and answer
// later from the loop (long-polls, event streams). Once the reply has ended, or the client has
// gone, or the server closed the connection, the handle is dead: every call is a no-op.
//
// Threads: loop thread only (the handle itself is not shared across threads).
class HttpResponse {
public:
    // "200 OK" unless set; only before anything was sent.
    HttpResponse& writeStatus(std::string_view status);
    // Headers go out in the order written. Content-Length, Transfer-Encoding and Connection
    // belong to the layer and are not taken from here, except that "Connection: close" ends
    // the connection after this reply and "Connection: keep-alive" is sent as written while
    // the connection stays open.
    HttpResponse& writeHeader(std::string_view name, std::string_view value);
    // Sends the head with Content-Length (none for 1xx, 204 and 304, which carry no body) and
    // the body; after write() calls it ends the chunked body, sending `body` as a last chunk.
    void end(std::string_view body = {});
    // One chunk of a chunked body; the first call also sends the status line, the headers and
    // "Transfer-Encoding: chunked". A chunk is written whole, never split or merged, so a
    // reader that parses lines never sees one cut in two. True when the socket took all of it
    // at once; the rest stays buffered, and a client that does not drain is closed.
    bool write(std::string_view chunk);
    // Called once when the client goes or the server closes the connection before end().
    void onAborted(std::function<void()> handler);
    // Ends the connection at once (the aborted handler fires).
    void close();

    bool alive() const { return connection_ != nullptr; }
    bool started() const { return headSent_; }
    // Bytes given to the connection that the socket has not taken yet.
    std::size_t bufferedAmount() const;

    HttpResponse(Connection* connection, bool headRequest, bool keepAlive);

private:
    friend class Connection;
    std::string head(bool chunked);
    void abort();

    Connection* connection_;
    bool headRequest_;
    bool keepAlive_;
    bool headSent_ = false;
    std::string status_ = "200 OK";
    std::string headers_;
    std::size_t keepAliveAt_ = std::string::npos;  // of "Connection: keep-alive" in headers_
    std::function<void()> onAborted_;
};

using ResponsePtr = std::shared_ptr<HttpResponse>;

}  // namespace player::net
