#pragma once

#include <string>
#include <string_view>

namespace player {

// SHA-256 of the bytes of `text` as 64 lower-case hexadecimal digits. Never fails.
std::string sha256Hex(std::string_view text);

}  // namespace player
