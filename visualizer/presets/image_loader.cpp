#include "visualizer/presets/image_loader.h"

#include <fstream>

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb_image.h>

namespace visualizer {

bool loadImage(const std::string& path, ImageData& image) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    std::vector<unsigned char> bytes;
    char chunk[65536];
    while (in) {
        in.read(chunk, sizeof chunk);
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        if (bytes.size() + static_cast<std::size_t>(got) > kMaxImageFileBytes) return false;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    if (bytes.empty()) return false;
    int width = 0;
    int height = 0;
    int channels = 0;
    const int size = static_cast<int>(bytes.size());
    if (stbi_info_from_memory(bytes.data(), size, &width, &height, &channels) == 0) return false;
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return false;
    stbi_uc* decoded = stbi_load_from_memory(bytes.data(), size, &width, &height, &channels, 4);
    if (decoded == nullptr) return false;
    image.width = width;
    image.height = height;
    image.pixels.assign(decoded, decoded + static_cast<std::size_t>(width) * height * 4);
    stbi_image_free(decoded);
    return true;
}

}  // namespace visualizer
