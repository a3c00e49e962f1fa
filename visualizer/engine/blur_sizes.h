#pragma once

// The texture sizes of the three blur levels for a render size, pulled out of the engine so
// they can be checked as a table.

#include <array>
#include <cstdint>

namespace visualizer {

struct TextureSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const TextureSize&) const = default;
};

struct BlurSizes {
    // The first-pass target of each level, then each level's result.
    std::array<TextureSize, 3> temp;
    std::array<TextureSize, 3> result;
};

BlurSizes blurTextureSizes(uint32_t renderWidth, uint32_t renderHeight);

}  // namespace visualizer
