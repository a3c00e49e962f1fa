#pragma once

namespace player {

// The product name every Plex request sends as "X-Plex-Product".
inline constexpr const char* kPlexProductName = "Vorlind Music";

}  // namespace player
