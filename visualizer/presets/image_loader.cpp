/*
 * Reads a whole file into memory under a size cap, decodes it under a side limit, and fills the
 * caller's image only when both succeed.
 */
#include "visualizer/presets/image_loader.h"

#include <fstream>
#include <string_view>
#include <utility>

#include "engine/image/image_decoder.h"

namespace visualizer {

bool loadImage(const std::string& path, ImageData& image) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    std::vector<unsigned char> bytes;
    char chunk[65536];
    // The last, partial read sets the fail state but still delivers bytes, so gcount decides, not
    // the stream state.
    while (in) {
        in.read(chunk, sizeof chunk);
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        // Tested before the insert, so the buffer never grows past the cap.
        if (bytes.size() + static_cast<std::size_t>(got) > kMaxImageFileBytes) return false;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    if (bytes.empty()) return false;
    player::image::Bounds bounds;
    bounds.maxSide = kMaxImageSide;
    player::image::Decoded decoded;
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!player::image::decode(view, bounds, decoded)) return false;
    image.width = decoded.width;
    image.height = decoded.height;
    image.pixels = std::move(decoded.rgba);
    return true;
}

}  // namespace visualizer
