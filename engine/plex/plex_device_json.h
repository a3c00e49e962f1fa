#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/plex/plex_device.h"

namespace player {

// Readers shared by the resource lists and the devices cache. Members of the wrong type read
// as empty text or false; connections without a URI, or with one that is neither http nor
// https, are dropped.
std::vector<PlexConnection> readDeviceConnections(const nlohmann::json& device);
PlexDevice readDevice(const nlohmann::json& object);
nlohmann::json writeDevice(const PlexDevice& device);

}  // namespace player
