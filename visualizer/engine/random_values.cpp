/*
 * Turns successive classicRand draws into four-float vectors, so the order and number of draws
 * decide every result.
 */
#include "visualizer/engine/random_values.h"

namespace visualizer {

std::array<float, 4> lcgRandomVector(uint32_t& state) {
    int32_t r[4];
    for (int32_t& draw : r) draw = classicRand(state);
    std::array<float, 4> out{};
    // The first draw lands in the last component; a draw of 7380 gives 1.0 and 7381 wraps to 0.
    for (int k = 0; k < 4; ++k) out[k] = static_cast<float>((r[3 - k] % 7381) / 7380.0);
    return out;
}

std::array<float, 4> lcgRandPreset(uint32_t& state) {
    const std::array<float, 4> out = lcgRandomVector(state);
    // Discards 181 draws, so each call advances the state by 185.
    for (int step = 4; step < 185; ++step) classicRand(state);
    return out;
}

std::array<float, 4> randStartFromSeed(uint32_t seed) {
    uint32_t x = seed;
    const int32_t s1 = classicRand(x);
    const int32_t s2 = classicRand(x);
    const int32_t s3 = classicRand(x);
    const int32_t s4 = classicRand(x);
    return {static_cast<float>(s1) * 0.01f, static_cast<float>(s2) * 0.01f,
            static_cast<float>(s3) * 0.01f, static_cast<float>(s4 % 31571) * 0.01f};
}

}  // namespace visualizer
