#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text with the value of every "X-Plex-Token=" parameter (any case) replaced by "***",
// for URLs and other texts that are logged or shown.
std::string redactTokens(std::string_view text);

}  // namespace platform
