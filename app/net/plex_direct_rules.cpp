/*
 * Reads host names and URLs as plain text, with no network access and no state. urlScheme and
 * urlHost cut a URL apart, plexDirectIPv4 turns the host into a dotted address, and
 * isNonPublicIPv4 judges that address. Both address functions build on split and parseDecimal. The
 * views returned point into the caller's text, which must outlive them.
 */
#include "app/net/plex_direct_rules.h"

#include <cctype>
#include <limits>
#include <vector>

namespace vorlind::plex_direct_rules {

namespace {

// Empty pieces are kept, so "a--b" gives three pieces and an empty text gives one; callers can
// rely on the count.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

std::optional<long long> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range holds the smallest value as well.
    constexpr long long kMin = std::numeric_limits<long long>::min();
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests for overflow before it happens. With -922337203685477580 so far, a digit 8 still
        // fits and lands on the minimum, while a 9 is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so negating it would overflow.
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<std::string> plexDirectIPv4(std::string_view host) {
    // The length test also keeps the subtraction from wrapping, and refuses a host that is the
    // bare suffix.
    if (host.size() <= kDomainSuffix.size() ||
        host.substr(host.size() - kDomainSuffix.size()) != kDomainSuffix)
        return std::nullopt;
    // The suffix starts with a dot, so find always succeeds here.
    const std::string_view label = host.substr(0, host.find('.'));
    const auto pieces = split(label, '-');
    if (pieces.size() != 4) return std::nullopt;
    std::string dotted;
    for (const auto piece : pieces) {
        const auto value = parseDecimal(piece);
        if (!value || *value < 0 || *value > 255) return std::nullopt;
        if (!dotted.empty()) dotted += '.';
        // Written from the number rather than copied, which drops leading zeros: "010" becomes
        // "10".
        dotted += std::to_string(*value);
    }
    return dotted;
}

bool isNonPublicIPv4(std::string_view address) {
    std::vector<long long> numbers;
    for (const auto piece : split(address, '.')) {
        // Empty and non-numeric pieces are left out, so the count of four below covers only those
        // that parsed.
        if (piece.empty()) continue;
        if (const auto value = parseDecimal(piece)) numbers.push_back(*value);
    }
    if (numbers.size() != 4) return false;
    const long long a = numbers[0];
    const long long b = numbers[1];
    // A /12 fixes the top four bits of the second number, hence 16 to 31 after 172; a /10 fixes
    // its top two, hence 64 to 127 after 100.
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
           (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127);
}

std::string_view urlScheme(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const std::string_view scheme = url.substr(0, colon);
    for (char c : scheme) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return scheme;
}

std::string_view urlHost(std::string_view url) {
    const std::string_view scheme = urlScheme(url);
    if (scheme.empty()) return {};
    std::string_view rest = url.substr(scheme.size() + 1);
    // Text such as "name:8080" passes urlScheme with the scheme "name"; requiring the slashes
    // keeps it from yielding a host.
    if (rest.substr(0, 2) != "//") return {};
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" ends the user information, so an earlier one counts as part of it.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // An IPv6 literal contains colons itself, so it is cut at its bracket and not at the first
    // colon. Without a closing bracket there is no host.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return close == std::string_view::npos ? std::string_view{}
                                               : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace vorlind::plex_direct_rules
