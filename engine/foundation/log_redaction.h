#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace player {

// Replaces the value of every X-Plex-Token in `text` with "***": the query form
// ("X-Plex-Token=abc"), the header form ("X-Plex-Token: abc") and JSON members
// ("\"X-Plex-Token\":\"abc\"") and a URL nested in a query parameter
// ("url=%2Fthumb%3FX-Plex-Token%3Dabc%26w%3D100"), matching the name in any letter case.
// A value runs to the next blank, quote, '&', '#', ',', ';', bracket or control character
// (and, percent-encoded, to the next "%26" or "%23").
std::string redactPlexTokens(std::string_view text);

// The same into a caller's buffer of `capacity` bytes (no allocation): writes at most
// capacity - 1 characters and a terminating NUL, returns the characters written.
std::size_t redactPlexTokens(std::string_view text, char* out, std::size_t capacity);

}  // namespace player
