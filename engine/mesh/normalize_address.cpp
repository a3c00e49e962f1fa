/*
 * Brings IPv4-mapped IPv6 text down to dotted IPv4, so that both spellings of an address compare
 * equal.
 */
#include "engine/mesh/normalize_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace quorvane {

namespace {

// The bare IPv6 text of "[addr]" or "[addr]:port"; the text itself otherwise.
std::string stripBrackets(const std::string& text) {
    if (text.size() < 2 || text.front() != '[') return text;
    auto close = text.find(']');
    if (close == std::string::npos) return text;
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
        // After the bracket only a colon and digits are accepted; otherwise the text stays whole
        // and fails to parse later.
        if (rest[0] != ':' || rest.size() == 1) return text;
        for (std::size_t i = 1; i < rest.size(); ++i)
            if (rest[i] < '0' || rest[i] > '9') return text;
    }
    return text.substr(1, close - 1);
}

}  // namespace

std::string normalizeAddress(const std::string& text) {
    if (text.empty()) return text;
    const std::string bare = stripBrackets(text);
    in6_addr address{};
    if (inet_pton(AF_INET6, bare.c_str(), &address) != 1) return text;
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // Returns the original and not the bare text, so "[fe80::1]:80" keeps its brackets and port.
    if (std::memcmp(address.s6_addr, kMappedPrefix, sizeof kMappedPrefix) != 0) return text;
    char dotted[INET_ADDRSTRLEN] = {};
    // The last four bytes hold the IPv4 address in network order.
    if (inet_ntop(AF_INET, address.s6_addr + 12, dotted, sizeof dotted) == nullptr) return text;
    return dotted;
}

}  // namespace quorvane
