// The painter drawing draw lists onto the GL renderer on EGL (llvmpipe), read back as pixels
// (row 0 at the top), and over a recording renderer for its failure rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/osd/font_fixture.h"
#include "visualizer/engine/recording_renderer.h"
#include "visualizer/gl/gl_renderer.h"
#include "visualizer/osd/osd_layout.h"
#include "visualizer/osd/osd_painter.h"
#include "visualizer/osd/osd_shaders.h"
#include "visualizer/osd/stb_text_provider.h"

namespace {

using visualizer::PixelFormat;
using visualizer::gl::GlRenderer;
using visualizer::osd::OsdAlign;
using visualizer::osd::OsdColor;
using visualizer::osd::OsdDrawList;
using visualizer::osd::OsdImage;
using visualizer::osd::OsdPainter;
using visualizer::osd::OsdRect;
using visualizer::osd::OsdSeekprint;
using visualizer::osd::OsdText;
using visualizer::osd::StbTextProvider;

using Rgba = std::array<int, 4>;

// Runs each test on a real GL renderer. `pixels`, `width` and `height` hold the last frame read
// back: frame() fills them and at() and grey() read them, so a probe means nothing until a frame
// has been shot.
class PainterPixels : public ::testing::Test {
protected:
    // The starting frame size, on which the probe coordinates of the small tests rest. Tests that
    // need more room call init() again with their own size.
    static constexpr uint32_t kW = 64;
    static constexpr uint32_t kH = 32;

    // A fatal failure here keeps the test body from running, so the tests use `renderer` without
    // checking it.
    void SetUp() override {
        renderer = std::make_unique<GlRenderer>();
        ASSERT_TRUE(renderer->initDevice()) << "no surfaceless EGL with OpenGL 4.5 core";
        ASSERT_TRUE(renderer->init(kW, kH));
    }
    // TearDown runs even after SetUp has failed, hence the null check. A GL error raised at any
    // point of a test fails it here, even when its pixels came out right.
    void TearDown() override {
        if (renderer) EXPECT_EQ(renderer->glErrorCount(), 0);
    }

    // Takes the viewport from the renderer's present size, so a test that calls init() again must
    // do so before it calls list().
    OsdDrawList list(float alpha = 1.0f) {
        OsdDrawList l;
        l.alpha = alpha;
        l.viewportWidth = static_cast<int>(renderer->getWidth());
        l.viewportHeight = static_cast<int>(renderer->getHeight());
        return l;
    }

    // One frame cleared to black with the list painted over it; returns paint's result.
    bool frame(OsdPainter& painter, const OsdDrawList& l, uint64_t nowMs) {
        bool painted = false;
        // The pass runs inside the frame and captures locals by reference, so it has to be taken
        // off again before this method returns. If it is not run at all, `painted` stays false.
        renderer->setOverlayPass([&](visualizer::Renderer& r, uint32_t, uint32_t) {
            painted = painter.paint(r, l, nowMs);
        });
        renderer->beginFrame();
        renderer->setRenderTarget(0);
        renderer->clearRenderTarget(0, 0, 0, 1);
        renderer->endFrame();
        renderer->setOverlayPass(nullptr);
        EXPECT_TRUE(renderer->readOutput(pixels, width, height));
        return painted;
    }

    Rgba at(uint32_t x, uint32_t y) const {
        // Rows lie one after another from the top, four bytes to a pixel: in a frame 64 wide, (28,
        // 12) starts at byte (12 * 64 + 28) * 4 = 3184. The caller keeps x and y inside the frame,
        // as nothing is checked here.
        const size_t i = (static_cast<size_t>(y) * width + x) * 4;
        return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
    }
    // Green stands for the whole pixel, which holds where white or grey is drawn over black. Tests
    // with coloured content look at the channels through at().
    int grey(uint32_t x, uint32_t y) const { return at(x, y)[1]; }

    std::unique_ptr<GlRenderer> renderer;
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

TEST_F(PainterPixels, RoundedRectCoversItsBoxWithRoundCornersTopRowFirst) {
    OsdPainter painter(nullptr);
    OsdDrawList l = list();
    // The box spans x 8 to 48 and y 4 to 20. The radius of 8 is half its height, so both ends are
    // half circles, centred on (16, 12) and (40, 12).
    l.rects.push_back(OsdRect{8, 4, 40, 16, 8, OsdColor{1, 1, 1, 1}});
    ASSERT_TRUE(frame(painter, l, 0));
    struct Probe {
        uint32_t x, y;
        // Both bounds are inclusive. Pixels on an edge are only partly covered and get a range;
        // those well inside or outside are exact. Pixel (9, 5) has its centre at (9.5, 5.5), about
        // 9.2 from the corner's centre at (16, 12) and so 1.2 beyond the radius, which leaves it
        // almost black.
        int low, high;
    };
    const Probe probes[] = {
        {28, 12, 255, 255},                      // centre
        {12, 12, 255, 255},                      // inside on the left, between the corners
        {8, 4, 0, 0},                            // the box's corner lies outside the rounding
        {9, 5, 0, 10},      {28, 4, 225, 245},   // half a pixel inside the top edge
        {28, 3, 0, 80},                          // just above
        {28, 1, 0, 0},      {28, 19, 225, 245},  // half a pixel inside the bottom edge
        {28, 25, 0, 0},                          // well below: the rect is in the top rows
        {50, 12, 0, 0},                          // right of it
    };
    for (const Probe& p : probes) {
        const int v = grey(p.x, p.y);
        EXPECT_GE(v, p.low) << p.x << "," << p.y;
        EXPECT_LE(v, p.high) << p.x << "," << p.y;
    }
    // Straight colour with the list's opacity blends over the frame.
    l.alpha = 0.5f;
    l.rects[0].color = OsdColor{1, 0, 0, 1};
    ASSERT_TRUE(frame(painter, l, 0));
    // Opaque red at list opacity 0.5 over black gives 0.5 * 255 = 127.5. Green at 0 shows that
    // nothing of the white rect survives from the frame before.
    EXPECT_NEAR(at(28, 12)[0], 128, 2);
    EXPECT_EQ(at(28, 12)[1], 0);
}

TEST_F(PainterPixels, LevelBarsShowPlayedAndUnplayedBarsAndTheirReflections) {
    OsdPainter painter(nullptr);
    OsdDrawList l = list();
    OsdSeekprint seek;
    seek.x = 0;
    seek.y = 0;
    seek.w = 64;
    seek.h = 32;
    // Four bars over 64 pixels give each a 16-pixel cell, and a fill of 0.5 makes the bar 8 of
    // them: columns 0-7, 16-23, 32-39 and 48-55. The third level is 0 to bring out the minimum
    // height.
    seek.bars = {1.0f, 1.0f, 0.0f, 1.0f};
    seek.barFill = 0.5f;
    seek.progress = 0.0f;
    l.seekprints.push_back(seek);
    ASSERT_TRUE(frame(painter, l, 0));
    // Pitch 16, bars 8 wide, baseline at 20.8; bar 0 is played at progress 0.
    EXPECT_NEAR(grey(4, 10), 217, 3);  // played: 0.85
    EXPECT_NEAR(grey(20, 10), 51, 3);  // unplayed: 0.2
    EXPECT_EQ(grey(12, 10), 0);        // between bars
    EXPECT_NEAR(grey(7, 10), 217, 3);  // the bar's last column is whole
    EXPECT_EQ(grey(8, 10), 0);         // and the next one empty
    EXPECT_EQ(grey(4, 22), 0);         // the gap under the baseline
    EXPECT_NEAR(grey(4, 27), 89, 3);   // reflection: 0.35
    EXPECT_NEAR(grey(20, 27), 20, 3);  // unplayed reflection: 0.08
    // A level of 0 still draws the minimum height (0.444 × pitch ≈ 7.1) above the baseline.
    EXPECT_NEAR(grey(36, 17), 51, 3);
    // The minimum bar reaches from about 13.7 down to the baseline at 20.8, so row 17 lies in it
    // and row 10 above it.
    EXPECT_EQ(grey(36, 10), 0);

    // Half way through, bars 0 and 1 are played and bar 2 is half played.
    l.seekprints[0].progress = 0.5f;
    ASSERT_TRUE(frame(painter, l, 0));
    EXPECT_NEAR(grey(20, 10), 217, 3);
    // Half played lies midway between the unplayed 0.2 and the played 0.85: 0.2 + 0.65 * 0.5 =
    // 0.525, or 133 of 255.
    EXPECT_NEAR(grey(36, 17), static_cast<int>((0.2f + 0.65f * 0.5f) * 255), 3);
    EXPECT_NEAR(grey(52, 10), 51, 3);
}

TEST_F(PainterPixels, PlainBarShowsThePlayedPartOnlyFromHalfAPixel) {
    OsdPainter painter(nullptr);
    OsdDrawList l = list();
    OsdSeekprint seek;
    seek.x = 4;
    seek.y = 12;
    seek.w = 56;
    seek.h = 8;
    seek.plain = true;
    seek.progress = 0.5f;
    l.seekprints.push_back(seek);
    ASSERT_TRUE(frame(painter, l, 0));
    // 0.9 white over 0.22 white on the played half, 0.22 on the rest.
    EXPECT_NEAR(grey(16, 16), static_cast<int>((0.9f + 0.22f * 0.1f) * 255), 3);
    EXPECT_NEAR(grey(48, 16), 56, 3);
    EXPECT_EQ(grey(16, 4), 0);
    l.seekprints[0].progress = 0.008f;  // 0.45 pixels played
    ASSERT_TRUE(frame(painter, l, 0));
    EXPECT_NEAR(grey(8, 16), 56, 3);
}

TEST_F(PainterPixels, NearlyTransparentListsDrawNothing) {
    OsdPainter painter(nullptr);
    OsdDrawList l = list(0.001f);
    l.rects.push_back(OsdRect{0, 0, 64, 32, 0, OsdColor{1, 1, 1, 1}});
    EXPECT_FALSE(frame(painter, l, 0));
    EXPECT_EQ(grey(32, 16), 0);
    // The limit itself counts as transparent: 0.001 paints nothing, and the least bit more paints.
    // White at this opacity is about 0.3 of one grey level, so only paint's result can tell the
    // two apart.
    l.alpha = 0.0011f;
    EXPECT_TRUE(frame(painter, l, 0));
    EXPECT_FALSE(frame(painter, list(), 0)) << "a list without items";
}

TEST_F(PainterPixels, NewArtFadesInOverThePlaceholder) {
    OsdPainter painter(nullptr);
    std::vector<uint8_t> red(4 * 4 * 4, 0);
    // Opaque red tells the picture from the grey placeholder: during the fade red rises while
    // green, which only the placeholder has, falls.
    for (size_t i = 0; i < red.size(); i += 4) {
        red[i] = 255;
        red[i + 3] = 255;
    }
    const uint32_t art = renderer->createTextureFromData(red.data(), 4, 4, PixelFormat::RGBA8);
    OsdDrawList l = list();
    // The square spans 8 to 32 across and 4 to 28 down, so the probe at (20, 16) is its centre,
    // far from the rounded corners.
    l.images.push_back(OsdImage{8, 4, 24, 24, 4, 0, 0});
    // Without art: the faint square, 0.14 white.
    ASSERT_TRUE(frame(painter, l, 1000));
    EXPECT_NEAR(at(20, 16)[0], 36, 2);
    EXPECT_NEAR(at(20, 16)[1], 36, 2);
    // Setting the texture does not start the fade by itself; the first paint that sees it does, at
    // the time it is given. That is why 2000 still shows the placeholder, 2140 is half way and
    // 2280 is the end. The times are passed in, so the test waits for nothing.
    painter.artTexture = art;
    ASSERT_TRUE(frame(painter, l, 2000));
    EXPECT_NEAR(at(20, 16)[1], 36, 2) << "the new picture starts from the placeholder";
    EXPECT_NEAR(at(20, 16)[0], 36, 2);
    ASSERT_TRUE(frame(painter, l, 2140));
    // Half way: the picture at 0.5 over the placeholder at 0.07.
    const Rgba half = at(20, 16);
    // The picture gives 0.5 * 255 = 127.5 of red and the placeholder 0.07 * 255 = 18, halved by
    // the picture over it to 9: together 136. Green gets only the 9.
    EXPECT_NEAR(half[0], 136, 3);
    EXPECT_NEAR(half[1], 9, 2);
    ASSERT_TRUE(frame(painter, l, 2280));
    EXPECT_TRUE(at(20, 16)[0] >= 254 && at(20, 16)[1] <= 1)
        << at(20, 16)[0] << "," << at(20, 16)[1] << "," << at(20, 16)[2];
    // The list's opacity scales the placeholder too.
    painter.artTexture = 0;
    l.alpha = 0.5f;
    ASSERT_TRUE(frame(painter, l, 3000));
    // With no texture the placeholder is back at once, at 0.14 * 0.5 = 0.07 of white, or 18.
    EXPECT_NEAR(at(20, 16)[1], 18, 2);
}

TEST_F(PainterPixels, BackgroundTextsAppearTogetherWhileTheTimeIsDrawnAtOnce) {
    vtest::SystemFonts fonts;
    ASSERT_TRUE(fonts.found());
    // The three texts need more room than the fixture's frame. This comes before list(), which
    // copies the size into the viewport.
    ASSERT_TRUE(renderer->init(160, 48));
    StbTextProvider provider;
    ASSERT_TRUE(provider.setFonts(fonts.regular, fonts.bold));
    OsdPainter painter(&provider);
    OsdDrawList l = list();
    OsdText time;
    time.text = "1:02";
    time.x = 4;
    time.y = 4;
    time.size = 14;
    time.synchronous = true;
    // Each text starts as a copy of the one before, so `synchronous` must be cleared here; the
    // artist then inherits that from the title.
    OsdText title = time;
    title.text = "Title";
    title.x = 100;
    title.synchronous = false;
    title.bold = true;
    title.align = OsdAlign::Centre;
    OsdText artist = title;
    artist.text = "Artist";
    artist.x = 156;
    artist.y = 26;
    artist.bold = false;
    artist.align = OsdAlign::Right;
    l.texts = {time, title, artist};

    // Counts the bright pixels of a box whose right and bottom bounds are left out, and reports
    // the first and last column holding one. Without ink `left` ends up as x1 and `right` as x0,
    // so the two mean something only when the count is above 0. The threshold of 160 passes over
    // faint glyph edges.
    const auto inkIn = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t& left,
                           uint32_t& right) {
        int ink = 0;
        left = x1;
        right = x0;
        for (uint32_t y = y0; y < y1; ++y) {
            for (uint32_t x = x0; x < x1; ++x) {
                if (grey(x, y) > 160) {
                    ++ink;
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        }
        return ink;
    };
    uint32_t left = 0;
    uint32_t right = 0;
    ASSERT_TRUE(frame(painter, l, 0));
    EXPECT_GT(inkIn(0, 0, 50, 24, left, right), 10) << "the time is drawn at once";
    EXPECT_EQ(inkIn(50, 0, 160, 48, left, right), 0) << "no background text yet";
    int frames = 0;
    // Each try paints a new frame, because runs made in the background reach the screen only
    // through another paint. Columns from 50 on leave out the time, and the row ranges keep title
    // and artist apart. The comparison inside holds for every frame polled, so a single frame with
    // only one of them fails the test.
    ASSERT_TRUE(vtest::eventually([&] {
        ++frames;
        static_cast<void>(frame(painter, l, 0));
        uint32_t a = 0;
        uint32_t b = 0;
        const int titleInk = inkIn(50, 0, 160, 22, a, b);
        const int artistInk = inkIn(50, 24, 160, 48, a, b);
        // Never one without the other.
        EXPECT_EQ(titleInk > 0, artistInk > 0) << "frame " << frames;
        return titleInk > 0;
    }));
    // Centred on 100 and right-aligned to 156, within the glyphs' side bearings.
    ASSERT_GT(inkIn(50, 0, 160, 22, left, right), 10);
    EXPECT_NEAR((left + right) / 2.0, 100.0, 2.5);
    ASSERT_GT(inkIn(50, 24, 160, 48, left, right), 10);
    // `right` is the last inked column itself, so a text ending at x 156 has its last pixel in
    // column 155.
    EXPECT_NEAR(right, 155.0, 2.5);
    // The time's top is near its y (the cap height of DejaVu at 14 px leaves about 3 px).
    uint32_t top = 48;
    for (uint32_t y = 0; y < 24 && top == 48; ++y) {
        for (uint32_t x = 0; x < 50; ++x) {
            if (grey(x, y) > 160) {
                top = y;
                break;
            }
        }
    }
    EXPECT_GE(top, 5u);
    EXPECT_LE(top, 9u);
}

// WCAG's relative luminance of an sRGB pixel.
double luminance(const Rgba& p) {
    // Undoes the sRGB curve for one channel, so that the weights apply to linear light: 128
    // becomes about 0.22, not 0.5. Values up to 10 fall on the straight part near black. Alpha
    // plays no part.
    const auto linear = [](int v) {
        const double c = v / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(p[0]) + 0.7152 * linear(p[1]) + 0.0722 * linear(p[2]);
}

// The overlay's texts against the picture right around them, over the lightest picture there
// is and over a busy one: each text's strokes (found from the same overlay over black) must
// stand out from the ring around its glyphs at no less than WCAG's ratio for large text.
TEST_F(PainterPixels, EveryTextStandsOutFromAWhiteAndABusyPicture) {
    vtest::SystemFonts fonts;
    ASSERT_TRUE(fonts.found());
    StbTextProvider provider;
    ASSERT_TRUE(provider.setFonts(fonts.regular, fonts.bold));
    visualizer::osd::NowPlayingSnapshot snap;
    snap.visible = true;
    snap.alpha = 1.0f;
    snap.title = "Slow Tide Nocturne";
    snap.artist = "The Alphas";
    snap.album = "First Album";
    snap.artExpected = true;
    snap.positionMs = 95000;
    snap.durationMs = 215000;
    snap.levels = {0.2f, 0.6f, 0.9f, 0.4f, 0.7f};

    // Light grey noise in 2-pixel cells with bright and saturated flecks.
    const auto busyTexture = [&](uint32_t w, uint32_t h) {
        std::vector<uint8_t> texels(static_cast<size_t>(w) * h * 4);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                // The halved coordinates give all four pixels of a 2x2 cell the same number, and
                // the mixing scatters neighbouring cells. Everything is unsigned, so overflow
                // wraps as defined and the picture is the same on every run.
                uint32_t cell = (y / 2) * 7919u + (x / 2) * 104729u + 12345u;
                cell ^= cell >> 13;
                cell *= 0x5bd1e995u;
                cell ^= cell >> 15;
                // Lies between 150 and 255, so `v - 20` below stays within a byte. One cell value
                // in seven drops its green to 40 and one in five has full blue, which makes the
                // saturated flecks.
                const int v = 150 + static_cast<int>(cell % 106);
                uint8_t* t = &texels[(static_cast<size_t>(y) * w + x) * 4];
                t[0] = static_cast<uint8_t>(v);
                t[1] = static_cast<uint8_t>(cell % 7 == 0 ? 40 : v);
                t[2] = static_cast<uint8_t>(cell % 5 == 0 ? 255 : v - 20);
                t[3] = 255;
            }
        }
        return renderer->createTextureFromData(texels.data(), w, h, PixelFormat::RGBA8);
    };

    struct Case {
        uint32_t w, h;
        float scale;
    };
    // The second case doubles both the frame and the scale, so the layout is tried at two pixel
    // sizes of its texts.
    for (const Case c : {Case{640, 360, 1.0f}, Case{1280, 720, 2.0f}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        ASSERT_TRUE(renderer->init(c.w, c.h));
        visualizer::osd::OsdLayoutMetrics metrics;
        metrics.uiScale = c.scale;
        // Built once per size and used for each shot, so a pixel of the black shot and the same
        // pixel of the others show the same part of the overlay.
        const OsdDrawList overlay = visualizer::osd::buildLayout(
            snap, visualizer::osd::OsdSettings{}, static_cast<int>(c.w), static_cast<int>(c.h),
            provider, metrics);
        ASSERT_GE(overlay.texts.size(), 5u);
        OsdPainter painter(&provider);
        // The picture: a full-frame image the other painter fades in once.
        OsdPainter picturePainter(nullptr);
        OsdDrawList picture = list();
        picture.images.push_back(
            OsdImage{0, 0, static_cast<float>(c.w), static_cast<float>(c.h), 0, 0, 0});
        const uint32_t busy = busyTexture(c.w, c.h);
        ASSERT_NE(busy, 0u);
        // `background` 0 black, 1 white, 2 busy.
        const auto shoot = [&](int background) {
            renderer->setOverlayPass([&](visualizer::Renderer& r, uint32_t, uint32_t) {
                if (background == 2) {
                    picturePainter.artTexture = busy;
                    // The first paint starts the fade and shows only the placeholder. The second,
                    // ten seconds later, draws the opaque picture at full strength over it.
                    picturePainter.paint(r, picture, 0);
                    picturePainter.paint(r, picture, 10000);
                }
                painter.paint(r, overlay, 10000);
            });
            renderer->beginFrame();
            renderer->setRenderTarget(0);
            const float level = background == 1 ? 1.0f : 0.0f;
            renderer->clearRenderTarget(level, level, level, 1);
            renderer->endFrame();
            renderer->setOverlayPass(nullptr);
            std::vector<uint8_t> out;
            EXPECT_TRUE(renderer->readOutput(out, width, height));
            return out;
        };
        // The mask is only good once all texts are in it. Repeated shots let the painter collect
        // the runs as they are finished, until none is pending and at least five are cached.
        ASSERT_TRUE(vtest::eventually([&] {
            static_cast<void>(shoot(0));
            return provider.pendingCount() == 0 && provider.cachedRunCount() >= 5;
        }));
        const std::vector<uint8_t> overBlack = shoot(0);
        for (int background : {1, 2}) {
            // Stored in the fixture's member so that at() reads this shot, while blackAt() goes on
            // reading the black one.
            pixels = shoot(background);
            for (const visualizer::osd::OsdText& text : overlay.texts) {
                if (text.text.empty()) continue;
                const float w = provider.widthOf(text.text, text.size);
                float x0 = text.x;
                // `text.x` is the left edge, the middle or the right edge, by alignment. For x 100
                // and a width of 40 the box starts at 100, 80 or 60.
                if (text.align == OsdAlign::Centre) x0 -= w / 2;
                if (text.align == OsdAlign::Right) x0 -= w;
                // Widens the box by a quarter of the size on each side to take in the
                // surroundings, clipped to the frame. Size 20 at y 100 gives rows 95 to 129: 5
                // above, and 5 below the 1.2 * 20 = 24 of the line.
                const int grow = static_cast<int>(std::lround(0.25f * text.size));
                const int left = std::max(0, static_cast<int>(x0) - grow);
                const int right = std::min(static_cast<int>(c.w), static_cast<int>(x0 + w) + grow);
                const int top = std::max(0, static_cast<int>(text.y) - grow);
                const int bottom = std::min(static_cast<int>(c.h),
                                            static_cast<int>(text.y + 1.2f * text.size) + grow);
                const auto blackAt = [&](int x, int y) {
                    return static_cast<int>(overBlack[(static_cast<size_t>(y) * c.w + x) * 4 + 1]);
                };
                // Follows the text's opacity, or a dim text would have no strokes at all: at 0.5
                // the level is 89 instead of 178.
                const int inkLevel = static_cast<int>(0.7f * 255 * text.color.a);
                // At least one pixel, as small sizes would round down to none: size 14 gives 0.84
                // and so 1, size 40 gives 2.
                const int clearance = std::max(1, static_cast<int>(0.06f * text.size));
                double ink = 0, ring = 0;
                int inkCount = 0, ringCount = 0;
                for (int y = top; y < bottom; ++y) {
                    for (int x = left; x < right; ++x) {
                        const double l =
                            luminance(at(static_cast<uint32_t>(x), static_cast<uint32_t>(y)));
                        if (blackAt(x, y) >= inkLevel) {
                            ink += l;
                            ++inkCount;
                            continue;
                        }
                        // Drawn only over the picture (no other overlay item), clear of ink.
                        bool clear = blackAt(x, y) == 0;
                        for (int dy = -clearance; clear && dy <= clearance; ++dy) {
                            for (int dx = -clearance; clear && dx <= clearance; ++dx) {
                                // At the frame's border the outermost pixel is looked at again
                                // instead of one outside the buffer.
                                const int sx = std::clamp(x + dx, 0, static_cast<int>(c.w) - 1);
                                const int sy = std::clamp(y + dy, 0, static_cast<int>(c.h) - 1);
                                clear = blackAt(sx, sy) == 0;
                            }
                        }
                        if (clear) {
                            ring += l;
                            ++ringCount;
                        }
                    }
                }
                // Guards the averages below against dividing by nothing, and catches a text that
                // was not drawn or has no free surroundings.
                ASSERT_GT(inkCount, 4) << text.text;
                ASSERT_GT(ringCount, 10) << text.text;
                // The ink is taken as the lighter side, so dark text on a light ring would come
                // out below 1. Average luminances of 0.9 and 0.2 give 0.95 / 0.25 = 3.8, which
                // passes; over bare white no text could get above 1.
                const double contrast = (ink / inkCount + 0.05) / (ring / ringCount + 0.05);
                EXPECT_GE(contrast, 3.0) << "\"" << text.text << "\" over "
                                         << (background == 1 ? "white" : "the busy picture");
            }
        }
        renderer->destroyTexture(busy);
    }
}

TEST(PainterFailures, AForeignLanguageOrAFailedCompileLeavesTheOverlayBlankForGood) {
    OsdDrawList l;
    l.viewportWidth = 64;
    l.viewportHeight = 32;
    l.rects.push_back(OsdRect{0, 0, 10, 10, 0, OsdColor{}});
    {
        visualizer::RecordingRenderer renderer;
        // A value for which the painter finds no shader set. It must give up before compiling
        // anything, hence the count of 0 below.
        renderer.language = static_cast<visualizer::ShaderLanguage>(7);
        OsdPainter painter(nullptr);
        EXPECT_FALSE(painter.paint(renderer, l, 0));
        EXPECT_FALSE(painter.paint(renderer, l, 16));
        EXPECT_EQ(renderer.count("compileShader("), 0);
        EXPECT_EQ(renderer.count("drawMesh("), 0);
        EXPECT_TRUE(painter.failed());
    }
    {
        visualizer::RecordingRenderer renderer;
        renderer.language = visualizer::ShaderLanguage::GLSL;
        renderer.failCompile = true;
        OsdPainter painter(nullptr);
        EXPECT_FALSE(painter.paint(renderer, l, 0));
        const int compiles = renderer.count("compileShader(");
        EXPECT_GE(compiles, 1);
        // From here a compile would succeed, so the unchanged count shows that the painter
        // remembers its failure instead of trying on every frame.
        renderer.failCompile = false;
        EXPECT_FALSE(painter.paint(renderer, l, 16));
        EXPECT_EQ(renderer.count("compileShader("), compiles) << "never retried";
        EXPECT_EQ(renderer.count("drawMesh("), 0);
    }
    for (const auto language : {visualizer::ShaderLanguage::MSL, visualizer::ShaderLanguage::HLSL,
                                visualizer::ShaderLanguage::GLSL}) {
        visualizer::RecordingRenderer renderer;
        renderer.language = language;
        OsdPainter painter(nullptr);
        EXPECT_TRUE(painter.paint(renderer, l, 0));
        // One compile each for the round, text and bars shaders, though the list holds just a
        // rect: the whole set is built on the first paint.
        EXPECT_EQ(renderer.count("compileShader("), 3);
        EXPECT_EQ(renderer.count("drawMesh("), 1);
        // One 80-byte block per shape.
        EXPECT_EQ(renderer.lastBlock.size(), 80u);
    }
}

}  // namespace

namespace {

// glslangValidator's verdict on one stage of a text; its output on failure.
bool validates(const std::string& source, const char* extension, const char* stage,
               const char* entry, std::string& output) {
    vtest::TempDir dir;
    const std::string path = dir.file(std::string("shader.") + extension);
    const std::string log = dir.file("log.txt");
    {
        // The inner scope closes the file, so the whole text is on disk before the validator opens
        // it.
        std::ofstream file(path);
        file << source;
    }
    std::string command = std::string(VORLIND_GLSLANG_VALIDATOR) + " -S " + stage;
    // HLSL is checked by compiling it to SPIR-V.
    if (entry != nullptr)
        command += std::string(" -D -V -o ") + dir.file("out.spv") + " -e " + entry;
    // The order matters: stdout goes to the log first and stderr then follows it, so messages from
    // both end up in `output`.
    command += " " + path + " > " + log + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(log);
    output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return status == 0;
}

TEST(PainterShaders, TheGlslAndHlslSetsCompileWithTheReferenceCompiler) {
    // The path is a macro set by the build; when it is empty the whole test is skipped, the Metal
    // checks at its end included.
    if (std::string(VORLIND_GLSLANG_VALIDATOR).empty()) GTEST_SKIP() << "no glslangValidator";
    const auto* glsl = visualizer::osd::shaderSetFor(visualizer::ShaderLanguage::GLSL);
    const auto* hlsl = visualizer::osd::shaderSetFor(visualizer::ShaderLanguage::HLSL);
    ASSERT_NE(glsl, nullptr);
    ASSERT_NE(hlsl, nullptr);
    std::string out;
    for (const std::string* text : {&glsl->roundVertex, &glsl->textVertex, &glsl->barsVertex}) {
        EXPECT_TRUE(validates(*text, "vert", "vert", nullptr, out)) << out;
    }
    for (const std::string* text :
         {&glsl->roundFragment, &glsl->textFragment, &glsl->barsFragment}) {
        EXPECT_TRUE(validates(*text, "frag", "frag", nullptr, out)) << out;
    }
    // An HLSL text holds both stages, with VS and PS as entry points, so the same text is compiled
    // twice.
    for (const std::string* text : {&hlsl->roundVertex, &hlsl->textVertex, &hlsl->barsVertex}) {
        EXPECT_TRUE(validates(*text, "hlsl", "vert", "VS", out)) << out;
        EXPECT_TRUE(validates(*text, "hlsl", "frag", "PS", out)) << out;
    }
    // The Metal set is checked for its entry points only; no Metal compiler runs here.
    const auto* msl = visualizer::osd::shaderSetFor(visualizer::ShaderLanguage::MSL);
    ASSERT_NE(msl, nullptr);
    EXPECT_NE(msl->roundVertex.find("vertex OsdVertexOut osd_round_v("), std::string::npos);
    EXPECT_NE(msl->roundVertex.find("fragment float4 osd_round_f("), std::string::npos);
    EXPECT_NE(msl->barsVertex.find("fragment float4 osd_bars_f("), std::string::npos);
    // As in the HLSL set, the vertex text carries the fragment function too, which leaves the
    // separate fragment text empty.
    EXPECT_TRUE(msl->textFragment.empty());
}

}  // namespace
