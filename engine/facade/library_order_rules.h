#pragma once

#include <vector>

#include "engine/facade/discovered_lib.h"
#include "engine/plex/plex_device.h"

namespace player {

// Owned libraries first, by server name; shared ones by owner, then server name. Stable:
// one server's sections keep the server's order.
void sortLibraries(std::vector<DiscoveredLib>& libs);

// The servers among the devices (their roles name "server"), owned first, then by name.
// Stable.
std::vector<PlexDevice> serversInOrder(const std::vector<PlexDevice>& devices);

}  // namespace player
