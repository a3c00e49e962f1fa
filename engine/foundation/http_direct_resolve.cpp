/*
 * Turns a URL whose host name carries its own IP address into a resolve entry for curl. The host
 * is cut out between the scheme and the next colon or slash, checked for the suffix, and its first
 * label is tried as IPv4 and then as IPv6. Whatever step fails, the result is an empty string.
 */
#include "engine/foundation/http_direct_resolve.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

bool parseDottedLabel(const std::string& label, std::string& address) {
    int parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= label.size() || !std::isdigit(static_cast<unsigned char>(label[pos])))
            return false;
        int value = 0;
        size_t digits = 0;
        while (pos < label.size() && std::isdigit(static_cast<unsigned char>(label[pos]))) {
            // The digit count is tested in each round, so value gets no further than 9999 and
            // cannot overflow.
            value = value * 10 + (label[pos] - '0');
            if (++digits > 3) return false;
            ++pos;
        }
        if (value > 255) return false;
        parts[i] = value;
        if (i < 3) {
            if (pos >= label.size() || label[pos] != '-') return false;
            ++pos;
        }
    }
    // Text after the fourth number, as in 10-0-0-5-1, rules the label out.
    if (pos != label.size()) return false;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    address = buf;
    return true;
}

bool parseV6Label(const std::string& label, std::string& address) {
    // Eight groups of four hex digits and seven dashes make 8 * 4 + 7 = 39 characters, with dashes
    // at indexes 4, 9 and so on to 34. Shortened IPv6 forms are therefore refused.
    if (label.size() != 39) return false;
    for (size_t i = 0; i < label.size(); ++i) {
        if (i % 5 == 4) {
            if (label[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(label[i]))) {
            return false;
        }
    }
    address = label;
    for (char& c : address) {
        if (c == '-') c = ':';
    }
    return true;
}

}  // namespace

std::string parsePlexDirectResolve(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const size_t hostStart = scheme + 3;
    size_t hostEnd = url.find_first_of(":/", hostStart);
    if (hostEnd == std::string::npos) hostEnd = url.size();
    const std::string host = url.substr(hostStart, hostEnd - hostStart);

    const size_t suffixLen = std::strlen(kPlexDirectSuffix);
    // The size test must come first: it keeps the subtraction in compare from wrapping below zero.
    if (host.size() < suffixLen + 2 ||
        host.compare(host.size() - suffixLen, suffixLen, kPlexDirectSuffix) != 0) {
        return {};
    }
    const std::string label = host.substr(0, host.find('.'));

    std::string port;
    if (hostEnd < url.size() && url[hostEnd] == ':') {
        const size_t portEnd = url.find('/', hostEnd + 1);
        port = url.substr(hostEnd + 1,
                          portEnd == std::string::npos ? std::string::npos : portEnd - hostEnd - 1);
    } else {
        // Without a port the scheme decides: an https URL with the label 10-0-0-5 yields an entry
        // ending in :443:10.0.0.5.
        port = url.compare(0, 5, "https") == 0 ? "443" : "80";
    }

    std::string address;
    if (!parseDottedLabel(label, address) && !parseV6Label(label, address)) return {};
    return host + ":" + port + ":" + address;
}

}  // namespace platform
