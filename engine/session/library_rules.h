#pragma once

#include <string>
#include <vector>

#include "engine/plex/browse_records.h"
#include "engine/plex/plex_device.h"
#include "engine/session/server_info.h"

namespace player {

// A title reduced to its ASCII letters and digits, lower-cased: the form in which album
// titles of two sources are compared. Every other byte goes, so a title of only non-ASCII
// characters comes out empty.
std::string normalizeTitle(const std::string& text);

namespace library_rules {

// Normalised titles overlap when one is a prefix of the other (an empty one overlaps all).
bool titlesOverlap(const std::string& a, const std::string& b);
// Same byte length and equal after ASCII lower-casing.
bool sameArtistName(const std::string& a, const std::string& b);
// A device whose roles name the server role.
bool isServerDevice(const PlexDevice& device);
// The server list: owned servers, then shared ones, each group in registry order.
std::vector<ServerInfo> serverListing(const std::vector<PlexDevice>& devices,
                                      const std::string& connectedId);

// How many of the library server's albums are looked at to confirm that the service's
// artist is the same one.
inline constexpr size_t kIdentityProbeAlbums = 5;

// The albums a service has for an artist that the library server lacks.
struct MissingAlbums {
    bool identityConfirmed = false;
    std::vector<BrowseItem> items;  // marked with the service's id, the year as subtitle
};
MissingAlbums missingAlbums(const std::vector<BrowseItem>& serviceAlbums,
                            const std::vector<BrowseItem>& serverAlbums,
                            const std::string& serviceMachineId);

}  // namespace library_rules
}  // namespace player
