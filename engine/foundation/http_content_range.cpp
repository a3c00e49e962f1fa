/*
 * Parses a Content-Range value strictly from left to right: each helper takes what it recognises
 * off the front of a string_view, and the parser gives up at the first piece that does not fit. No
 * text is copied, and the caller's view stays as it was because the parser shortens its own.
 */
#include "engine/foundation/http_content_range.h"

#include <cctype>
#include <limits>

namespace platform {

namespace {

bool takeNumber(std::string_view& s, int64_t& out) {
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return false;
    int64_t v = 0;
    while (!s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
        const int d = s.front() - '0';
        // Tested before multiplying, so v * 10 + d cannot overflow: with v at 922337203685477580 a
        // next digit 7 gives exactly the int64_t maximum and passes, while 8 is refused.
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
        s.remove_prefix(1);
    }
    out = v;
    return true;
}

void skipSpaces(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

bool takeChar(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

bool parseContentRange(std::string_view s, ContentRange& out) {
    skipSpaces(s);
    if (s.size() < 5) return false;
    for (size_t i = 0; i < 5; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != "bytes"[i]) return false;
    }
    s.remove_prefix(5);
    if (s.empty() || (s.front() != ' ' && s.front() != '\t')) return false;
    skipSpaces(s);
    ContentRange r;
    if (takeChar(s, '*')) {
        if (!takeChar(s, '/') || !takeNumber(s, r.total)) return false;
    } else {
        if (!takeNumber(s, r.first) || !takeChar(s, '-') || !takeNumber(s, r.last)) return false;
        if (r.last < r.first || !takeChar(s, '/')) return false;
        if (!takeChar(s, '*')) {
            // LAST is inclusive, so 0-99/100 passes and 0-100/100 fails.
            if (!takeNumber(s, r.total) || r.last >= r.total) return false;
        }
    }
    skipSpaces(s);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
        s.remove_suffix(1);
    if (!s.empty()) return false;
    // Written only on success; a failed parse leaves the caller's value untouched.
    out = r;
    return true;
}

}  // namespace platform
