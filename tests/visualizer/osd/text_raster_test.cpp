// Real DejaVu faces rasterised into bitmaps: glyph placement, bitmap geometry and the glow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "tests/visualizer/osd/font_fixture.h"
#include "visualizer/osd/font_face.h"
#include "visualizer/osd/font_set.h"
#include "visualizer/osd/text_rasterizer.h"
#include "visualizer/osd/text_run_rules.h"

namespace {

using visualizer::osd::FontFace;
using visualizer::osd::FontSet;
using visualizer::osd::OsdColor;
using visualizer::osd::RunBitmap;

// Gives each test the regular and bold DejaVu faces in one set with no fallbacks. The bodies use
// set.regular unchecked, which holds because gtest skips a test's body after a fatal failure in
// SetUp.
class TextRasterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fonts.found()) << "DejaVu fonts (fonts-dejavu-core) not found by fontconfig";
        set.regular = FontFace::load(fonts.regular);
        set.bold = FontFace::load(fonts.bold);
        ASSERT_TRUE(set.regular && set.bold);
    }
    vtest::SystemFonts fonts;
    FontSet set;
};

// The margins work out as follows: size 10 gives σ 1.5 through the lower bound, and 4.5 rounds up
// to 5; size 28 gives σ 2.8, and 8.4 rounds up to 9.
TEST_F(TextRasterTest, BitmapGeometryFollowsSizeAndGlowMargin) {
    struct Case {
        float size;
        int margin;
    };
    // σ = max(size / 10, 1.5) and the margin is ceil(3σ).
    for (const Case c : {Case{10.0f, 5}, Case{15.0f, 5}, Case{20.0f, 6}, Case{28.0f, 9}}) {
        RunBitmap b;
        ASSERT_TRUE(rasterizeText(set, "W", c.size, false, OsdColor{}, b));
        const FontFace& f = *set.regular;
        const float s = f.scaleFor(c.size);
        // Ascent and descent are rounded up separately, which keeps the baseline on a whole pixel
        // row. The descent is negative below the baseline, hence the minus sign.
        const int line = static_cast<int>(std::ceil(f.ascent() * s)) +
                         static_cast<int>(std::ceil(-f.descent() * s));
        EXPECT_EQ(visualizer::osd::glowMargin(c.size), c.margin) << c.size;
        // The pad is the glow margin plus two more pixels on each side, so the 2 * margin + 4 in
        // the width and height below is twice the pad. Size 20 gives a pad of 8 and adds 16 to
        // both.
        EXPECT_EQ(b.pad, c.margin + 2) << c.size;
        EXPECT_EQ(b.width, static_cast<int>(std::ceil(b.advance)) + 2 * c.margin + 4) << c.size;
        EXPECT_EQ(b.height, line + 2 * c.margin + 4) << c.size;
        // Four bytes per pixel and no padding at the ends of rows; the loops over planes in the
        // other tests depend on that.
        EXPECT_EQ(b.pixels.size(), static_cast<size_t>(b.width * b.height * 4));
    }
}

TEST_F(TextRasterTest, GlyphsSitOnTheBaselineAndAdvanceByTheirWidth) {
    const float size = 40.0f;
    RunBitmap one;
    RunBitmap two;
    ASSERT_TRUE(rasterizeText(set, "H", size, false, OsdColor{}, one));
    ASSERT_TRUE(rasterizeText(set, "HH", size, false, OsdColor{}, two));
    const FontFace& f = *set.regular;
    const float s = f.scaleFor(size);
    // The baseline is counted in rows from the top of the bitmap: first the pad, then the
    // rounded-up ascent.
    const int baseline = static_cast<int>(std::ceil(f.ascent() * s)) + one.pad;

    // "H" stands on the baseline: its lowest solid row is the one just above it.
    const std::vector<int> red = vtest::redOf(one);
    // These start values lie outside the bitmap, so a blank result fails the checks below instead
    // of passing by accident.
    int lowest = -1;
    int leftmost = one.width;
    for (int y = 0; y < one.height; ++y) {
        for (int x = 0; x < one.width; ++x) {
            // Above half coverage counts as solid, so faint antialiased edge pixels do not move
            // the measured box.
            if (red[static_cast<size_t>(y * one.width + x)] > 128) {
                lowest = std::max(lowest, y);
                leftmost = std::min(leftmost, x);
            }
        }
    }
    EXPECT_EQ(lowest, baseline - 1);
    int left = 0, top = 0, right = 0, bottom = 0;
    f.glyphBox(f.glyphIndex('H'), s, left, top, right, bottom);
    // One pixel of slack, because the threshold above can drop a thinly covered first column that
    // the glyph box still includes.
    EXPECT_NEAR(leftmost, one.pad + left, 1);

    // The second "H" is the first moved right by the rounded advance (H H has no kerning).
    const int shift = static_cast<int>(std::lround(one.advance));
    EXPECT_NEAR(two.advance, 2.0f * one.advance, 1e-3f);
    const std::vector<int> red2 = vtest::redOf(two);
    int mismatches = 0;
    for (int y = 0; y < one.height; ++y) {
        // Only the area between the pads is compared. Since the width is the rounded-up advance
        // plus two pads, x covers exactly one advance, and the shifted column stays inside the
        // wider bitmap.
        for (int x = 0; x < one.width - 2 * one.pad; ++x) {
            const int a = red[static_cast<size_t>(y * one.width + x + one.pad)];
            const int b = red2[static_cast<size_t>(y * two.width + x + one.pad + shift)];
            mismatches += std::abs(a - b) > 1 ? 1 : 0;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The clear colour leaves only the halo in the bitmap, so alpha can be examined without any text
// over it.
TEST_F(TextRasterTest, GlowSurroundsTheTextWithinItsBlurRadiusEvenWhenTheColourIsClear) {
    const float size = 20.0f;  // σ 2, blur σ 1, blur radius 3
    RunBitmap b;
    ASSERT_TRUE(rasterizeText(set, "o", size, false, OsdColor{1, 1, 1, 0}, b));
    const std::vector<int> alpha = vtest::alphaOf(b);
    const std::vector<int> red = vtest::redOf(b);
    // Coverage of the same text drawn opaque tells where the glyph is.
    RunBitmap solid;
    // The text and size must match those of b: both bitmaps then have the same dimensions, and the
    // helper below can index either plane with b.width.
    ASSERT_TRUE(rasterizeText(set, "o", size, false, OsdColor{}, solid));
    const std::vector<int> cover = vtest::redOf(solid);
    const auto at = [&](const std::vector<int>& plane, int x, int y) {
        return plane[static_cast<size_t>(y * b.width + x)];
    };
    // Searches the whole bitmap for the nearest inked pixel, taking the larger of the horizontal
    // and vertical distances. A blur that reaches 3 pixels along each axis covers a square, so a
    // pixel 3 right and 3 down from ink is still at distance 3. Without ink the result is 1 << 20,
    // which fails the check.
    const auto distanceToInk = [&](int x, int y) {
        int best = 1 << 20;
        for (int yy = 0; yy < b.height; ++yy) {
            for (int xx = 0; xx < b.width; ++xx) {
                if (at(cover, xx, yy) > 0)
                    best = std::min(best, std::max(std::abs(xx - x), std::abs(yy - y)));
            }
        }
        return best;
    };
    int glowPixels = 0;
    int maxAlpha = 0;
    for (int y = 0; y < b.height; ++y) {
        for (int x = 0; x < b.width; ++x) {
            EXPECT_EQ(at(red, x, y), 0) << "a clear colour draws no text";
            const int a = at(alpha, x, y);
            maxAlpha = std::max(maxAlpha, a);
            if (a > 0) {
                ++glowPixels;
                EXPECT_LE(distanceToInk(x, y), 3) << x << "," << y;
            }
        }
    }
    EXPECT_GT(glowPixels, 0);
    // The halo is at most 0.7 opaque.
    EXPECT_LE(maxAlpha, 179);
    // The upper limit of 179 is 0.7 * 255 = 178.5 rounded up. This lower limit makes sure that the
    // halo is clearly visible and not just a trace.
    EXPECT_GT(maxAlpha, 60);
    // The outermost ring of the bitmap is always clear.
    for (int x = 0; x < b.width; ++x) {
        EXPECT_EQ(at(alpha, x, 0), 0);
        EXPECT_EQ(at(alpha, x, b.height - 1), 0);
    }
}

// Uses a colour with three different channels, so that swapped channels or a missing
// multiplication by alpha show up in the comparisons.
TEST_F(TextRasterTest, OpaqueTextIsPremultipliedOverItsHalo) {
    RunBitmap b;
    ASSERT_TRUE(rasterizeText(set, "I", 40.0f, false, OsdColor{1.0f, 0.5f, 0.0f, 1.0f}, b));
    int solid = 0;
    for (size_t i = 0; i < b.pixels.size(); i += 4) {
        // Colour never exceeds alpha; blue stays 0; green is half of red.
        EXPECT_LE(b.pixels[i], b.pixels[i + 3]);
        EXPECT_EQ(b.pixels[i + 2], 0);
        // Half of full green is 127.5 while 255 / 2 is 127 in integers, so a difference of one is
        // allowed.
        EXPECT_NEAR(b.pixels[i + 1], b.pixels[i] / 2, 1);
        // Full red is reached only where the glyph covers the whole pixel, and there the alpha
        // must be full too. The count afterwards proves that such pixels were met.
        if (b.pixels[i] == 255) {
            ++solid;
            EXPECT_EQ(b.pixels[i + 3], 255);
        }
    }
    EXPECT_GT(solid, 20);
}

TEST_F(TextRasterTest, FacesAreChosenPerCodePoint) {
    FontSet monoFirst;
    monoFirst.regular = FontFace::load(fonts.mono);
    // The fallback is the same face object as in the fixture's set, which is why the results of
    // faceFor can be compared by pointer.
    monoFirst.fallbacks.push_back(set.regular);
    ASSERT_TRUE(monoFirst.regular);
    // A character DejaVu Sans has and DejaVu Sans Mono lacks.
    uint32_t missing = 0;
    // Glyph index 0 means that a face lacks the character. Searching for the first suitable code
    // point avoids tying the test to the coverage of one font release.
    for (uint32_t cp = 0x370; cp < 0x3000 && missing == 0; ++cp) {
        if (monoFirst.regular->glyphIndex(cp) == 0 && set.regular->glyphIndex(cp) != 0) {
            missing = cp;
        }
    }
    ASSERT_NE(missing, 0u);
    EXPECT_EQ(monoFirst.faceFor('A', false), monoFirst.regular.get());
    EXPECT_EQ(monoFirst.faceFor(missing, false), set.regular.get());
    // measureText takes decoded code points, whereas rasterizeText takes UTF-8. Equal widths show
    // that the fallback's own metrics and scale were used, not those of the mono face.
    const float viaFallback = measureText(monoFirst, {missing}, 30.0f, false);
    const float inSans = measureText(set, {missing}, 30.0f, false);
    EXPECT_FLOAT_EQ(viaFallback, inSans);

    // Without any face having it, the primary face's missing-glyph box is measured and drawn.
    const uint32_t nowhere = 0x10FFFD;
    ASSERT_EQ(set.regular->glyphIndex(nowhere), 0);
    EXPECT_EQ(set.faceFor(nowhere, false), set.regular.get());
    EXPECT_GT(measureText(set, {nowhere}, 30.0f, false), 0.0f);
    RunBitmap b;
    // These four bytes are U+10FFFD in UTF-8: 0x100000 + 0xF000 + 0xFC0 + 0x3D.
    ASSERT_TRUE(rasterizeText(set, "\xF4\x8F\xBF\xBD", 30.0f, false, OsdColor{}, b));
    EXPECT_GT(*std::max_element(b.pixels.begin(), b.pixels.end()), 0);

    // Bold is the bold face, and falls back to regular without one.
    EXPECT_EQ(set.faceFor('A', true), set.bold.get());
    FontSet regularOnly;
    regularOnly.regular = set.regular;
    EXPECT_EQ(regularOnly.faceFor('A', true), set.regular.get());
    // A set without faces is legal input: it gives a null face, zero width and a refusal to draw.
    FontSet none;
    EXPECT_EQ(none.faceFor('A', false), nullptr);
    EXPECT_EQ(measureText(none, {'A'}, 30.0f, false), 0.0f);
    EXPECT_FALSE(rasterizeText(none, "A", 30.0f, false, OsdColor{}, b));
}

TEST_F(TextRasterTest, NothingToRasteriseIsRefused) {
    RunBitmap b;
    EXPECT_FALSE(rasterizeText(set, "", 20.0f, false, OsdColor{}, b));
    EXPECT_FALSE(rasterizeText(set, "A", 0.0f, false, OsdColor{}, b));
    EXPECT_FALSE(rasterizeText(set, "A", -3.0f, false, OsdColor{}, b));
}

TEST(FontFaceTest, FilesThatAreNotFontsDoNotLoad) {
    EXPECT_EQ(FontFace::load("/nonexistent/font.ttf"), nullptr);
    EXPECT_EQ(FontFace::load("/dev/null"), nullptr);
    EXPECT_EQ(FontFace::load("/etc/hostname"), nullptr);
    // Fontconfig by itself answers an unknown family with its nearest match; the empty result
    // shows that such a substitute is not passed on.
    EXPECT_TRUE(visualizer::osd::findSystemFont("No Such Family Anywhere", false).empty());
}

}  // namespace
