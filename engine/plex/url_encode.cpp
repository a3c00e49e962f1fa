/*
 * Turns outside values into text that can stand in a URL, and checks whole server paths before
 * use. Both encoders share one byte-level escape, while the path check changes nothing and only
 * answers yes or no. All of it works byte by byte and keeps no state.
 */
#include "engine/plex/url_encode.h"

namespace player {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    // The unsigned type keeps both indexes within 0 to 15: byte 0xC3 gives "C" and "3", so "%C3".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
}

}  // namespace

std::string urlEncode(std::string_view value) {
    std::string out;
    out.reserve(value.size() * 3);
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

std::string encodePathSegment(std::string_view value) {
    // An empty value also yields npos, hence the separate test. ".." becomes "%2E%2E", while "a.b"
    // goes on to urlEncode and keeps its dot.
    if (!value.empty() && value.find_first_not_of('.') == std::string_view::npos) {
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) appendEscaped(out, '.');
        return out;
    }
    return urlEncode(value);
}

bool isSafeServerPath(std::string_view path) {
    if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) return false;
    const size_t queryAt = path.find('?');
    const std::string_view pathPart = path.substr(0, queryAt);
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || c == '\\' || c == '#') return false;
    }
    if (pathPart.find('@') != std::string_view::npos) return false;
    size_t start = 1;
    // The bound includes size(), so "/" and the end of "/a/" give one empty segment, which passes.
    while (start <= pathPart.size()) {
        size_t end = pathPart.find('/', start);
        if (end == std::string_view::npos) end = pathPart.size();
        const std::string_view segment = pathPart.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        // Encoded dots are decoded by servers before they resolve the path.
        std::string lowered;
        for (char ch : segment)
            lowered.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch));
        // Encoded dots count only as a whole segment, an encoded slash or backslash anywhere in
        // it.
        if (lowered == "%2e" || lowered == "%2e%2e" || lowered == ".%2e" || lowered == "%2e." ||
            lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace player
