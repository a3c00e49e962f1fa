#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/models/art_image.h"
#include "app/palette/palette_color.h"

namespace vorlind {

// One box of the median cut: indices into the sample list and the channel bounds of the
// samples they name.
struct ColorBox {
    std::vector<std::int64_t> indices;
    float minR = 1e9f, maxR = -1e9f;
    float minG = 1e9f, maxG = -1e9f;
    float minB = 1e9f, maxB = -1e9f;

    // The bounds over the box's samples; a box without indices keeps ±1e9.
    void computeBounds(const std::vector<float>& samples);
};

// Turns album art into a palette of exactly eight colours: the art is drawn into a 32 × 32
// RGBA bitmap (alpha premultiplied), its colours are split by median cut into up to 16
// boxes, and eight box colours are picked one by one, favouring saturated, well-populated
// colours whose chromaticity differs from those already picked; optionally their
// saturation is pushed. Art that cannot be drawn, or is nearly all black, gives the eight
// greys of defaultPalette(). All arithmetic is in 32-bit floats, so results are
// reproducible to the bit.
//
// Threads: stateless; any thread (the palette cache runs it on its extraction queue).
class AlbumColorExtractor {
public:
    static constexpr int kSide = 32;
    static constexpr std::size_t kBitmapBytes = kSide * kSide * 4;
    static constexpr std::size_t kMaxBoxes = 16;
    static constexpr std::size_t kPaletteSize = 8;
    using Bitmap = std::array<std::uint8_t, kBitmapBytes>;

    static Palette extractPalette(const ArtImage* image, bool saturate);
    static Palette extractPalette(const ArtImageRef& image, bool saturate) {
        return extractPalette(image.get(), saturate);
    }
    // r = g = b = k / 9 for k = 1 … 8, darkest first.
    static Palette defaultPalette();

    // The steps, for the tests and for callers that hold samples of their own.
    // Draws the whole picture into the 32 × 32 square (aspect ratio not kept), area-averaged
    // in premultiplied alpha, top row first; false for a picture without pixels.
    static bool drawBitmap(const ArtImage& image, Bitmap& out);
    // r, g, b of every pixel whose luma reaches 0.03, in pixel order.
    static std::vector<float> samplesOf(const Bitmap& bitmap);
    // Median cut of N samples into min(16, N) boxes.
    static std::vector<ColorBox> medianCut(const std::vector<float>& samples);
    // The palette of a sample list: defaultPalette() below 8 samples.
    static Palette paletteOfSamples(const std::vector<float>& samples, bool saturate);
};

}  // namespace vorlind
