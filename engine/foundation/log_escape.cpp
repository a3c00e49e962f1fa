/*
 * Copies text into a caller's buffer while turning control characters into visible escapes. The
 * loop takes one byte at a time, except for a two-byte C1 control, which is handled as a pair.
 * Each piece goes through one bounded append that takes it whole or ends the copy.
 */
#include "engine/foundation/log_escape.h"

#include <cstring>

namespace player {

namespace {

// The escape of byte `c` ("" for one copied as it is); `buf` holds at least 5 bytes.
const char* escapeOf(unsigned char c, char* buf) {
    switch (c) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        default:
            break;
    }
    // Bytes from 0x80 up pass here, so UTF-8 letters stay intact; 0x7f is DEL.
    if (c >= 0x20 && c != 0x7f) return "";
    if (c == '\t') return "";
    static const char kHex[] = "0123456789abcdef";
    buf[0] = '\\';
    buf[1] = 'x';
    buf[2] = kHex[c >> 4];
    buf[3] = kHex[c & 0xf];
    buf[4] = '\0';
    return buf;
}

}  // namespace

std::size_t escapeControlCharacters(std::string_view text, char* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    std::size_t n = 0;
    auto put = [&](const char* s, std::size_t len) {
        // One byte stays reserved for the NUL: with capacity 5, a four-character escape just fits.
        if (n + len > capacity - 1) return false;
        std::memcpy(out + n, s, len);
        n += len;
        return true;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are 0xc2 followed by 0x80 to 0x9f in UTF-8; a 0xc2 with another
        // successor is copied unchanged.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                static const char kHex[] = "0123456789abcdef";
                const char c1[] = {
                    '\\', 'x', 'c', '2', '\\', 'x', kHex[next >> 4], kHex[next & 0xf]};
                if (!put(c1, sizeof c1)) break;
                ++i;
                continue;
            }
        }
        char buf[5];
        const char* escape = escapeOf(c, buf);
        const bool ok = escape[0] != '\0' ? put(escape, std::strlen(escape)) : put(&text[i], 1);
        if (!ok) break;
    }
    out[n] = '\0';
    return n;
}

}  // namespace player
