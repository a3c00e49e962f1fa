#pragma once

#include <string>

namespace platform {

// Host names of Plex direct connections end with this suffix; their first label spells
// the address to connect to ("10-0-0-5" or eight dash-separated IPv6 groups).
inline constexpr const char* kPlexDirectSuffix = ".plex.direct";

// curl's resolve entry "host:port:address" that pins a direct-connection host name to the
// address in its first label, or empty when the URL has no such host.
std::string parsePlexDirectResolve(const std::string& url);

}  // namespace platform
