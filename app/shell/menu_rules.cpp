/*
 * Holds the small decisions behind the status menu's texts and icon, and builds the address from
 * which the panel's album art is requested. The functions keep no state, so a result depends on
 * the arguments alone. The address work rests on originOf, which decides whether an address is
 * absolute and supplies the server part for one that is not.
 */
#include "app/shell/menu_rules.h"

namespace vorlind::menu_rules {

namespace {

// The origin ("scheme://authority") of an absolute address; none for anything else.
std::optional<std::string> originOf(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0) return std::nullopt;
    for (std::size_t i = 0; i < scheme; ++i) {
        const char c = url[i];
        // Digits and "+", "-", "." are accepted only after the first character, which must be a
        // letter.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
    }
    const std::size_t start = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (authority.empty() || authority.find_first_of(" \t\r\n") != std::string::npos)
        return std::nullopt;
    return url.substr(0, start) + authority;
}

bool hasHost(const std::string& url) { return originOf(url).has_value(); }

}  // namespace

const char* statusIconName(bool isPlaying) { return isPlaying ? kIconPlaying : kIconIdle; }

std::string speakerLabel(const std::string& name, bool alive) {
    return alive ? name : name + kOfflineSuffix;
}

std::string speakerVolumeLabel(int32_t volume) { return "Volume " + std::to_string(volume); }

std::string nowPlayingTitle(const std::string& trackTitle) {
    return trackTitle.empty() ? std::string(kNotPlaying) : trackTitle;
}

std::string nowPlayingSubtitle(const std::string& artist, const std::string& album) {
    // Without an artist the album is dropped too, and the menu then leaves out the subtitle entry.
    if (artist.empty()) return {};
    return artist + " \u2014 " + album;
}

bool nowPlayingShowsPause(bool isPlaying, bool isPaused) { return isPlaying && !isPaused; }

bool sameArtURL(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two absent addresses are equal, but an absent one differs from one that is present and
    // empty.
    if (!a || !b) return !a && !b;
    return *a == *b;
}

std::string percentEncode(const std::string& text, bool keepSlashes) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for those above 127. A
    // space (0x20) becomes "%20".
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~' || (keepSlashes && c == '/');
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string panelArtRequestURL(const std::string& artURL, const std::string& serverURL,
                               const std::string& authToken) {
    // An art address that is already absolute is returned as it is, with no token added.
    if (hasHost(artURL) || serverURL.empty()) return artURL;
    const std::optional<std::string> origin = originOf(serverURL);
    if (!origin) return artURL;
    // The art path's own query and fragment are cut so that the one added below is the only query;
    // any path in serverURL is dropped with originOf.
    std::string path = artURL.substr(0, artURL.find_first_of("?#"));
    if (path.empty() || path[0] != '/') path = "/" + path;
    return *origin + path + "?X-Plex-Token=" + percentEncode(authToken) + "&width=80&height=80";
}

}  // namespace vorlind::menu_rules
