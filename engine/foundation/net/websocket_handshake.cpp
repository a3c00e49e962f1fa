/*
 * Decides whether an HTTP request may become a WebSocket and builds the raw reply bytes, without
 * sending them. answerWebSocketHandshake checks the method and Upgrade header, then Connection,
 * version and key, and the first failure ends in a 400 from refuse. A request that passes gets a
 * 101 head carrying the value from websocketAcceptKey.
 */
#include "engine/foundation/net/websocket_handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

namespace player::net {

namespace {

// Fixed by RFC 6455: the client computes the same hash from its key and rejects a reply that does
// not match.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Whether a comma-separated header value holds `token`, compared without case.
bool hasToken(std::string_view value, std::string_view token) {
    std::size_t pos = 0;
    // With "keep-alive, Upgrade" the first item ends at the comma at 10, the next starts at 11 and
    // is trimmed to "Upgrade". An empty value gives one empty item, then pos passes the size and
    // the loop ends.
    while (pos <= value.size()) {
        std::size_t end = value.find(',', pos);
        if (end == std::string_view::npos) end = value.size();
        std::string_view item = value.substr(pos, end - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.size() == token.size()) {
            bool same = true;
            for (std::size_t i = 0; i < item.size() && same; ++i) {
                // The casts matter because std::tolower is undefined for negative char values.
                same = std::tolower(static_cast<unsigned char>(item[i])) ==
                       std::tolower(static_cast<unsigned char>(token[i]));
            }
            if (same) return true;
        }
        pos = end + 1;
    }
    return false;
}

// A key is the base64 text of 16 bytes: 22 significant characters and "==".
bool validKey(std::string_view key) {
    // The length is tested first, so the fixed indexes here and in the loop stay in range.
    if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
    for (std::size_t i = 0; i < 22; ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (!std::isalnum(c) && c != '+' && c != '/') return false;
    }
    return true;
}

WebSocketHandshake refuse(std::string errorText, bool versionHeader) {
    WebSocketHandshake out;
    out.status = 400;
    out.errorText = std::move(errorText);
    out.reply = "HTTP/1.1 400 Bad Request\r\n";
    // Tells a client that asked for another version which one it can retry with.
    if (versionHeader) out.reply += "Sec-WebSocket-Version: 13\r\n";
    out.reply += "Content-Length: " + std::to_string(out.errorText.size()) +
                 "\r\nConnection: close\r\n\r\n" + out.errorText;
    return out;
}

}  // namespace

std::string websocketAcceptKey(std::string_view clientKey) {
    std::string joined(clientKey);
    joined += kAcceptGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // Base64 turns the 20 digest bytes into 28 characters, and EVP_EncodeBlock adds a terminating
    // zero, so 29 bytes are written. The returned length leaves the zero out.
    unsigned char encoded[32];
    int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

bool isWebSocketUpgrade(const HttpRequest& request) {
    return request.method == "GET" && hasToken(request.header("upgrade"), "websocket");
}

WebSocketHandshake answerWebSocketHandshake(const HttpRequest& request) {
    if (!isWebSocketUpgrade(request)) return refuse("Not a WebSocket upgrade", false);
    if (!hasToken(request.header("connection"), "upgrade")) {
        return refuse("Connection header lacks upgrade", false);
    }
    if (request.header("sec-websocket-version") != "13") {
        return refuse("Unsupported WebSocket version", true);
    }
    std::string_view key = request.header("sec-websocket-key");
    if (!validKey(key)) return refuse("Missing or malformed Sec-WebSocket-Key", false);
    WebSocketHandshake out;
    out.status = 101;
    out.reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocketAcceptKey(key) + "\r\n\r\n";
    return out;
}

}  // namespace player::net
