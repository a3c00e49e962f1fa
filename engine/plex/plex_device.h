#pragma once

#include <string>
#include <vector>

#include "engine/plex/plex_connection.h"

namespace player {

// One resource of the account (a server, a player, ...), or a player that network discovery
// found. Copyable and movable member-wise.
struct PlexDevice {
    std::string name;
    std::string clientIdentifier;  // the key of merges, lookups and evictions
    std::string product;
    std::string provides;  // "server", "player", ... as listed
    std::string accessToken;
    std::string sourceTitle;  // the sharing account's name, for a shared device
    bool owned = false;
    bool service = false;
    std::vector<PlexConnection> connections;
    std::string resolvedUri;   // the address the connection race chose
    bool placeholder = false;  // made up from a known address; never cached
    std::string defaultMusicSectionKey;
    // Known only from unauthenticated network discovery, never from an account listing:
    // such an entry must never replace what an account listing said about a device.
    bool discovered = false;
};

}  // namespace player
