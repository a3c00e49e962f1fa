/*
 * Builds the bytes of one HTTP/1.1 reply and hands them to its connection. Status and headers
 * collect in strings until the first write() or end() sends them, which also fixes the framing:
 * chunked for write(), Content-Length for a lone end(). The connection pointer doubles as the
 * liveness flag, cleared by end() and abort().
 */
#include "engine/foundation/net/http_response.h"

#include <strings.h>
#include <cstdio>
#include <cstdlib>

#include "engine/foundation/net/connection.h"

namespace player::net {

namespace {

bool sameName(std::string_view a, const char* b) {
    std::size_t n = std::char_traits<char>::length(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// Case-blind substring search, so a list such as "upgrade, Close" counts; a value under five
// characters never enters the loop.
bool mentionsClose(std::string_view value) {
    for (std::size_t i = 0; i + 5 <= value.size(); ++i) {
        if (strncasecmp(value.data() + i, "close", 5) == 0) return true;
    }
    return false;
}

constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";

// The size line is hexadecimal: 26 bytes give "1a". An empty chunk would read as the end of the
// body, so callers filter it out.
void appendChunk(std::string& out, std::string_view chunk) {
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out.append(size, static_cast<std::size_t>(n));
    out.append(chunk);
    out.append("\r\n");
}

}  // namespace

HttpResponse::HttpResponse(Connection* connection, bool headRequest, bool keepAlive)
    : connection_(connection), headRequest_(headRequest), keepAlive_(keepAlive) {}

HttpResponse& HttpResponse::writeStatus(std::string_view status) {
    if (alive() && !headSent_) status_ = std::string(status);
    return *this;
}

HttpResponse& HttpResponse::writeHeader(std::string_view name, std::string_view value) {
    if (!alive() || headSent_) return *this;
    if (sameName(name, "content-length") || sameName(name, "transfer-encoding")) return *this;
    if (sameName(name, "connection")) {
        if (mentionsClose(value)) {
            keepAlive_ = false;
            // The connection ends after all: a keep-alive written before no longer holds.
            if (keepAliveAt_ != std::string::npos) headers_.erase(keepAliveAt_, kKeepAlive.size());
            // The offset held because later headers are only appended behind it; resetting it
            // keeps a second close from erasing other bytes.
            keepAliveAt_ = std::string::npos;
        } else if (sameName(value, "keep-alive") && keepAlive_ &&
                   keepAliveAt_ == std::string::npos) {
            // Some clients of long-lived replies (event streams) look for it; it stays in the
            // place it was written, once.
            keepAliveAt_ = headers_.size();
            headers_.append(kKeepAlive);
        }
        return *this;
    }
    headers_.append(name);
    headers_.append(": ");
    headers_.append(value);
    headers_.append("\r\n");
    return *this;
}

// Leaves out the blank line that ends the head, so end() can still add Content-Length.
std::string HttpResponse::head(bool chunked) {
    std::string out;
    out.reserve(64 + headers_.size());
    out.append("HTTP/1.1 ");
    out.append(status_);
    out.append("\r\n");
    out.append(headers_);
    if (chunked) out.append("Transfer-Encoding: chunked\r\n");
    if (!keepAlive_) out.append("Connection: close\r\n");
    return out;
}

void HttpResponse::end(std::string_view body) {
    if (!alive()) return;
    Connection* connection = connection_;
    std::string out;
    if (!headSent_) {
        // Takes the leading digits, "404 Not Found" giving 404; text without any gives 0 and
        // counts as bodiless.
        int code = std::atoi(status_.c_str());
        bool noBody = code < 200 || code == 204 || code == 304;
        std::string h = head(false);
        out.swap(h);
        if (!noBody) {
            out.append("Content-Length: ");
            out.append(std::to_string(body.size()));
            out.append("\r\n");
        }
        out.append("\r\n");
        if (!noBody && !headRequest_) out.append(body);
        headSent_ = true;
    } else {
        if (!body.empty()) appendChunk(out, body);
        out.append("0\r\n\r\n");
    }
    // Cleared before the write, so a connection that closes during it finds no aborted handler
    // left to run.
    connection_ = nullptr;
    onAborted_ = nullptr;
    connection->write(out.data(), out.size());
    // May release the last reference to this response: nothing below touches it.
    connection->responseEnded(*this, keepAlive_);
}

bool HttpResponse::write(std::string_view chunk) {
    if (!alive()) return false;
    std::string out;
    if (!headSent_) {
        out = head(true);
        out.append("\r\n");
        headSent_ = true;
    }
    if (!chunk.empty() && !headRequest_) appendChunk(out, chunk);
    if (!out.empty()) connection_->write(out.data(), out.size());
    // The write may have closed the connection and cleared the pointer, so alive() is asked again
    // before using it.
    return alive() && !connection_->closing() && connection_->bufferedAmount() == 0;
}

void HttpResponse::onAborted(std::function<void()> handler) {
    if (alive()) onAborted_ = std::move(handler);
}

void HttpResponse::close() {
    if (alive()) connection_->closeNow();
}

std::size_t HttpResponse::bufferedAmount() const {
    return alive() ? connection_->bufferedAmount() : 0;
}

void HttpResponse::abort() {
    // The pointer goes first and the handler moves to a local, so calls it makes on this handle do
    // nothing and it cannot run twice.
    connection_ = nullptr;
    auto handler = std::move(onAborted_);
    onAborted_ = nullptr;
    if (handler) handler();
}

}  // namespace player::net
