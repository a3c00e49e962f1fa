#pragma once

#include <string>
#include <string_view>

namespace player {

// Whether `thumb` is a whole http(s) address (scheme in any letter case) rather than a
// server-relative picture path.
bool isAbsoluteHttpUrl(std::string_view thumb);

// The cache key of a picture: SHA-256 of "<machine id>:<thumb>", where any token the thumb
// carries is masked first, so that the key (and the file named after it) does not change
// with the token and never derives from it.
std::string artworkCacheKey(const std::string& machineId, const std::string& thumb);

// "<server><thumb>?X-Plex-Token=<token>" ("&" when the thumb has a query already); empty
// when the server address or the token is empty.
std::string serverArtworkUrl(const std::string& serverUrl, const std::string& thumb,
                             const std::string& token);

// Whether `body` starts like a picture a server sends as artwork (JPEG, PNG, GIF, WebP,
// BMP): an error page or a truncated header is not stored as the cached picture.
bool looksLikeImage(std::string_view body);

}  // namespace player
