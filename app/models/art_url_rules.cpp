/*
 * Builds album-art addresses from thumbnail paths and reads the path back out of them. artURL()
 * passes absolute http(s) paths through and otherwise escapes the path into a transcode request;
 * either way parsesAsUrl() decides whether the result is returned. thumbPathOfArtURL() goes the
 * opposite way through percentDecode(). The functions keep no state between calls.
 */
#include "app/models/art_url_rules.h"

#include <cstdint>

#include "engine/foundation/utf8.h"

namespace vorlind::art_url_rules {
namespace {

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// '%' and '#' are absent from the list, so both get escaped: a bare '#' would start the fragment
// and cut the query short.
bool queryAllowed(unsigned char c) {
    if (isAlnum(c)) return true;
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case '-':
        case '.':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
        case '_':
        case '~':
            return true;
        default:
            return false;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentEncodeQuery(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and
        // index kHex out of range. As unsigned it gives the digits 12 and 3, so "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (queryAllowed(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::optional<std::string> percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist: "%4" fails here (0 + 2 >= 2), while "%41" passes (2 < 3) and
        // gives 4 * 16 + 1 = 65, an 'A'.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]);
        const int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked on the whole result, since one character may span several escapes, as "é" does in
    // %C3%A9.
    if (!player::isUtf8(out)) return std::nullopt;
    return out;
}

bool parsesAsUrl(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool ok = isAlnum(c) || (i > 0 && (c == '+' || c == '-' || c == '.'));
        // The scheme must start with a letter; digits, '+', '-' and '.' count only after it, so
        // "1a:" fails.
        if (!ok || (i == 0 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))) return false;
    }
    for (size_t i = colon + 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            if (hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
            continue;
        }
        if (c <= 0x20 || c >= 0x7F) return false;
        switch (c) {
            case '"':
            case '<':
            case '>':
            case '\\':
            case '^':
            case '`':
            case '{':
            case '|':
            case '}':
                return false;
            default:
                break;
        }
    }
    return true;
}

bool isAbsoluteHttp(const std::string& thumbPath) {
    return thumbPath.rfind("http://", 0) == 0 || thumbPath.rfind("https://", 0) == 0;
}

std::optional<std::string> artURL(const std::string& thumbPath, const std::string& baseURL,
                                  const std::string& token, int size) {
    if (thumbPath.empty()) return std::nullopt;
    if (isAbsoluteHttp(thumbPath)) {
        if (!parsesAsUrl(thumbPath)) return std::nullopt;
        return thumbPath;
    }
    if (baseURL.empty()) return std::nullopt;
    const std::string s = std::to_string(size);
    std::string url = baseURL + "/photo/:/transcode?width=" + s + "&height=" + s +
                      "&minSize=1&url=" + percentEncodeQuery(thumbPath) + "&X-Plex-Token=" + token;
    // Only the path was escaped; base and token went in as they are, so a blank in either is
    // caught here.
    if (!parsesAsUrl(url)) return std::nullopt;
    return url;
}

std::string thumbPathOfArtURL(const std::string& url) {
    const size_t at = url.rfind("url=");
    if (at == std::string::npos) return {};
    const size_t start = at + 4;
    const size_t end = url.find('&', start);
    const std::string raw =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Text such as "50%" ends in an incomplete escape and does not decode, so it is returned
    // unchanged.
    return percentDecode(raw).value_or(raw);
}

}  // namespace vorlind::art_url_rules
