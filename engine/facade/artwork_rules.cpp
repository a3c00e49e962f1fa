/*
 * Stateless rules for fetching and caching pictures: telling whole addresses from server paths,
 * naming the cache entry, building the request address and checking the bytes received. The
 * request address carries the token, while the cache key is hashed from masked text.
 */
#include "engine/facade/artwork_rules.h"

#include <cctype>

#include "engine/foundation/log_redaction.h"
#include "engine/foundation/sha256.h"

namespace player {

namespace {
// Only text is lowered, so prefix must be given in lower case. The cast matters because tolower is
// undefined for negative char values.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}
}  // namespace

bool isAbsoluteHttpUrl(std::string_view thumb) {
    return startsWithNoCase(thumb, "http://") || startsWithNoCase(thumb, "https://");
}

std::string artworkCacheKey(const std::string& machineId, const std::string& thumb) {
    return sha256Hex(machineId + ":" + redactPlexTokens(thumb));
}

std::string serverArtworkUrl(const std::string& serverUrl, const std::string& thumb,
                             const std::string& token) {
    if (serverUrl.empty() || token.empty()) return {};
    const char* joiner = thumb.find('?') == std::string::npos ? "?" : "&";
    // Nothing is put between server and thumb, so the slash has to come with one of them.
    return serverUrl + thumb + joiner + "X-Plex-Token=" + token;
}

bool looksLikeImage(std::string_view b) {
    auto has = [&](size_t at, std::string_view magic) {
        // The size test comes first because substr throws when at lies beyond the end.
        return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
    };
    // RIFF is a container other formats share, so "WEBP" must also follow at byte 8, after the
    // four size bytes.
    return has(0, "\xFF\xD8\xFF") || has(0, "\x89PNG\r\n\x1A\n") || has(0, "GIF87a") ||
           has(0, "GIF89a") || (has(0, "RIFF") && has(8, "WEBP")) || has(0, "BM");
}

}  // namespace player
