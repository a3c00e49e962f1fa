#pragma once

// How the app recognises Plex direct-connection host names ("10-0-0-5.<hash>.plex.direct")
// and decides which of them it routes straight to the address they spell.

#include <optional>
#include <string>
#include <string_view>

namespace vorlind::plex_direct_rules {

// The direct-connection domain, with the dot in front that every such host name has.
inline constexpr std::string_view kDomainSuffix = ".plex.direct";

// A decimal integer the way the platform's integer parsing reads one: an optional sign,
// then one or more digits, nothing else; none when it does not fit 64 bits.
std::optional<long long> parseDecimal(std::string_view text);

// The dotted IPv4 address spelled by the first label of a direct-connection host name
// ("010-0-0-5.x.plex.direct" gives "10.0.0.5"), or none: the name must end with the
// domain exactly, and its first label must be four numbers 0 … 255 joined by "-".
std::optional<std::string> plexDirectIPv4(std::string_view host);

// Whether a dotted address lies in the private or special ranges the app reaches directly:
// 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16 and 100.64/10.
bool isNonPublicIPv4(std::string_view address);

// The scheme of a URL text as written (before the first ":"), empty when there is none.
std::string_view urlScheme(std::string_view url);
// The host of a URL text as written: the authority after "//" without user information and
// port (an IPv6 literal keeps its brackets); empty when there is none.
std::string_view urlHost(std::string_view url);

}  // namespace vorlind::plex_direct_rules
