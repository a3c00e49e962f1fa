// Expression contexts of a preset: compile and execute indices, error text, the slot
// blocks, and what survives from frame to frame and from preset to preset.

#include <gtest/gtest.h>

#include <string>

#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/recording_log.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/expr/memory_buffer.h"
#include "visualizer/presets/expression_context.h"
#include "visualizer/presets/preset_parser.h"

namespace {

using visualizer::ExpressionContext;
using visualizer::MilkDropEngine;
using visualizer::PresetParser;
using visualizer::PresetState;

// A successful compile returns the next program index. Empty text and a syntax error both return
// -1 and use up no index, so the program after the failed one gets 1.
TEST(ExpressionContext, CompileAndExecuteIndices) {
    auto c = ExpressionContext::create(nullptr, nullptr);
    EXPECT_EQ(c->compile(""), -1);
    EXPECT_EQ(c->programCount(), 0u);
    EXPECT_EQ(c->compile("x = 2"), 0);
    EXPECT_EQ(c->getError(), "");
    EXPECT_EQ(c->compile("x = = ;"), -1);
    EXPECT_EQ(c->programCount(), 1u);
    EXPECT_EQ(c->compile("y = x * 3"), 1);
    // Execution returns the value of the expression. Program 0 has to run first, because program 1
    // reads the x it sets: 2 * 3 = 6.
    EXPECT_EQ(c->execute(0), 2.0);
    EXPECT_EQ(c->execute(1), 6.0);
    EXPECT_EQ(*c->bindVariable("y"), 6.0);
    // Indices outside the compiled programs return 0 and leave the variables as they were.
    EXPECT_EQ(c->execute(-1), 0.0);
    EXPECT_EQ(c->execute(2), 0.0);
    EXPECT_EQ(*c->bindVariable("y"), 6.0);
}

TEST(ExpressionContext, ErrorTextNamesLineAndColumn) {
    auto c = ExpressionContext::create(nullptr, nullptr);
    ASSERT_EQ(c->compile("a = 1;\nb = 2;\nc = (3 + ;"), -1);
    int line = 0;
    int column = 0;
    const char* text = expr_eval_get_error(c->evaluator(), &line, &column);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(c->getError(), std::string(text) + " (line " + std::to_string(line) + ", col " +
                                 std::to_string(column) + ")");
    // The text comparison above only shows that both sides agree; this pins the position to the
    // line that holds the error.
    EXPECT_EQ(line, 3);
}

// Two spellings share one evaluator slot, yet each gets its own entry in the variable map.
// Repeating a spelling adds none.
TEST(ExpressionContext, BindingIsExactButSlotsFollowTheEvaluator) {
    auto c = ExpressionContext::create(nullptr, nullptr);
    double* zoom = c->bindVariable("zoom");
    EXPECT_EQ(c->bindVariable("Zoom"), zoom);
    EXPECT_EQ(c->variables.size(), 2u);
    EXPECT_EQ(c->bindVariable("zoom"), zoom);
    EXPECT_EQ(c->variables.size(), 2u);
}

class PresetContexts : public testing::Test {
protected:
    // Declared before the engine, which is given its address, so it is destroyed after it.
    presettest::RecordingRenderer renderer;
    MilkDropEngine engine{{&renderer, nullptr}};

    // Makes a preset state ready to run without loading it into the engine. Parsing comes first
    // because the mesh size and the code are taken from the parsed preset.
    PresetState build(const std::string& text) {
        PresetState state;
        PresetParser::parseString(text, state.preset);
        state.preset.path = "/p/test.milk";
        visualizer::buildPresetMesh(state.preset.meshX, state.preset.meshY, 1.0f, state);
        engine.setupExpressionContexts(state);
        // With a start time of 0, the preset's time equals the engine time set by a test.
        state.startTime = 0.0;
        return state;
    }
};

TEST_F(PresetContexts, SlotBlocksShareVolAndHoldTheInputs) {
    PresetState s = build("zoom=1.25\nbtexwrap=0\nnwavemode=5\nnmeshx=32\nnmeshy=24\n");
    // Both names point at one slot, so a write through either is seen through the other.
    EXPECT_EQ(s.frameVars.vol, s.frameVars.vol2);
    *s.frameVars.vol2 = 3.0;
    EXPECT_EQ(*s.frameVars.vol, 3.0);
    engineView(engine).inputs().engineTime = 2.5;
    // Six distinct values, so a band written to the wrong slot would show; treb_att takes the last
    // one.
    engineView(engine).inputs().bands = {1, 2, 3, 4, 5, 6};
    engine.setFrameInputs(s);
    EXPECT_EQ(*s.frameVars.time, 2.5);
    EXPECT_EQ(*s.frameVars.zoom, 1.25);
    EXPECT_EQ(*s.frameVars.wrap, 0.0);
    EXPECT_EQ(*s.frameVars.wave_mode, 5.0);
    EXPECT_EQ(*s.frameVars.treb_att, 6.0);
    EXPECT_EQ(*s.frameVars.meshx, 32.0);
    EXPECT_EQ(*s.frameVars.meshy, 24.0);
    EXPECT_EQ(*s.frameVars.aspectx, 1.0) << "no render size yet";
    s.builtWidth = 800;
    s.builtHeight = 400;
    // The inputs are written again to pick up the new size: 800 / 400 gives an aspecty of 2, where
    // the unset size gave an aspectx of 1.
    engine.setFrameInputs(s);
    EXPECT_EQ(*s.frameVars.aspecty, 2.0);
    EXPECT_EQ(*s.frameVars.pixelsx, 800.0);
    EXPECT_EQ(s.vertexContext->variables.count("q32"), 1u);
}

// The q values left by the init code are saved and put back before each frame, while other
// variables carry on. So seen is 2 each time although the frame ends with q1 at 5, and keep runs
// 11, 12, 13.
TEST_F(PresetContexts, QAndVolAcrossFrames) {
    PresetState s = build(
        "per_frame_init_1=q1 = 2; keep = 10;\n"
        "per_frame_1=seen = q1; q1 = 5; keep = keep + 1; v = vol;\n");
    EXPECT_EQ(s.qAfterInit[0], 2.0);
    for (int frame = 0; frame < 3; ++frame) {
        // Non-zero bands make sure that v would differ from 0 if vol were filled from them.
        engineView(engine).inputs().bands = {9, 9, 9, 9, 9, 9};
        engine.runFrameEquations(s);
        EXPECT_EQ(*s.frameContext->bindVariable("seen"), 2.0) << "q1 is restored every frame";
        EXPECT_EQ(*s.frameVars.q[0], 5.0) << "the frame's own value reaches later steps";
        EXPECT_EQ(*s.frameContext->bindVariable("keep"), 11.0 + frame);
        EXPECT_EQ(*s.frameContext->bindVariable("v"), 0.0) << "vol is never written";
    }
}

TEST_F(PresetContexts, RegistersAndGlobalMemoryArePerPreset) {
    PresetState a = build(
        "per_frame_1=reg05 = reg05 + 1; megabuf(0) = 7; gmegabuf(0) = 9;\n"
        "per_pixel_1=r5 = reg05; m0 = megabuf(0); g0 = gmegabuf(0);\n");
    engine.runFrameEquations(a);
    // Runs after the frame equations, so it sees the register and memory values they have just
    // written.
    engine.runPerVertexEquations(a);
    EXPECT_EQ(*a.vertexContext->bindVariable("r5"), 1.0);
    EXPECT_EQ(*a.vertexContext->bindVariable("m0"), 0.0) << "megabuf is per context";
    EXPECT_EQ(*a.vertexContext->bindVariable("g0"), 9.0) << "gmegabuf is per preset";

    // Built and run after the first preset has written its register and memory, so zeros here show
    // that nothing leaks across.
    PresetState b = build("per_frame_1=r5 = reg05; g0 = gmegabuf(0);\n");
    engine.runFrameEquations(b);
    EXPECT_EQ(*b.frameContext->bindVariable("r5"), 0.0);
    EXPECT_EQ(*b.frameContext->bindVariable("g0"), 0.0);
    engine.runFrameEquations(a);
    // The second run of the first preset counts on from 1 to 2, so running the other preset in
    // between did not reset its registers.
    EXPECT_EQ(a.globalVariables[5], 2.0);
}

TEST_F(PresetContexts, EachBufferHoldsABoundedNumberOfBlocks) {
    // Touches one cell in each of 40 blocks of megabuf and of gmegabuf.
    PresetState s = build(
        "per_frame_1=i = 0; loop(40, megabuf(i * 65536) = i + 1; gmegabuf(i * 65536) = i + 1; "
        "i += 1); first = megabuf(0); last = megabuf(39 * 65536); glast = gmegabuf(39 * 65536);\n");
    engine.runFrameEquations(s);
    EXPECT_EQ(*s.frameContext->bindVariable("first"), 1.0);
    // A stored cell would read 40. The refused write is dropped without stopping the code, and
    // reading it gives 0.
    EXPECT_EQ(*s.frameContext->bindVariable("last"), 0.0) << "the 40th block is refused";
    EXPECT_EQ(*s.frameContext->bindVariable("glast"), 0.0);
    // Counts the blocks actually allocated, to check that both buffers stop exactly at the limit.
    auto held = [](xev_memory_buffer* b) {
        uint32_t n = 0;
        for (double* block : b->blocks) n += block != nullptr ? 1 : 0;
        return n;
    };
    EXPECT_EQ(held(expr_eval_context_get_memory(s.frameContext->evaluator())),
              visualizer::kPresetBufferBlocks);
    EXPECT_EQ(held(s.globalMemory.get()), visualizer::kPresetBufferBlocks);
}

TEST_F(PresetContexts, FailedCodeLeavesIndicesAtMinusOne) {
    PresetState s = build("per_frame_init_1=q2 = ((;\nper_frame_1=x = (;\n");
    EXPECT_EQ(s.frameCode, -1);
    // Here -1 stands for code the preset does not have, the same value as for code that failed to
    // compile.
    EXPECT_EQ(s.vertexCode, -1);
    EXPECT_EQ(s.qAfterInit[1], 0.0);
    EXPECT_FALSE(s.frameContext->getError().empty());
    // Nothing is checked afterwards: running with an index of -1 only has to return.
    engine.runFrameEquations(s);
    engine.runPerVertexEquations(s);
}

}  // namespace
