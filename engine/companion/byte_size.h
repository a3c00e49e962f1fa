#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace player {

// A byte count with an optional binary unit: "100", "100b", "1.5K", "2 GiB", "2gb" (b k m g
// t, either case, then an optional 'i' and 'b' after k to t). No sign, nothing after the
// unit; a fraction is rounded half up. None when the text is no such count or the result
// does not fit a signed 64-bit integer. Pure; any thread.
std::optional<int64_t> parseByteSize(std::string_view text);

}  // namespace player
