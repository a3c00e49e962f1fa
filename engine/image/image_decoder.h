#pragma once

// Decodes PNG and JPEG bytes into 8-bit RGBA, the only formats a server's photo transcoder
// answers and preset textures come in. A picture's size is read from its header and checked
// against the caller's bounds before its pixels are allocated. Pure functions: any thread.

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace player::image {

struct Bounds {
    // The widest and the tallest picture taken.
    std::int32_t maxSide = std::numeric_limits<std::int32_t>::max();
    // The most pixels (width × height) taken.
    std::uint64_t maxPixels = std::numeric_limits<std::uint64_t>::max();
};

struct Decoded {
    std::vector<std::uint8_t> rgba;  // width × height × 4
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The picture in `bytes`; false (and `out` untouched) for bytes that are neither PNG nor
// JPEG, that stop short, or whose picture is empty or beyond `bounds`.
bool decode(std::string_view bytes, const Bounds& bounds, Decoded& out);

}  // namespace player::image
