/*
 * Masks token values in log text. One scan finds the name, steps over its separator, measures the
 * value and hands out the unchanged text and the mask as pieces in order. The two public functions
 * differ only in where the pieces go: a growing string, or a fixed buffer that cuts what does not
 * fit.
 */
#include "engine/foundation/log_redaction.h"

#include <cstring>

namespace player {

namespace {

constexpr std::string_view kName = "x-plex-token";
constexpr std::string_view kMask = "***";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool nameAt(std::string_view text, std::size_t i) {
    // The caller keeps i below text.size(), so the unsigned subtraction cannot wrap.
    if (text.size() - i < kName.size()) return false;
    for (std::size_t k = 0; k < kName.size(); ++k)
        if (lower(text[i + k]) != kName[k]) return false;
    return true;
}

bool endsValue(char c) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    // strchr would also match the terminating NUL, but a zero byte has already returned true
    // above.
    return std::strchr(" &#\"',;<>()[]{}\\", c) != nullptr;
}

// Only the last hex digit is compared in either case, so `lo` must be given in lower case; "%3D"
// and "%3d" both match '3', 'd'.
bool escapeAt(std::string_view text, std::size_t i, char hi, char lo) {
    return i + 2 < text.size() && text[i] == '%' && text[i + 1] == hi && lower(text[i + 2]) == lo;
}

// Where the value after a name ending at `i` begins, or npos when no separator follows.
// `encoded` tells that the separator was percent-encoded ("%3D"): a URL nested in a query
// parameter, whose own parameters end at "%26".
std::size_t valueStart(std::string_view text, std::size_t i, bool& encoded) {
    auto skipBlanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    encoded = false;
    if (escapeAt(text, i, '3', 'd')) {
        encoded = true;
        return i + 3;
    }
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    skipBlanks();
    if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return std::string_view::npos;
    ++i;
    skipBlanks();
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    return i;
}

// Calls emit(piece) for the redacted text, piece by piece.
template <typename Emit>
void redact(std::string_view text, Emit emit) {
    // `copied` marks the end of the text already emitted. In "a X-Plex-Token=abc&b" the name is at
    // 2, the value runs from 15 to 18, and the pieces are "a X-Plex-Token=", "***" and, after the
    // loop, "&b".
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!nameAt(text, i)) {
            ++i;
            continue;
        }
        bool encoded = false;
        const std::size_t start = valueStart(text, i + kName.size(), encoded);
        if (start == std::string_view::npos) {
            i += kName.size();
            continue;
        }
        std::size_t end = start;
        while (end < text.size() && !endsValue(text[end]) &&
               !(encoded && (escapeAt(text, end, '2', '6') || escapeAt(text, end, '2', '3'))))
            ++end;
        // An empty value emits nothing and leaves `copied` alone, so its text goes out with the
        // next piece.
        if (end > start) {
            emit(text.substr(copied, start - copied));
            emit(kMask);
            copied = end;
        }
        i = end > i ? end : i + 1;
    }
    emit(text.substr(copied));
}

}  // namespace

std::string redactPlexTokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    redact(text, [&](std::string_view piece) { out.append(piece); });
    return out;
}

std::size_t redactPlexTokens(std::string_view text, char* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    std::size_t n = 0;
    redact(text, [&](std::string_view piece) {
        // n never passes capacity - 1, so this cannot wrap; once the buffer is full, later pieces
        // add zero bytes.
        const std::size_t room = capacity - 1 - n;
        const std::size_t take = piece.size() < room ? piece.size() : room;
        std::memcpy(out + n, piece.data(), take);
        n += take;
    });
    out[n] = '\0';
    return n;
}

}  // namespace player
