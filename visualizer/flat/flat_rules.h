#pragma once

// The arithmetic of the flat interface, apart so that it is tested as tables.

#include <cmath>
#include <cstdint>

namespace visualizer::flat_rules {

// w / h for a portrait (or square) preset size, else 1.
inline float uniformAspectX(uint32_t w, uint32_t h) {
    return h > 0 && w <= h ? static_cast<float>(w) / static_cast<float>(h) : 1.0f;
}

// h / w for a landscape (or square) preset size, else 1.
inline float uniformAspectY(uint32_t w, uint32_t h) {
    return w > 0 && h <= w ? static_cast<float>(h) / static_cast<float>(w) : 1.0f;
}

// 0..1; NaN gives 1.
inline float iterationScale(float scale) {
    if (std::isnan(scale)) return 1.0f;
    return scale < 0.0f ? 0.0f : scale > 1.0f ? 1.0f : scale;
}

}  // namespace visualizer::flat_rules
