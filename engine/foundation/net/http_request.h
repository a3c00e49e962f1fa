#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace player::net {

// One parsed request: the raw path (before '?'), the raw query text (after '?', not decoded),
// headers in arrival order with lower-case names, and the whole body.
struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The peer's address as text ("127.0.0.1", "::1"; an IPv4 peer of the dual-stack listener
    // reads as plain IPv4). Services that call a client back use it, never an address the
    // client names.
    std::string remoteAddress;

    // The first header of that lower-case name; empty when absent.
    std::string_view header(std::string_view lowerName) const;
};

}  // namespace player::net
