#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace player {

// The query text after '?' as key -> value, both percent- and '+'-decoded; a later
// occurrence of a key replaces the earlier one. A piece without '=' runs into the next key
// ('&' included), as controllers only ever send key=value pairs. Pure; any thread.
std::map<std::string, std::string> parseQueryParams(std::string_view query);

// Whether every key and value of the query decodes (as parseQueryParams decodes it) to
// well-formed UTF-8.
bool queryIsUtf8(std::string_view query);

// '%' with two more characters decodes them as hexadecimal (as far as they are hex digits,
// none giving 0); '+' is a space; a '%' too close to the end stays as it is.
std::string urlDecode(std::string_view text);

// The leading decimal digits of a parameter (an optional '-' first for the signed form);
// empty when there are none or the value does not fit.
std::optional<uint64_t> leadingUnsigned(std::string_view text);
std::optional<int64_t> leadingSigned(std::string_view text);

}  // namespace player
