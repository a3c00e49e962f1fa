#include <gtest/gtest.h>

#include "visualizer/engine/blur_sizes.h"
#include "visualizer/presets/preset_state.h"

using visualizer::blurTextureSizes;
using visualizer::TextureSize;

TEST(BlurSizes, LevelsHalveUnroundedAndRoundPerDimension) {
    struct Case {
        uint32_t w, h;
        TextureSize temp1, blur1, blur2, blur3;
    };
    const Case cases[] = {
        // 120 x 67 rounds down to 112 in width (remainder below 13) and up to 68 in height.
        // Where the widths halve exactly, level 1's first target is as wide as its result.
        {1920, 1080, {480, 540}, {480, 272}, {240, 136}, {112, 68}},
        {1280, 720, {320, 360}, {320, 180}, {160, 92}, {80, 48}},
        {640, 360, {160, 180}, {160, 92}, {80, 48}, {32, 24}},
        {64, 64, {16, 32}, {16, 16}, {16, 16}, {16, 16}},
        // 1000 / 2 = 500 rounds to 496, 250 to 240: not halved exactly.
        {1000, 600, {496, 300}, {240, 152}, {128, 76}, {64, 40}},
        {32, 32, {16, 16}, {16, 16}, {16, 16}, {16, 16}},
        {1, 1, {16, 16}, {16, 16}, {16, 16}, {16, 16}},
        // 26 + 3 stays below the next multiple of 16; 61 + 3 reaches 64.
        {52, 122, {16, 64}, {16, 32}, {16, 16}, {16, 16}},
        {122, 52, {64, 28}, {32, 16}, {16, 16}, {16, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const visualizer::BlurSizes s = blurTextureSizes(c.w, c.h);
        EXPECT_EQ(s.temp[0], c.temp1);
        EXPECT_EQ(s.result[0], c.blur1);
        EXPECT_EQ(s.temp[1], c.blur2);
        EXPECT_EQ(s.result[1], c.blur2);
        EXPECT_EQ(s.temp[2], c.blur3);
        EXPECT_EQ(s.result[2], c.blur3);
    }
}

TEST(WarpMesh, GridSizesFromPresetMeshAndScale) {
    struct Case {
        int32_t nx, ny;
        float scale;
        uint32_t columns, rows;
    };
    const Case cases[] = {
        {64, 64, 1.0f, 65, 65},  {0, 0, 1.0f, 9, 7},   {-5, -100, 1.0f, 9, 7},
        {48, 36, 0.25f, 13, 10}, {7, 5, 2.0f, 15, 11}, {33, 33, 0.5f, 17, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << " scale " << c.scale);
        visualizer::PresetState state;
        visualizer::buildPresetMesh(c.nx, c.ny, c.scale, state);
        EXPECT_EQ(state.meshColumns, c.columns);
        EXPECT_EQ(state.meshRows, c.rows);
        ASSERT_EQ(state.meshVertices.size(), std::size_t{c.columns} * c.rows);
        ASSERT_EQ(state.meshIndices.size(), std::size_t{c.columns - 1} * (c.rows - 1) * 6);
        // The last cell's second triangle closes on the last row's last vertex.
        const std::size_t n = state.meshIndices.size();
        EXPECT_EQ(state.meshIndices[n - 2], c.columns * c.rows - 1);
    }
}
