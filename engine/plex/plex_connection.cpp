#include "engine/plex/plex_connection.h"

#include <strings.h>

namespace player {

bool isAllowedConnectionUri(const std::string& uri) {
    for (const char* scheme : {"http://", "https://"}) {
        const size_t n = std::char_traits<char>::length(scheme);
        if (uri.size() > n && strncasecmp(uri.c_str(), scheme, n) == 0) return true;
    }
    return false;
}

}  // namespace player
