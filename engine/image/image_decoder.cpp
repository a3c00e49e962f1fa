/*
 * Turns PNG or JPEG bytes in memory into RGBA pixels through stb_image, whose implementation is
 * compiled in here with static linkage. The header is read and checked first, and the output is
 * written only after the pixels have been decoded.
 */
#include "engine/image/image_decoder.h"

#include <climits>
#include <cstddef>

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
// Debian's header declares static functions it only defines for formats left out here.
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace player::image {

bool decode(std::string_view bytes, const Bounds& bounds, Decoded& out) {
    // stb_image takes the length as an int, so a larger size would not survive the cast below.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int size = static_cast<int>(bytes.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    if (stbi_info_from_memory(data, size, &width, &height, &channels) == 0) return false;
    // The product is taken in 64 bits: 65536 × 65536 is 4294967296, which would wrap to 0 in 32
    // bits.
    if (width <= 0 || height <= 0 || width > bounds.maxSide || height > bounds.maxSide ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > bounds.maxPixels)
        return false;
    // The final 4 asks for four channels whatever the picture holds; `channels` still reports the
    // picture's own count, so the copy below multiplies by 4 instead.
    stbi_uc* pixels = stbi_load_from_memory(data, size, &width, &height, &channels, 4);
    if (pixels == nullptr) return false;
    out.width = width;
    out.height = height;
    out.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
    stbi_image_free(pixels);
    return true;
}

}  // namespace player::image
