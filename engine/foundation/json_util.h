#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace player {

// Parses JSON text without throwing. A top-level object with a "MediaContainer" member
// yields a copy of that member (Plex wraps every reply in one); otherwise the whole value.
// Malformed text yields a value for which is_discarded() is true.
nlohmann::json jsonParseRaw(const std::string& text);

}  // namespace player
