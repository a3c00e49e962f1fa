#pragma once

#include <vector>

namespace vorlind {

// One palette colour: sRGB component values in 0 … 1. A palette is a list of eight.
struct PaletteColor {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;

    bool operator==(const PaletteColor&) const = default;
};

using Palette = std::vector<PaletteColor>;

}  // namespace vorlind
