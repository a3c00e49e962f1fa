// The run-time state: mesh geometry, moves that leave nothing owned behind, retiring.

#include <gtest/gtest.h>

#include <utility>

#include "tests/visualizer/engine/recording_log.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/presets/preset_parser.h"

namespace {

using visualizer::MilkDropEngine;
using visualizer::PresetState;

TEST(PresetState, MeshGeometry) {
    struct Case {
        int32_t meshX, meshY;
        float scale;
        uint32_t columns, rows;
    };
    const Case cases[] = {
        {0, 0, 1.0f, 9, 7},     {-5, 3, 1.0f, 9, 7},        {64, 64, 1.0f, 65, 65},
        {48, 36, 0.5f, 25, 19}, {192, 192, 4.0f, 256, 256},
    };
    for (const Case& c : cases) {
        PresetState s;
        visualizer::buildPresetMesh(c.meshX, c.meshY, c.scale, s);
        EXPECT_EQ(s.meshColumns, c.columns) << c.meshX;
        EXPECT_EQ(s.meshRows, c.rows) << c.meshY;
        ASSERT_EQ(s.meshVertices.size(), std::size_t{c.columns} * c.rows);
        EXPECT_EQ(s.meshIndices.size(), std::size_t{c.columns - 1} * (c.rows - 1) * 6);
        // The cap matters here: 256 x 256 is 65536 vertices, so the highest index, 65535, just
        // fits uint16_t.
        for (uint16_t index : s.meshIndices) ASSERT_LT(index, s.meshVertices.size());
        const auto& last = s.meshVertices.back();
        EXPECT_EQ(last.x, 1.0f);
        EXPECT_EQ(last.y, 0.0f);
        EXPECT_EQ(s.meshVertices.front().v, 1.0f);
    }
    PresetState small;
    visualizer::buildPresetMesh(0, 0, 1.0f, small);
    EXPECT_EQ(small.meshIndices.size(), 288u);
    // With 9 columns, vertex 9 starts the second row, so the cell's two triangles share the edge
    // from 1 to 9.
    EXPECT_EQ((std::vector<uint16_t>(small.meshIndices.begin(), small.meshIndices.begin() + 6)),
              (std::vector<uint16_t>{0, 1, 9, 1, 10, 9}));
}

TEST(PresetState, MovedFromStateOwnsNothing) {
    presettest::RecordingRenderer renderer;
    MilkDropEngine engine({&renderer, nullptr});
    PresetState a;
    visualizer::PresetParser::parseString("per_frame_1=reg01 = 4; gmegabuf(2) = 5;\n", a.preset);
    engine.setupExpressionContexts(a);
    a.warpShaderId = 7;
    a.compShaderId = 8;
    visualizer::buildPresetMesh(64, 64, 1.0f, a);
    engine.runFrameEquations(a);
    // Taken before the move, so the check below can tell a kept address from a rebound one.
    double* slot = a.frameVars.zoom;

    PresetState b(std::move(a));
    EXPECT_EQ(b.frameVars.zoom, slot) << "slots stay valid: the contexts did not move";
    EXPECT_EQ(b.globalVariables[1], 4.0);
    EXPECT_EQ(b.warpShaderId, 7u);
    EXPECT_FALSE(a.globalMemory);
    EXPECT_FALSE(a.globalVariables);
    EXPECT_FALSE(a.frameContext);
    // If the ids stayed behind, both states would hand shaders 7 and 8 over for deletion.
    EXPECT_EQ(a.warpShaderId, 0u);
    EXPECT_EQ(a.frameVars.zoom, nullptr);
    EXPECT_TRUE(a.meshVertices.empty());

    // Overwriting the moved-from slot and retiring it release nothing twice.
    a = PresetState();
    engineView(engine).builder().retire(a);
    PresetState c;
    c = std::move(b);
    // Running the equations after two moves proves the compiled code still writes into the block
    // that travelled with the state.
    engine.runFrameEquations(c);
    EXPECT_EQ(c.globalVariables[1], 4.0);
    b = std::move(c);  // a live state assigned into a moved-from one
    engineView(engine).builder().retire(b);
    EXPECT_FALSE(b.globalMemory);
    EXPECT_EQ(b.warpShaderId, 0u);
    engineView(engine).gpuDeletes().drain(&renderer);
    // An exact match catches a shader deleted twice as well as one that was lost in a move.
    EXPECT_EQ(renderer.destroyedShaders, (std::vector<uint32_t>{7, 8}));
}

TEST(PresetState, RetiringADefaultStateQueuesNothing) {
    presettest::RecordingRenderer renderer;
    MilkDropEngine engine({&renderer, nullptr});
    PresetState s;
    engineView(engine).builder().retire(s);
    engineView(engine).gpuDeletes().drain(&renderer);
    EXPECT_TRUE(renderer.destroyedShaders.empty());
    // With nothing queued, the drain must not stall on the GPU either.
    EXPECT_EQ(renderer.gpuWaits, 0);
}

TEST(PresetState, ReSetupKeepsTheRegisterBlockButZeroesIt) {
    presettest::RecordingRenderer renderer;
    MilkDropEngine engine({&renderer, nullptr});
    PresetState s;
    visualizer::PresetParser::parseString("per_frame_1=reg03 = reg03 + 1;\n", s.preset);
    engine.setupExpressionContexts(s);
    engine.runFrameEquations(s);
    double* block = s.globalVariables.get();
    EXPECT_EQ(block[3], 1.0);
    // The equation adds to its own register, so a block that was kept but not cleared would still
    // read 1.
    engine.setupExpressionContexts(s);
    EXPECT_EQ(s.globalVariables.get(), block);
    EXPECT_EQ(block[3], 0.0);
}

}  // namespace
