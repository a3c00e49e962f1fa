#pragma once

#include <cmath>
#include <cstddef>

namespace ovra {

// A received sample as the mixer may take it: whatever a sender puts on the wire, NaN and
// the infinities play as silence and anything beyond full scale is held at full scale.
inline float playable_sample(float v) {
    if (!std::isfinite(v)) return 0.0f;
    return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
}

inline void make_playable(float* samples, size_t n) {
    for (size_t i = 0; i < n; ++i) samples[i] = playable_sample(samples[i]);
}

}  // namespace ovra
