// Custom wave, shape and sprite contexts of the preset on screen, run as the frame draws
// them.

#include <gtest/gtest.h>

#include <string>

#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/recording_log.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/presets/preset_parser.h"

namespace {

using visualizer::MilkDropEngine;
using visualizer::ShapeContext;
using visualizer::WaveContext;

class CustomContexts : public testing::Test {
protected:
    presettest::RecordingRenderer renderer;
    presettest::RecordingLog log;
    MilkDropEngine engine{{&renderer, &log}};

    // Fills the engine's own current preset, because the shape, wave and sprite setup calls take
    // no state and work on what the engine holds. Parsing must come before them, as they depend on
    // the enabled flags and code.
    void load(const std::string& text) {
        visualizer::PresetParser::parseString(text, engineView(engine).current().preset);
        engineView(engine).current().preset.path = "/p/custom.milk";
        engine.setupExpressionContexts(engineView(engine).current());
        engineView(engine).current().startTime = 0.0;
        engineView(engine).setupShapeContexts();
        engineView(engine).setupWaveContexts();
        engineView(engine).setupSpriteContext();
    }
};

TEST_F(CustomContexts, DisabledElementsLeaveEmptyRecords) {
    load("zoom=1\n");
    // A disabled element keeps a null context and code index -1.
    for (const auto& s : engineView(engine).shapes()) {
        EXPECT_FALSE(s.context);
        EXPECT_EQ(s.frameCode, -1);
        EXPECT_FALSE(s.aotFrame);
    }
    for (const auto& w : engineView(engine).waves()) {
        EXPECT_FALSE(w.frameContext);
        EXPECT_FALSE(w.pointContext);
        EXPECT_EQ(w.pointCode, -1);
    }
    EXPECT_FALSE(engineView(engine).sprite().context);
    EXPECT_EQ(engineView(engine).sprite().texture, 0u);
    EXPECT_EQ(engineView(engine).sprite().frameCode, -1);
}

TEST_F(CustomContexts, ShapeTRestoredQCopiedStartValuesWritten) {
    load(
        "per_frame_1=q3 = 7; reg02 = 5;\n"
        "shapecode_2_enabled=1\nshapecode_2_sides=6\nshapecode_2_num_inst=3\n"
        "shapecode_2_rad=0.25\nshapecode_2_thickoutline=1\n"
        "shape_2_init1=t1 = 3; kept = 0;\n"
        "shape_2_per_frame1=t1 = t1 + 1; kept = kept + 1; seenq = q3; r2seen = reg02;\n");
    const ShapeContext& s = engineView(engine).shapes()[2];
    ASSERT_TRUE(s.context);
    // The start values from the preset text are already in the slots before any frame has run.
    EXPECT_EQ(*s.slot[ShapeContext::kRad], 0.25);
    EXPECT_EQ(*s.slot[ShapeContext::kSides], 6.0);
    EXPECT_EQ(*s.slot[ShapeContext::kThick], 1.0);
    EXPECT_EQ(s.tAfterInit[0], 3.0);
    for (int frame = 0; frame < 2; ++frame) {
        // The frame equations must run before the shapes are drawn, since they set the q3 and
        // reg02 that the shape code reads.
        engine.runFrameEquations(engineView(engine).current());
        engineView(engine).renderCustomShapes();
        // t1 returns to its init value 3 before each instance, so it ends at 3 + 1 = 4. Restored
        // once per frame, it would reach 6 after three instances.
        EXPECT_EQ(*s.t[0], 4.0) << "t1 is restored before every run";
        // Instances count from 0, so the last of three leaves 2.
        EXPECT_EQ(*s.slot[ShapeContext::kInstance], 2.0);
        EXPECT_EQ(*s.context->bindVariable("seenq"), 7.0);
        EXPECT_EQ(*s.context->bindVariable("r2seen"), 5.0) << "reg02 crosses contexts";
    }
    // Three instances in each of two frames make six runs, and kept is not reset between them.
    EXPECT_EQ(*s.context->bindVariable("kept"), 6.0) << "other variables persist";
}

TEST_F(CustomContexts, WaveStartValuesPointsAndCompileErrorLine) {
    load(
        "wavecode_1_enabled=1\nwavecode_1_samples=4\nwavecode_1_sep=2\nwavecode_1_r=0.5\n"
        "wave_1_init1=t2 = 8;\n"
        "wave_1_per_frame1=t2 = t2 + 1; fr = r;\n"
        "wave_1_per_point1=count = count + 1; lastsample = sample; tt = t2;\n"
        "wavecode_3_enabled=1\nwave_3_per_point1=x = (;\n");
    const WaveContext& w = engineView(engine).waves()[1];
    ASSERT_TRUE(w.frameContext);
    EXPECT_EQ(*w.frameSlot[WaveContext::kSep], 2.0);
    EXPECT_EQ(*w.frameSlot[WaveContext::kSamples], 4.0);
    // One error line, for the wave whose per-point code does not compile.
    int errors = 0;
    for (const std::string& line : log.lines) {
        EXPECT_EQ(line.find("[CustomWave1]"), std::string::npos) << line;
        // Matches only at the start of the line, so the level, tag and wording must all be in
        // place.
        if (line.rfind("E [CustomWave3] COMPILE ERROR: ", 0) == 0) ++errors;
    }
    EXPECT_EQ(errors, 1) << log.lines.size();
    // Wave 3 stays enabled with its per-point code marked as absent, while wave 1 goes on to run
    // normally.
    EXPECT_EQ(engineView(engine).waves()[3].pointCode, -1);

    engine.runFrameEquations(engineView(engine).current());
    engineView(engine).renderCustomWaves();
    engineView(engine).renderCustomWaves();
    // Two draws of four points each: the per-point variables survive from one draw to the next.
    EXPECT_EQ(*w.pointContext->bindVariable("count"), 8.0);
    // The sample position runs up to 1 at the last point, whatever the number of points.
    EXPECT_EQ(*w.pointContext->bindVariable("lastsample"), 1.0);
    // t2 is restored to 8 before each per-frame run and then raised to 9, which the points see.
    // Without the restore, the second draw would give 10.
    EXPECT_EQ(*w.pointContext->bindVariable("tt"), 9.0);
    EXPECT_EQ(*w.frameContext->bindVariable("fr"), 0.5);
}

}  // namespace
