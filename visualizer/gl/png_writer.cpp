#include "visualizer/gl/png_writer.h"

#include <limits>

// Kept private to this unit so that other users of the writer in the program do not clash.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace visualizer::gl {

bool writePng(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height) {
    constexpr uint32_t kLimit = static_cast<uint32_t>(std::numeric_limits<int>::max() / 4);
    if (path.empty() || rgba == nullptr || width == 0 || height == 0 || width > kLimit ||
        height > kLimit) {
        return false;
    }
    const int w = static_cast<int>(width);
    return stbi_write_png(path.c_str(), w, static_cast<int>(height), 4, rgba, w * 4) != 0;
}

}  // namespace visualizer::gl
