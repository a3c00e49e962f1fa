#pragma once

// Preset-controlled doubles become integers (counts, modes, orientations) only through
// these: clamped first, so NaN or a huge value never reaches an undefined conversion.

#include <cmath>
#include <cstdint>

namespace visualizer {

// Truncated toward zero into [lo, hi]; NaN counts as 0.
inline int32_t clampedInt(double value, int32_t lo, int32_t hi) {
    if (std::isnan(value)) value = 0.0;
    if (value <= static_cast<double>(lo)) return lo;
    if (value >= static_cast<double>(hi)) return hi;
    return static_cast<int32_t>(value);
}

}  // namespace visualizer
