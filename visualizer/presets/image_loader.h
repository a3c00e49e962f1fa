#pragma once

// Decodes PNG and JPEG files into 8-bit RGBA. Outside files are bounded before decoding:
// at most kMaxImageFileBytes on disk and kMaxImageSide pixels a side. Any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace visualizer {

struct ImageData {
    std::vector<uint8_t> pixels;  // width x height x 4
    int32_t width = 0;
    int32_t height = 0;
};

inline constexpr std::size_t kMaxImageFileBytes = 32u << 20;
inline constexpr int32_t kMaxImageSide = 8192;

bool loadImage(const std::string& path, ImageData& image);

}  // namespace visualizer
