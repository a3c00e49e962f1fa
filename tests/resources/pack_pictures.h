#pragma once

// Measures of a rendered frame of the preset pack (8-bit RGBA, any row order), shared by the
// pack's test and the contact-sheet tool so that both call a picture lit, flat or moving
// by the same rule.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vorlind {

using Picture = std::vector<uint8_t>;

// A pixel counts as lit above this luma (of 255): a dim grey, above what a dark ground shows.
constexpr double kLitLuma = 24.0;
// A channel counts as changed when it moved by more than this many steps.
constexpr int kChangedSteps = 6;

inline double luma(const uint8_t* p) { return 0.3 * p[0] + 0.59 * p[1] + 0.11 * p[2]; }

inline double litShare(const Picture& p) {
    std::size_t lit = 0;
    for (std::size_t i = 0; i + 3 < p.size(); i += 4) lit += luma(&p[i]) > kLitLuma ? 1 : 0;
    return static_cast<double>(lit) / static_cast<double>(p.size() / 4);
}

inline double meanLuma(const Picture& p) {
    double sum = 0.0;
    for (std::size_t i = 0; i + 3 < p.size(); i += 4) sum += luma(&p[i]);
    return sum / static_cast<double>(p.size() / 4);
}

// The standard deviation of the luma: below a few steps the picture is one flat tone.
inline double lumaSpread(const Picture& p) {
    double sum = 0.0;
    double squares = 0.0;
    const double n = static_cast<double>(p.size() / 4);
    for (std::size_t i = 0; i + 3 < p.size(); i += 4) {
        const double y = luma(&p[i]);
        sum += y;
        squares += y * y;
    }
    const double mean = sum / n;
    return std::sqrt(std::max(0.0, squares / n - mean * mean));
}

// The share of pixels whose colour differs by more than a few steps in some channel.
inline double changedShare(const Picture& a, const Picture& b) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
            if (std::abs(int{a[i + c]} - int{b[i + c]}) > kChangedSteps) {
                ++changed;
                break;
            }
        }
    }
    return static_cast<double>(changed) / static_cast<double>(a.size() / 4);
}

}  // namespace vorlind
