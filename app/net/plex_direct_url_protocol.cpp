/*
 * Takes over HTTPS requests whose host name spells a private address and sends them to that
 * address. The session first asks canInit, and for a request it accepts later calls startLoading,
 * which works out the address again because nothing is kept between the two calls. The name tests
 * themselves are in plex_direct_rules.
 */
#include "app/net/plex_direct_url_protocol.h"

#include <memory>
#include <mutex>

#include "app/net/plex_direct_rules.h"
#include "app/net/url_parse.h"
#include "app/net/url_session.h"

namespace vorlind {

void PlexDirectURLProtocol::registerOnce() {
    static std::once_flag once;
    // Threads that call at the same time wait here until the first one has finished registering.
    std::call_once(once, [] { registerWith(*UrlSession::shared()); });
}

void PlexDirectURLProtocol::registerWith(UrlSession& session) {
    session.registerProtocol(std::make_shared<const PlexDirectURLProtocol>());
}

std::optional<std::string> PlexDirectURLProtocol::plexDirectIPv4(const std::string& host) {
    return plex_direct_rules::plexDirectIPv4(host);
}

bool PlexDirectURLProtocol::isNonPublicIPv4(const std::string& address) {
    return plex_direct_rules::isNonPublicIPv4(address);
}

bool PlexDirectURLProtocol::canInit(const UrlRequest& request) const {
    // The cheap marker test comes first and stops a prepared request from being taken a second
    // time.
    if (request.properties.count(kHandledKey) != 0) return false;
    if (plex_direct_rules::urlScheme(request.url) != "https") return false;
    const auto host = plex_direct_rules::urlHost(request.url);
    if (host.empty()) return false;
    const auto address = plex_direct_rules::plexDirectIPv4(host);
    // Names that spell a public address are left to ordinary resolving.
    return address && plex_direct_rules::isNonPublicIPv4(*address);
}

// Does not repeat the scheme and private-range tests, so it must be given only requests that
// canInit accepted.
std::optional<UrlLoad> PlexDirectURLProtocol::startLoading(const UrlRequest& request) const {
    const std::string host(plex_direct_rules::urlHost(request.url));
    if (host.empty()) return std::nullopt;
    const auto address = plex_direct_rules::plexDirectIPv4(host);
    if (!address || !isValidUrl(request.url)) return std::nullopt;
    UrlLoad load;
    // The URL keeps its name; only the connection target changes below.
    load.request = request;  // method, headers, body and time-out as they are
    load.request.properties[kHandledKey] = "true";
    load.pinnedHost = host;
    // Any port of the name goes to the same port of the address.
    load.connectTo.push_back(host + "::" + *address + ":");
    return load;
}

}  // namespace vorlind
