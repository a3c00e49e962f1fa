/*
 * Checks the steps that build the overlay's draw list: cutting text to a width, finding code point
 * starts, counting and resampling level bars, printing times, adding the seek bar and scaling a
 * finished list. Text is measured by a fixed-width measurer, so the expected positions and cuts
 * can be worked out by hand. addSeek appends to the list it is given, so the seek bar test starts
 * each block with a fresh list and reads the entries by index.
 */
#include "visualizer/osd/osd_elements.h"

#include <gtest/gtest.h>

#include "tests/visualizer/osd/fixed_measurer.h"

namespace visualizer::osd {
namespace {

// The ellipsis is three bytes of UTF-8 but one code point, so at size 20 it costs 10 units like a
// letter.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(OsdElements, EllipsisFitting) {
    const vtest::FixedMeasurer measurer;  // 10 units a code point at size 20
    struct Case {
        const char* name;
        std::string text;
        float maxWidth;
        std::string expected;
    };
    // The ellipsis has to fit inside the limit too. "Hello!" is 60 wide, so in 50 the ellipsis
    // takes 10 and leaves room for four letters. The multi-byte text keeps three code points plus
    // the ellipsis in 40, although those three already fill seven bytes. A limit of 0 means no
    // limit, not an empty result.
    const Case cases[] = {
        {"fits exactly", "Hello", 50, "Hello"},
        {"no limit", "Hello world", 0, "Hello world"},
        {"one too wide loses a code point", "Hello!", 50, "Hell" + kEllipsis},
        {"ellipsis alone fits", "Hello", 10, kEllipsis},
        {"narrower than the ellipsis", "Hello", 9, ""},
        {"multi-byte never cut", "\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5xyz", 40,
         "\xC3\xA9\xC3\xA9\xE2\x82\xAC" + kEllipsis},
        {"stray continuation counts alone", "\x80\x80\x80\x80\x80\x80", 30, "\x80\x80" + kEllipsis},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fitText(c.text, 20, c.maxWidth, measurer), c.expected) << c.name;
    }
    // The limit of 9 is below the 10 of the ellipsis, so the text ends up empty, yet makeText
    // still returns an item with its alignment set.
    const OsdText item = makeText("Hello", 1, 2, 20, white(0.8f), OsdAlign::Centre, 9, measurer);
    EXPECT_TRUE(item.text.empty()) << "the item stays, empty";
    EXPECT_EQ(item.align, OsdAlign::Centre);
    EXPECT_FALSE(item.bold || item.synchronous);
}

TEST(OsdElements, CodePointOffsetsClassifyLeadBytes) {
    // The code points take 1, 2, 3 and 4 bytes, so they start at 0, 1, 3 and 6. The stray
    // continuation byte at 10 gets an offset of its own, which puts the z at 11.
    EXPECT_EQ(codePointOffsets("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\x80z"),
              (std::vector<size_t>{0, 1, 3, 6, 10, 11}));
    EXPECT_EQ(codePointOffsets("\xE2"), (std::vector<size_t>{0})) << "truncated lead at end";
}

TEST(OsdElements, BarCountAndResampling) {
    const OsdLayoutMetrics metrics;
    struct Case {
        float width;
        int count;
    };
    // The counts fit one bar per 4.5 units, rounded and held between 24 and 480: 110.25 / 4.5 =
    // 24.5 gives 25, 450 gives 100, and 3000 would give 667 but stops at 480.
    const Case cases[] = {{90, 24}, {108, 24}, {110.25f, 25}, {450, 100}, {3000, 480}, {2.25f, 24}};
    for (const Case& c : cases) {
        EXPECT_EQ(levelBarCount(c.width, metrics), c.count) << c.width;
    }
    // Interpolation keeps both ends: bar i reads the source at i × 3 / 9, so bar 1 lies a third of
    // the way from 0 to 0.3, which is 0.1.
    const std::vector<float> bars = resampleLevels({0.0f, 0.3f, 0.6f, 0.9f}, 10);
    ASSERT_EQ(bars.size(), 10u);
    for (size_t i = 0; i < bars.size(); ++i) {
        EXPECT_NEAR(bars[i], 0.1f * static_cast<float>(i), 1e-5f) << i;
    }
    // A single bar has no span to interpolate over and takes the first level; a single level is
    // repeated for each bar.
    EXPECT_EQ(resampleLevels({0.7f, 0.1f}, 1), std::vector<float>{0.7f});
    EXPECT_EQ(resampleLevels({0.4f}, 3), (std::vector<float>{0.4f, 0.4f, 0.4f}));
}

TEST(OsdElements, TimeTexts) {
    struct Case {
        uint32_t ms;
        const char* text;
    };
    // Milliseconds are cut off, not rounded, so 59999 stays at 0:59. Minutes never carry into
    // hours: 3725 s is 62 × 60 + 5. The last case is the largest uint32_t, 4294967 whole seconds.
    const Case cases[] = {{0, "0:00"},
                          {59999, "0:59"},
                          {60000, "1:00"},
                          {3725000, "62:05"},
                          {4294967295u, "71582:47"}};
    for (const Case& c : cases) {
        EXPECT_EQ(formatTime(c.ms), c.text);
    }
}

// Position over duration is 30000 / 120000, the progress of 0.25 that the seek bar test expects.
NowPlayingSnapshot snapWithLevels() {
    NowPlayingSnapshot snap;
    snap.visible = true;
    snap.alpha = 1;
    snap.positionMs = 30000;
    snap.durationMs = 120000;
    snap.levels = {0.2f, 0.4f, 0.6f, 0.8f};
    return snap;
}

TEST(OsdElements, SeekBar) {
    const OsdLayoutMetrics metrics;
    const vtest::FixedMeasurer measurer;
    {
        OsdDrawList list;
        // The box is 450 wide and 20 high at (10, 100), and 320 is the logical width that decides
        // between bars and a plain line. The times go 6 below the box, at 126, and the right one
        // ends at 10 + 450 = 460.
        addSeek(list, snapWithLevels(), true, 10, 100, 450, 20, 320, true, 1.0f, metrics, measurer);
        ASSERT_EQ(list.seekprints.size(), 1u);
        const OsdSeekprint& s = list.seekprints[0];
        EXPECT_FALSE(s.plain);
        EXPECT_EQ(s.bars.size(), 100u);
        EXPECT_FLOAT_EQ(s.progress, 0.25f);
        EXPECT_FLOAT_EQ(s.barFill, 0.5f);
        ASSERT_EQ(list.texts.size(), 2u);
        EXPECT_EQ(list.texts[0].text, "0:30");
        EXPECT_TRUE(list.texts[0].synchronous);
        EXPECT_EQ(list.texts[0].align, OsdAlign::Left);
        EXPECT_FLOAT_EQ(list.texts[0].y, 126);
        EXPECT_EQ(list.texts[1].text, "2:00");
        EXPECT_EQ(list.texts[1].align, OsdAlign::Right);
        EXPECT_FLOAT_EQ(list.texts[1].x, 460);
        EXPECT_FLOAT_EQ(list.texts[1].color.a, kTimeOpacity);
        // Each time on a backdrop of its own that covers it (the measurer: 0.5 size a byte)
        // and fades out beyond.
        ASSERT_EQ(list.backdrops.size(), 2u);
        const OsdBackdrop& left = list.backdrops[0];
        const OsdBackdrop& right = list.backdrops[1];
        EXPECT_LT(left.x, 10.0f);
        // Four characters at size 14 are 4 × 7 = 28 wide, so the left backdrop must reach past 38
        // and the right one must start before 432.
        EXPECT_GT(left.x + left.w, 10.0f + 4 * 0.5f * 14);
        EXPECT_LT(left.y, 126.0f);
        EXPECT_GT(left.y + left.h, 126.0f + 14);
        EXPECT_GT(right.x + right.w, 460.0f);
        EXPECT_LT(right.x, 460.0f - 4 * 0.5f * 14);
        EXPECT_GT(left.softness, 0.0f);
        EXPECT_GT(left.opacity, 0.5f);
        EXPECT_LT(left.opacity, 1.0f);
    }
    {
        // One unit narrower than the bars threshold: a plain bar centred in the box, the
        // times still below the box as passed.
        OsdDrawList list;
        addSeek(list, snapWithLevels(), true, 10, 100, 300, 20, 319, true, 1.0f, metrics, measurer);
        ASSERT_EQ(list.seekprints.size(), 1u);
        EXPECT_TRUE(list.seekprints[0].plain);
        EXPECT_TRUE(list.seekprints[0].bars.empty());
        EXPECT_FLOAT_EQ(list.seekprints[0].h, 5);
        // The 5 high line is centred in the 20 high box: 100 + (20 - 5) / 2 = 107.5.
        EXPECT_FLOAT_EQ(list.seekprints[0].y, 107.5f);
        ASSERT_EQ(list.texts.size(), 2u);
        EXPECT_FLOAT_EQ(list.texts[0].y, 126);
    }
    {
        NowPlayingSnapshot snap = snapWithLevels();
        // Without a duration there is nothing to divide by, so progress must come out as 0 while
        // the bar itself is still added.
        snap.durationMs = 0;
        OsdDrawList list;
        addSeek(list, snap, true, 0, 0, 300, 20, 600, true, 1.0f, metrics, measurer);
        ASSERT_EQ(list.seekprints.size(), 1u);
        EXPECT_EQ(list.seekprints[0].progress, 0.0f);
        EXPECT_TRUE(list.texts.empty()) << "no times without a duration";
    }
    {
        // Of these three calls only the last adds a bar: the first is switched off and the second
        // has a width of 0. The last is one unit short of the width that times need.
        OsdDrawList list;
        addSeek(list, snapWithLevels(), false, 0, 0, 300, 20, 600, true, 1.0f, metrics, measurer);
        addSeek(list, snapWithLevels(), true, 0, 0, 0, 20, 600, true, 1.0f, metrics, measurer);
        addSeek(list, snapWithLevels(), true, 0, 0, 300, 20, 279, true, 1.0f, metrics, measurer);
        EXPECT_EQ(list.seekprints.size(), 1u);
        EXPECT_TRUE(list.texts.empty()) << "times need a logical width of 280";
    }
}

TEST(OsdElements, ScalingLeavesOpacityAndProgress) {
    OsdDrawList list;
    // The viewport width is already in pixels, so scaling must leave it alone, whereas positions,
    // sizes, radii and softness double.
    list.viewportWidth = 100;
    list.backdrops.push_back({1, 2, 3, 4, 5, 0.6f});
    list.rects.push_back({1, 2, 3, 4, 5, white(0.5f)});
    list.images.push_back({1, 2, 3, 4, 5, 6, 0.4f});
    list.texts.push_back({"x", 3, 4, 12, white(0.8f), OsdAlign::Left, false, false});
    // The values are positional: the bars come first, then barFill 0.5 and progress 0.3. All three
    // are fractions, so doubling them would break the drawing.
    list.seekprints.push_back({1, 2, 3, 4, {0.5f}, 0.5f, 0.3f, false});
    scaleDrawList(list, 2.0f);
    EXPECT_FLOAT_EQ(list.backdrops[0].w, 6);
    EXPECT_FLOAT_EQ(list.backdrops[0].softness, 10);
    EXPECT_FLOAT_EQ(list.backdrops[0].opacity, 0.6f);
    EXPECT_FLOAT_EQ(list.rects[0].radius, 10);
    EXPECT_FLOAT_EQ(list.rects[0].color.a, 0.5f);
    EXPECT_FLOAT_EQ(list.images[0].shadowSize, 12);
    EXPECT_FLOAT_EQ(list.images[0].shadowOpacity, 0.4f);
    EXPECT_FLOAT_EQ(list.texts[0].x, 6);
    EXPECT_FLOAT_EQ(list.texts[0].size, 24);
    EXPECT_FLOAT_EQ(list.texts[0].color.a, 0.8f);
    EXPECT_FLOAT_EQ(list.seekprints[0].h, 8);
    EXPECT_FLOAT_EQ(list.seekprints[0].progress, 0.3f);
    EXPECT_FLOAT_EQ(list.seekprints[0].bars[0], 0.5f);
    EXPECT_FLOAT_EQ(list.seekprints[0].barFill, 0.5f);
    EXPECT_EQ(list.viewportWidth, 100);
}

}  // namespace
}  // namespace visualizer::osd
