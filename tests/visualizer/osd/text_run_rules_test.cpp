/*
 * Checks the rules by which rendered text runs are named and reused, without touching a font. A
 * wanted size is first snapped by quantizeSize, runKey then builds the cache key from it,
 * substituteSizeOf reads the size back out of a key that differs in size alone, and
 * betterSubstitute picks the nearest of such sizes. UTF-8 decoding is checked on its own.
 */
#include "visualizer/osd/text_run_rules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace visualizer::osd {
namespace {

const OsdColor kWhite{1, 1, 1, 1};

TEST(TextRunRules, SizeQuantisationAndKeys) {
    struct Case {
        float size;
        float quantised;
        long keySize;
    };
    // Neighbouring steps lie about 6 % apart (22.02, 23.39, 24.86, 26.41), so 24.3 and 24.6 share
    // a key. Sizes of 1 and below stay as they are.
    const Case cases[] = {
        {24.3f, 24.86f, 25}, {24.6f, 24.86f, 25}, {24.0f, 23.39f, 23},
        {22.0f, 22.02f, 22}, {26.0f, 26.41f, 26}, {33.0f, 33.66f, 34},
        {10.0f, 10.01f, 10}, {1.0f, 1.0f, 1},     {0.5f, 0.5f, 1},
    };
    for (const Case& c : cases) {
        const float q = quantizeSize(c.size);
        EXPECT_NEAR(q, c.quantised, 0.01f) << c.size;
        EXPECT_EQ(std::lround(q), c.keySize) << c.size;
    }
    EXPECT_EQ(runKey(0, "Title", quantizeSize(22), false, kWhite), "0\x1FTitle|22|0|ffffffff");
    // Colour channels are cut, not rounded: 0.5 * 255 = 127.5 becomes 7f.
    EXPECT_EQ(runKey(3, "T", 20, true, OsdColor{0.5f, 0, 1, 0}), "3\x1FT|20|1|7f00ff00");
    EXPECT_NE(runKey(0, "Title", 22, false, kWhite), runKey(1, "Title", 22, false, kWhite))
        << "runs made with other fonts are not reused";
}

TEST(TextRunRules, Utf8Decoding) {
    struct Case {
        std::string text;
        std::vector<uint32_t> points;
    };
    // Malformed input is never refused: a stray byte stands for itself, and a sequence cut short
    // yields the bits read so far.
    const Case cases[] = {
        {"Az", {0x41, 0x7A}},
        {"\xC3\xA9", {0xE9}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x8E\xB5", {0x1F3B5}},
        {"\x80", {0x80}},
        {"\xBF"
         "a",
         {0xBF, 0x61}},
        {"a\xE2", {0x61, 0x02}},
        {"\xE2\x82", {0x82}},  // (0x2 << 6) | 0x02
        {"\xF8\xFF", {0xF8, 0xFF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeUtf8(c.text), c.points);
    }
}

TEST(TextRunRules, SubstituteMatchingAndChoice) {
    const std::string key20 = runKey(0, "Song", 20, false, kWhite);
    EXPECT_EQ(substituteSizeOf(key20, 0, "Song", false, kWhite), 20);
    EXPECT_FALSE(substituteSizeOf(key20, 1, "Song", false, kWhite)) << "other font set";
    EXPECT_FALSE(substituteSizeOf(key20, 0, "Song", true, kWhite)) << "other face";
    EXPECT_FALSE(substituteSizeOf(key20, 0, "Son", false, kWhite)) << "other text";
    EXPECT_FALSE(substituteSizeOf(key20, 0, "Song", false, OsdColor{1, 1, 1, 0.5f}));
    // This key goes on with "20|20|0|" after "Song|", so a prefix match alone would wrongly accept
    // it.
    EXPECT_FALSE(
        substituteSizeOf(runKey(0, "Song|20", 20, false, kWhite), 0, "Song", false, kWhite))
        << "a longer text that begins with the same characters";

    const auto pick = [](std::vector<int> sizes, float wanted) {
        std::optional<int> best;
        for (int s : sizes) {
            if (betterSubstitute(s, best, wanted)) {
                best = s;
            }
        }
        return best;
    };
    // 26 snaps to 26.41, which is 6.41 from 20 but 13.59 from 40.
    EXPECT_EQ(pick({20, 40}, quantizeSize(26)), 20);
    EXPECT_EQ(pick({20, 40}, quantizeSize(33)), 40);
    // Equally near: the smaller, whatever the order met.
    EXPECT_EQ(pick({20, 30}, 25), 20);
    EXPECT_EQ(pick({30, 20}, 25), 20);
    EXPECT_FALSE(pick({}, 25));
}

}  // namespace
}  // namespace visualizer::osd
