/*
 * Splits library URIs and keys into their parts by plain searches for markers, copying each part
 * into its own string. Nothing is decoded or validated, and a missing marker gives empty fields
 * or, for a rating key, the input itself.
 */
#include "engine/companion/parse_uri.h"

namespace player {

ParsedUri parseUri(std::string_view uri) {
    ParsedUri out;
    const std::size_t sep = uri.find("://");
    if (sep == std::string_view::npos) return out;
    out.scheme = std::string(uri.substr(0, sep));
    std::string_view rest = uri.substr(sep + 3);
    if (rest.empty()) return out;
    const std::size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        out.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
        out.authority = std::string(rest.substr(0, slash));
        out.path = std::string(rest.substr(slash));
    } else {
        out.authority = std::string(rest);
        out.path = "/";
    }
    return out;
}

ContainerKey splitContainerKey(std::string_view containerKey) {
    static constexpr std::string_view kMarker = "/playQueues/";
    ContainerKey out;
    const std::size_t at = containerKey.find(kMarker);
    if (at == std::string_view::npos) return out;
    std::string_view rest = containerKey.substr(at + kMarker.size());
    // Again the query goes first: "/playQueues/42/items?own=1" gives id "42" and query "own=1".
    const std::size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        out.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) rest = rest.substr(0, slash);
    out.playQueueId = std::string(rest);
    return out;
}

std::string ratingKeyOf(std::string_view key) {
    static constexpr std::string_view kMarker = "/library/metadata/";
    const std::size_t at = key.find(kMarker);
    if (at == std::string_view::npos) return std::string(key);
    // Whatever follows the id stays: "/library/metadata/12/children" gives "12/children".
    return std::string(key.substr(at + kMarker.size()));
}

}  // namespace player
