/*
 * Pure string work behind a fetch: one hash names the picture, the disk path is cut from that
 * hash, and the request address is either an absolute URL as given or one built for the server's
 * transcoder. Nothing is kept between calls. ArtCache::fetch takes the key first, then the path,
 * and asks for a URL only when the disk gave no picture.
 */
#include "app/artwork/art_cache_rules.h"

#include "app/net/url_parse.h"
#include "engine/foundation/http_redact.h"
#include "engine/foundation/sha256.h"

namespace vorlind::art_cache_rules {

std::string digestKey(std::string_view text) { return player::sha256Hex(text); }

// Changing this text in any way changes every key, so files already in the artwork folder would no
// longer be found. The width is hashed too: one path at 400 and at 800 is two pictures.
std::string artKey(const std::string& machineId, const std::string& path, int width) {
    return digestKey(machineId + ":" + path + "@" + std::to_string(width));
}

std::string artworkFilePath(const std::optional<std::string>& baseDir, const std::string& key) {
    if (!baseDir || key.empty()) return {};
    return *baseDir + "/" + key.substr(0, 1) + "/" + key + ".jpg";
}

std::string percentEncodeQuery(std::string_view text) {
    static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/?";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte above 0x7F is negative and its shift would index outside
        // kHex.
        const auto u = static_cast<unsigned char>(c);
        const bool alnum =
            (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (alnum || kKept.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            // A space (0x20) becomes "%20". A percent sign is not kept either, so text that is
            // already encoded is encoded again: "%20" becomes "%2520".
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0x0f]);
        }
    }
    return out;
}

std::string transcodeUrl(const std::string& serverUrl, const std::string& thumbPath, int width,
                         const std::string& token) {
    const std::string w = std::to_string(width);
    return serverUrl + "/photo/:/transcode?width=" + w + "&height=" + w +
           "&minSize=1&url=" + percentEncodeQuery(thumbPath) + "&X-Plex-Token=" + token;
}

bool hasAbsoluteHttpPrefix(std::string_view thumbPath) {
    return thumbPath.starts_with("http://") || thumbPath.starts_with("https://");
}

std::optional<std::string> requestUrl(const std::string& thumbPath, const std::string& serverUrl,
                                      int width, const std::string& token) {
    // An absolute URL goes out unchanged, without the token. One that does not parse falls through
    // and becomes the transcoder's url value.
    if (hasAbsoluteHttpPrefix(thumbPath) && isValidUrl(thumbPath)) return thumbPath;
    std::string url = transcodeUrl(serverUrl, thumbPath, width, token);
    // On nullopt the fetch answers null without recording a failure, so the next fetch tries again
    // at once.
    if (!isValidUrl(url)) return std::nullopt;
    return url;
}

std::string failureLine(const std::string& thumbPath, long status,
                        const std::optional<std::string>& error, long long dataLength,
                        const std::string& url) {
    // The whole line is masked: a path that is itself a URL may carry a token too.
    return platform::redactTokens("ArtCache: fetch failed for " + thumbPath +
                                  " status=" + std::to_string(status) +
                                  " error=" + (error ? *error : std::string("none")) +
                                  " dataLen=" + std::to_string(dataLength) + " url=" + url);
}

}  // namespace vorlind::art_cache_rules
