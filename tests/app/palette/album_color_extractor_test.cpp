#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "app/palette/album_color_extractor.h"
#include "tests/app/support/test_images.h"

namespace {

using vorlind::AlbumColorExtractor;
using vorlind::Palette;
using vorlind::PaletteColor;

bool isDefault(const Palette& p) { return p == AlbumColorExtractor::defaultPalette(); }

// A 32 × 32 picture that is black but for `lit` pixels of the given colours, one each
// from the top-left corner on.
vorlind::ArtImage litPixels(const std::vector<vtest::Rgba>& lit) {
    return vtest::paintedImage(32, 32, [&lit](uint32_t x, uint32_t y) {
        const std::size_t i = y * 32 + x;
        return i < lit.size() ? lit[i] : vtest::Rgba{0, 0, 0, 255};
    });
}

TEST(AlbumColorExtractor, TheDefaultPaletteIsEightGreysDarkestFirst) {
    const Palette greys = AlbumColorExtractor::defaultPalette();
    ASSERT_EQ(greys.size(), 8u);
    for (int k = 1; k <= 8; ++k) {
        const float v = static_cast<float>(k) / 9.0f;
        EXPECT_EQ(greys[k - 1], (PaletteColor{v, v, v})) << k;
    }
    EXPECT_NEAR(greys.front().r, 0.111f, 0.001f);
    EXPECT_NEAR(greys.back().r, 0.889f, 0.001f);
}

struct DefaultCase {
    const char* name;
    vorlind::ArtImage image;
    bool isDefault;
};

// Art that cannot be sampled, or whose drawing keeps fewer than eight pixels of luma 0.03
// or more, gives the greys; eight such pixels are enough for a palette of their own.
TEST(AlbumColorExtractor, NearlyBlackOrEmptyArtGivesTheGreys) {
    const vtest::Rgba bright{200, 60, 40, 255};
    std::vector<DefaultCase> cases;
    cases.push_back({"all black", vtest::solidImage(32, 32, {0, 0, 0, 255}), true});
    cases.push_back({"fully transparent", vtest::solidImage(32, 32, {255, 255, 255, 0}), true});
    cases.push_back({"below luma 0.03", vtest::solidImage(32, 32, {7, 7, 7, 255}), true});
    cases.push_back({"no pixels", vorlind::ArtImage{}, true});
    cases.push_back({"seven lit pixels", litPixels(std::vector<vtest::Rgba>(7, bright)), true});
    cases.push_back({"eight lit pixels", litPixels(std::vector<vtest::Rgba>(8, bright)), false});
    for (const auto& c : cases) {
        EXPECT_EQ(isDefault(AlbumColorExtractor::extractPalette(&c.image, true)), c.isDefault)
            << c.name;
    }
    EXPECT_TRUE(isDefault(AlbumColorExtractor::extractPalette(nullptr, true)));
}

// Drawing fills the square whatever the aspect ratio, averages the pixels each square
// pixel covers, and premultiplies alpha (the fourth byte is kept but never sampled).
TEST(AlbumColorExtractor, DrawingAveragesAreasInPremultipliedAlpha) {
    AlbumColorExtractor::Bitmap bitmap{};
    // 64 × 32: each square pixel covers two source pixels side by side.
    const auto wide = vtest::paintedImage(64, 32, [](uint32_t x, uint32_t) {
        return x % 2 == 0 ? vtest::Rgba{200, 0, 100, 255} : vtest::Rgba{100, 50, 0, 255};
    });
    ASSERT_TRUE(AlbumColorExtractor::drawBitmap(wide, bitmap));
    EXPECT_EQ(bitmap[0], 150);
    EXPECT_EQ(bitmap[1], 25);
    EXPECT_EQ(bitmap[2], 50);
    EXPECT_EQ(bitmap[3], 255);
    // 4 × 2: each source pixel fills an 8 × 16 block.
    const auto small = vtest::paintedImage(4, 2, [](uint32_t x, uint32_t y) {
        return y == 0 ? vtest::Rgba{static_cast<uint8_t>(60 * x), 0, 0, 255}
                      : vtest::Rgba{200, 100, 50, 128};
    });
    ASSERT_TRUE(AlbumColorExtractor::drawBitmap(small, bitmap));
    EXPECT_EQ(bitmap[(0 * 32 + 31) * 4], 180);  // top row, right column: source x = 3
    const std::size_t bottom = (31 * 32 + 0) * 4;
    EXPECT_EQ(bitmap[bottom + 0], 100);  // 200 × 128 / 255, premultiplied
    EXPECT_EQ(bitmap[bottom + 1], 50);
    EXPECT_EQ(bitmap[bottom + 2], 25);
    EXPECT_EQ(bitmap[bottom + 3], 128);
}

// Samples are visited top row first, left to right; dark pixels are left out.
TEST(AlbumColorExtractor, SamplesKeepPixelOrderAndSkipDarkPixels) {
    AlbumColorExtractor::Bitmap bitmap{};
    bitmap[0] = 255;           // pixel 0: red, kept
    bitmap[4 * 1 + 2] = 51;    // pixel 1: blue 0.2, luma 0.0228, skipped
    bitmap[4 * 33 + 1] = 255;  // pixel 33 (second row): green, kept
    const auto samples = AlbumColorExtractor::samplesOf(bitmap);
    ASSERT_EQ(samples.size(), 6u);
    EXPECT_EQ(samples[0], 1.0f);
    EXPECT_EQ(samples[4], 1.0f);
}

// The cut ends with min(16, N) boxes that together hold every sample once; a box without
// indices keeps its starting bounds.
TEST(AlbumColorExtractor, MedianCutSplitsIntoAtMostSixteenBoxes) {
    for (const int n : {1, 5, 15, 16, 17, 300}) {
        std::vector<float> samples;
        for (int i = 0; i < n; ++i) {
            samples.insert(samples.end(),
                           {static_cast<float>(i % 7) / 7.0f, static_cast<float>(i % 5) / 5.0f,
                            static_cast<float>(i % 3) / 3.0f});
        }
        const auto boxes = AlbumColorExtractor::medianCut(samples);
        EXPECT_EQ(boxes.size(), static_cast<std::size_t>(std::min(16, n))) << n;
        std::set<int64_t> seen;
        for (const auto& box : boxes) seen.insert(box.indices.begin(), box.indices.end());
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(n)) << n;
    }
    vorlind::ColorBox empty;
    empty.computeBounds({0.5f, 0.5f, 0.5f});
    EXPECT_EQ(empty.minR, 1e9f);
    EXPECT_EQ(empty.maxB, -1e9f);
}

// The first split goes along the widest channel, at the median of a stable sort: the lower
// half keeps the samples with the smaller values, equal values in their earlier order.
TEST(AlbumColorExtractor, TheFirstCutIsAlongTheWidestChannel) {
    // Red spans 0.1 … 0.9, green and blue hardly move; indices 1 and 2 share red 0.5.
    const std::vector<float> samples = {0.9f, 0.5f,  0.5f, 0.5f, 0.5f, 0.5f,
                                        0.5f, 0.51f, 0.5f, 0.1f, 0.5f, 0.52f};
    std::vector<float> twoBoxes = samples;
    const auto boxes = AlbumColorExtractor::medianCut(twoBoxes);
    ASSERT_EQ(boxes.size(), 4u);
    // After the first cut the lower box holds {3, 1} (red 0.1, then the first 0.5) and the
    // upper {2, 0}; each is then split once more, the upper half appended.
    std::vector<std::vector<int64_t>> indices;
    for (const auto& b : boxes) indices.push_back(b.indices);
    EXPECT_EQ(indices[0], (std::vector<int64_t>{3}));
    EXPECT_EQ(indices[1], (std::vector<int64_t>{2}));
    EXPECT_EQ(indices[2], (std::vector<int64_t>{1}));
    EXPECT_EQ(indices[3], (std::vector<int64_t>{0}));
}

// A grey picture scores 0 everywhere: the first eight boxes are picked in list order and
// stay grey under the saturation push.
TEST(AlbumColorExtractor, GreyArtGivesGreysInBoxOrder) {
    const auto greys = vtest::paintedImage(32, 32, [](uint32_t x, uint32_t y) {
        const auto v = static_cast<uint8_t>(40 + (y * 32 + x) / 6);
        return vtest::Rgba{v, v, v, 255};
    });
    const Palette palette = AlbumColorExtractor::extractPalette(&greys, true);
    ASSERT_EQ(palette.size(), 8u);
    AlbumColorExtractor::Bitmap bitmap{};
    ASSERT_TRUE(AlbumColorExtractor::drawBitmap(greys, bitmap));
    const auto samples = AlbumColorExtractor::samplesOf(bitmap);
    const auto boxes = AlbumColorExtractor::medianCut(samples);
    for (std::size_t i = 0; i < 8; ++i) {
        float sum = 0.0f;
        for (const int64_t s : boxes[i].indices) sum += samples[3 * s];
        const float mean = sum / static_cast<float>(boxes[i].indices.size());
        EXPECT_NEAR(palette[i].r, mean, 1e-6f) << i;  // the push moves it by rounding only
        EXPECT_EQ(palette[i].g, palette[i].r) << i;
        EXPECT_EQ(palette[i].b, palette[i].r) << i;
    }
}

// With N between 8 and 15 every kept pixel is a box of its own, so the picks are pixels.
TEST(AlbumColorExtractor, FewPixelsArePickedOneByOne) {
    const std::vector<vtest::Rgba> lit = {
        {255, 0, 0, 255},   {0, 255, 0, 255},    {0, 0, 255, 255},   {255, 255, 0, 255},
        {0, 255, 255, 255}, {255, 0, 255, 255},  {255, 128, 0, 255}, {128, 0, 255, 255},
        {0, 128, 64, 255},  {200, 200, 200, 255}};
    const auto image = litPixels(lit);
    const Palette palette = AlbumColorExtractor::extractPalette(&image, false);
    ASSERT_EQ(palette.size(), 8u);
    std::set<std::vector<float>> picked;
    for (const auto& c : palette) {
        const bool isLit = std::any_of(lit.begin(), lit.end(), [&c](const vtest::Rgba& p) {
            return c.r == p.r / 255.0f && c.g == p.g / 255.0f && c.b == p.b / 255.0f;
        });
        EXPECT_TRUE(isLit) << c.r << " " << c.g << " " << c.b;
        picked.insert({c.r, c.g, c.b});
    }
    EXPECT_EQ(picked.size(), 8u);  // no pixel twice
    // The unsaturated grey pixel scores 0 and so comes last of all, if at all.
    EXPECT_EQ(picked.count({200 / 255.0f, 200 / 255.0f, 200 / 255.0f}), 0u);
}

// The push away from luma by 1.6, clamped: (0.9, 0.5, 0.1) has luma 0.574 and becomes
// (1, about 0.456, 0).
TEST(AlbumColorExtractor, SaturationIsPushedAwayFromLumaAndClamped) {
    std::vector<float> samples;
    for (int i = 0; i < 8; ++i) samples.insert(samples.end(), {0.9f, 0.5f, 0.1f});
    const Palette pushed = AlbumColorExtractor::paletteOfSamples(samples, true);
    ASSERT_EQ(pushed.size(), 8u);
    EXPECT_EQ(pushed[0].r, 1.0f);
    EXPECT_NEAR(pushed[0].g, 0.4556f, 0.0005f);
    EXPECT_EQ(pushed[0].b, 0.0f);
    const Palette plain = AlbumColorExtractor::paletteOfSamples(samples, false);
    EXPECT_EQ(plain[0], (PaletteColor{0.9f, 0.5f, 0.1f}));
    // One colour everywhere: after the first pick every box has the picked chromaticity and
    // scores 0, so the rest follow in list order — all the same colour.
    for (const auto& c : plain) EXPECT_EQ(c, plain[0]);
}

// Two colours in equal amounts: both are picked first, the brighter (weighted 1) before
// the dark one (weighted below 1 for luma under 0.08) even when the dark one comes first.
TEST(AlbumColorExtractor, DarkColoursWeighLessAndDistinctColoursComeFirst) {
    std::vector<float> samples;
    for (int i = 0; i < 20; ++i) samples.insert(samples.end(), {0.0f, 0.0f, 0.6f});  // luma 0.068
    for (int i = 0; i < 20; ++i) samples.insert(samples.end(), {1.0f, 0.0f, 0.0f});
    const Palette palette = AlbumColorExtractor::paletteOfSamples(samples, false);
    EXPECT_EQ(palette[0], (PaletteColor{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(palette[1], (PaletteColor{0.0f, 0.0f, 0.6f}));

    const auto halves = vtest::paintedImage(64, 64, [](uint32_t x, uint32_t) {
        return x < 32 ? vtest::Rgba{30, 60, 220, 255} : vtest::Rgba{230, 180, 20, 255};
    });
    const Palette fromArt = AlbumColorExtractor::extractPalette(&halves, false);
    // Means of many equal samples carry float rounding: compared within it.
    auto near = [](const PaletteColor& c, float r, float g, float b) {
        return std::abs(c.r - r) < 1e-5f && std::abs(c.g - g) < 1e-5f && std::abs(c.b - b) < 1e-5f;
    };
    const bool blueFirst = near(fromArt[0], 30 / 255.0f, 60 / 255.0f, 220 / 255.0f);
    EXPECT_TRUE(blueFirst || near(fromArt[0], 230 / 255.0f, 180 / 255.0f, 20 / 255.0f));
    EXPECT_TRUE(blueFirst ? near(fromArt[1], 230 / 255.0f, 180 / 255.0f, 20 / 255.0f)
                          : near(fromArt[1], 30 / 255.0f, 60 / 255.0f, 220 / 255.0f));
}

}  // namespace
