#pragma once

// The classic linear congruential generator behind the reproducible mode of the per-preset
// and per-frame random values, and the values drawn from it. Pure functions of the state.

#include <array>
#include <cstdint>

namespace visualizer {

// One draw: state <- state * 214013 + 2531011 (mod 2^32), result bits 16..30.
inline int32_t classicRand(uint32_t& state) {
    state = state * 214013u + 2531011u;
    return static_cast<int32_t>((state >> 16) & 0x7FFFu);
}

// Four draws r1..r4 as (r4, r3, r2, r1), each (r mod 7381) / 7380; the state keeps all four.
std::array<float, 4> lcgRandomVector(uint32_t& state);

// The per-preset vector in reproducible mode: lcgRandomVector, then the state moved on to
// 185 steps in all.
std::array<float, 4> lcgRandPreset(uint32_t& state);

// From a seed: (s1, s2, s3, s4 mod 31571) × 0.01 in single precision.
std::array<float, 4> randStartFromSeed(uint32_t seed);

}  // namespace visualizer
