#pragma once

namespace player {

// The product name every Plex request sends as "X-Plex-Product"; the web sign-in address names it
// too.
inline constexpr const char* kPlexProductName = "Vorlind Music";

}  // namespace player
