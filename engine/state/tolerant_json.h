#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace player::lyrics_detail {

// Readers of one member of a Plex metadata object, whatever JSON type the server used for
// it (the same member comes as a number in one reply and as a string in another). They
// never throw, lock or log; a value that is not an object, or lacks the member, gives the
// fallback.

// Numbers (floating ones truncated toward zero, out-of-range ones saturated), booleans as
// 0/1, non-empty strings by their leading decimal number (0 when there is none); an empty
// string, null, an array or an object gives `fallback`.
std::int32_t jsonInt(const nlohmann::json& object, const std::string& key, std::int32_t fallback);

// A string as it is, a number as the decimal text of its 64-bit integer value; anything
// else gives "".
std::string jsonIdString(const nlohmann::json& object, const std::string& key);

// A boolean as it is, a number by whether it is not 0, a string only for exactly "1" or
// "true"; anything else gives false.
bool jsonFlag(const nlohmann::json& object, const std::string& key);

}  // namespace player::lyrics_detail
