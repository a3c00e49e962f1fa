/*
 * Turns the query text of a request into decoded keys and values, and reads whole numbers out of
 * parameter text. parseQueryParams splits at the raw '=' and '&' first and calls urlDecode on the
 * pieces afterwards, so an encoded separator stays inside its key or value. queryIsUtf8 walks the
 * same text with the same decoder but only judges it. The two number readers work on any text, and
 * the signed one is built on the unsigned one.
 */
#include "engine/companion/query_params.h"

#include <limits>

#include "engine/foundation/utf8.h"

namespace player {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string urlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Needs both characters inside the text: "%41" (size 3, i 0) passes as 2 < 3, while "%4"
        // falls through and keeps its '%'.
        if (c == '%' && i + 2 < text.size()) {
            // Two characters follow: read them as far as they are hex digits.
            int value = 0;
            for (std::size_t k = 1; k <= 2; ++k) {
                const int d = hexValue(text[i + k]);
                // "%4G" stops here with 4 and "%GG" with 0; both characters are consumed either
                // way.
                if (d < 0) break;
                value = value * 16 + d;
            }
            out.push_back(static_cast<char>(value));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::map<std::string, std::string> parseQueryParams(std::string_view query) {
    std::map<std::string, std::string> params;
    std::size_t pos = 0;
    while (pos < query.size()) {
        const std::size_t eq = query.find('=', pos);
        // The search does not stop at '&', so "a&b=1" gives the key "a&b"; trailing text without
        // '=' is dropped.
        if (eq == std::string_view::npos) break;
        const std::string_view key = query.substr(pos, eq - pos);
        const std::size_t amp = query.find('&', eq + 1);
        std::string_view value;
        if (amp != std::string_view::npos) {
            value = query.substr(eq + 1, amp - eq - 1);
            pos = amp + 1;
        } else {
            value = query.substr(eq + 1);
            pos = query.size();
        }
        params[urlDecode(key)] = urlDecode(value);
    }
    return params;
}

bool queryIsUtf8(std::string_view query) {
    // Decoding every piece between separators checks keys and values alike, and whatever
    // parseQueryParams would run together.
    std::size_t pos = 0;
    // With <= an empty last piece is visited too; pos then becomes size + 1 and the loop ends.
    while (pos <= query.size()) {
        std::size_t end = query.find_first_of("&=", pos);
        if (end == std::string_view::npos) end = query.size();
        if (!isUtf8(urlDecode(query.substr(pos, end - pos)))) return false;
        pos = end + 1;
    }
    return true;
}

std::optional<uint64_t> leadingUnsigned(std::string_view text) {
    uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, as the product could wrap. For 1844674407370955161 a next
        // digit 5 still fits, while 6 makes the bound ...160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == 0) return std::nullopt;
    return value;
}

std::optional<int64_t> leadingSigned(std::string_view text) {
    const bool negative = !text.empty() && text[0] == '-';
    const auto magnitude = leadingUnsigned(negative ? text.substr(1) : text);
    if (!magnitude) return std::nullopt;
    // The negative range reaches one further than the positive. That lowest value is returned
    // directly below, since its magnitude has no positive int64_t to negate.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (*magnitude > limit) return std::nullopt;
    if (negative)
        return *magnitude == limit ? std::numeric_limits<int64_t>::min()
                                   : -static_cast<int64_t>(*magnitude);
    return static_cast<int64_t>(*magnitude);
}

}  // namespace player
