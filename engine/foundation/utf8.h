#pragma once

#include <string_view>

namespace player {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// past U+10FFFF.
bool isUtf8(std::string_view s);

}  // namespace player
