/*
 * Pins the random helpers to exact results, so a changed sequence fails here. The first test fixes
 * four draws from seed 0, and the later ones build their expected vectors from those same numbers.
 * State carries over between calls, so the tests also compare where it ends.
 */
#include <gtest/gtest.h>

#include "visualizer/engine/random_values.h"

using namespace visualizer;

TEST(RandomValues, ClassicGeneratorFromSeedZero) {
    uint32_t state = 0;
    // A braced list is evaluated left to right, so the draws are stored in call order.
    const int32_t draws[] = {classicRand(state), classicRand(state), classicRand(state),
                             classicRand(state)};
    EXPECT_EQ(draws[0], 38);
    EXPECT_EQ(draws[1], 7719);
    EXPECT_EQ(draws[2], 21238);
    EXPECT_EQ(draws[3], 2437);
}

TEST(RandomValues, PresetVectorTakesTheDrawsBackwardsAndSkipsTo185Steps) {
    uint32_t state = 0;
    const std::array<float, 4> v = lcgRandPreset(state);
    EXPECT_EQ(v[0], static_cast<float>(2437 / 7380.0));
    // The remainder keeps the quotient within 0 to 1: 21238 % 7381 is 6476.
    EXPECT_EQ(v[1], static_cast<float>((21238 % 7381) / 7380.0));
    EXPECT_EQ(v[2], static_cast<float>((7719 % 7381) / 7380.0));
    EXPECT_EQ(v[3], static_cast<float>(38 / 7380.0));
    uint32_t expected = 0;
    // The 185 steps include the four draws used.
    for (int i = 0; i < 185; ++i) classicRand(expected);
    EXPECT_EQ(state, expected);

    // The per-frame vector keeps the state after its four draws only.
    uint32_t frame = 0;
    EXPECT_EQ(lcgRandomVector(frame), v);
    uint32_t four = 0;
    for (int i = 0; i < 4; ++i) classicRand(four);
    EXPECT_EQ(frame, four);
}

TEST(RandomValues, StartVectorRanges) {
    const std::array<float, 4> s = randStartFromSeed(0);
    EXPECT_EQ(s[0], 38 * 0.01f);
    EXPECT_EQ(s[1], 7719 * 0.01f);
    EXPECT_EQ(s[2], 21238 * 0.01f);
    EXPECT_EQ(s[3], 2437 * 0.01f);
    for (uint32_t seed : {1u, 12345u, 0xFFFFFFFFu}) {
        const std::array<float, 4> r = randStartFromSeed(seed);
        for (int k = 0; k < 3; ++k) EXPECT_LE(r[k], 327.67f);
        EXPECT_LE(r[3], 315.70f);
    }
}
