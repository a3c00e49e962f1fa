#pragma once

#include <string>

namespace player {

// One address of a Plex device.
struct PlexConnection {
    std::string uri;     // scheme, host and port; only http and https are ever kept
    bool local = false;  // on the device's local network
    bool relay = false;  // through the account service's relay

    bool operator==(const PlexConnection&) const = default;
};

// True for a URI that starts with "http://" or "https://" (scheme in any case) and has
// something after it; every reader of connection lists drops the rest.
bool isAllowedConnectionUri(const std::string& uri);

}  // namespace player
