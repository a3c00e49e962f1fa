/*
 * Builds the registration request without sending it. Local addresses become repeated query
 * parameters, while the player's description goes mostly into headers. Values placed in the URL
 * are encoded, but the same identifier goes into its header raw.
 */
#include "engine/companion/account_registration.h"

#include "engine/plex/plex_product.h"
#include "engine/plex/url_encode.h"

namespace player {

platform::HttpRequest buildRegistrationRequest(const RegistrationInfo& info,
                                               const std::vector<std::string>& localIps) {
    std::string query;
    for (const auto& ip : localIps) {
        if (!query.empty()) query += "&";
        // The key is written already encoded, so only the value passes through urlEncode; encoding
        // the whole pair would turn its percent signs into %25. The URI uses plain http and the
        // same port for each address.
        query += "Connection%5B%5D%5Buri%5D=" +
                 urlEncode("http://" + ip + ":" + std::to_string(info.port));
    }
    query += "&X-Plex-Device-Name=" + urlEncode(info.clientName);
    platform::HttpRequest r;
    r.method = platform::HttpMethod::Put;
    r.url = info.baseUrl + "/devices/" + urlEncode(info.clientIdentifier) + "?" + query;
    r.headers = {{"X-Plex-Client-Identifier", info.clientIdentifier},
                 {"X-Plex-Platform", info.platform},
                 {"X-Plex-Product", kPlexProductName},
                 {"X-Plex-Version", info.version},
                 {"X-Plex-Provides", "client,player,pubsub-player"},
                 {"X-Plex-Token", info.token},
                 {"X-Plex-Device", info.device},
                 {"X-Plex-Features", "external-media"}};
    r.timeoutMs = kRegistrationTimeoutMs;
    r.timeoutMode = platform::HttpTimeoutMode::Total;
    return r;
}

}  // namespace player
