#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace player {

// Arrays and objects nested deeper than this in JSON from outside (servers, peers,
// controllers, files other programs may write) refuse the whole text: what we read is a
// dozen levels deep at most, and code that walks or copies a value recurses per level.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Whether the text's arrays and objects nest at most `limit` deep, counted in one pass
// without parsing (brackets inside strings do not count). Pure; any thread.
bool jsonDepthWithin(std::string_view text, std::size_t limit);

// Parses JSON from outside without throwing. Malformed text, or text nested deeper than
// kMaxJsonDepth, yields a value for which is_discarded() is true; `error` (when given) then
// says which of the two it was. Any thread.
nlohmann::json jsonParseOutside(std::string_view text, std::string* error = nullptr);

// jsonParseOutside, and a top-level object with a "MediaContainer" member yields that member
// (Plex wraps every reply in one); otherwise the whole value.
nlohmann::json jsonParseRaw(const std::string& text, std::string* error = nullptr);

// Serialises without throwing: bytes of strings that are no UTF-8 (text from outside that
// reached a value unchecked) are written as U+FFFD. indent -1: compact. Any thread.
std::string jsonText(const nlohmann::json& value, int indent = -1);

}  // namespace player
