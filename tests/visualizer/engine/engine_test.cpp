// The engine object: render targets, noise textures, mesh, resizing, lifetime, the uniform
// block and the audio path, over the recording renderer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/recording_log.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/preset_numbers.h"
#include "visualizer/presets/preset_parser.h"

namespace {

using visualizer::MilkDropEngine;
using visualizer::MilkDropUniforms;
using visualizer::PresetState;
using visualizer::RecordingRenderer;

// Plain value for comparing texture extents in one check; a depth of 0 marks a 2D texture.
struct Size {
    uint32_t w, h, d;
    bool operator==(const Size&) const = default;
};

// An unknown id gives 0x0x0, so a missing texture shows up as a size mismatch instead of a null
// dereference.
Size sizeOf(const RecordingRenderer& r, uint32_t id) {
    const RecordingRenderer::Texture* t = r.texture(id);
    return t == nullptr ? Size{0, 0, 0} : Size{t->width, t->height, t->depth};
}

// Lets a failed comparison print sizes such as 480x272x0 instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Size& s) {
    return os << s.w << "x" << s.h << "x" << s.d;
}

}  // namespace

TEST(EngineTargets, InitCreatesTargetsBlurNoiseAndMesh) {
    RecordingRenderer renderer;
    MilkDropEngine engine({&renderer, nullptr});
    ASSERT_TRUE(engine.init(1920, 1080));
    EXPECT_EQ(renderer.getWidth(), 1920u);
    EXPECT_EQ(sizeOf(renderer, engine.targets().frame()), (Size{1920, 1080, 0}));
    EXPECT_EQ(sizeOf(renderer, engine.targets().feedback()), (Size{1920, 1080, 0}));
    // Level 1's first target is as wide as its result, the widths halving exactly.
    EXPECT_EQ(sizeOf(renderer, engine.targets().blurTemp()[0]), (Size{480, 540, 0}));
    // The sizes are not plain quarters and eighths: widths land on multiples of 16 and heights on
    // multiples of 4. A height of 1080 / 4 = 270 becomes 272, 1080 / 8 = 135 becomes 136, and a
    // width of 1920 / 16 = 120 drops to 112.
    EXPECT_EQ(sizeOf(renderer, engine.targets().blur()[0]), (Size{480, 272, 0}));
    EXPECT_EQ(sizeOf(renderer, engine.targets().blur()[1]), (Size{240, 136, 0}));
    EXPECT_EQ(sizeOf(renderer, engine.targets().blur()[2]), (Size{112, 68, 0}));
    EXPECT_EQ(sizeOf(renderer, engine.targets().blurTemp()[2]), (Size{112, 68, 0}));
    const Size noise[6] = {{256, 256, 0}, {32, 32, 0},  {256, 256, 0},
                           {256, 256, 0}, {32, 32, 32}, {32, 32, 32}};
    // The first four noise textures are flat; the last two are 32-cubed volumes, hence their depth
    // of 32.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(sizeOf(renderer, engine.targets().noise()[i]), noise[i]) << i;
    }
    EXPECT_EQ(renderer.texture(engine.targets().noise()[5])->pixels.size(), 32u * 32 * 32 * 4);
    // Every render target is cleared once after it is made.
    EXPECT_EQ(renderer.count("clearTexture("), 8);
    // The initial grid: 49 x 37, row 0 at the top of the texture.
    const PresetState& s = engineView(engine).current();
    // These are assertions because the indexed reads below would run past the end of a smaller
    // mesh.
    ASSERT_EQ(s.meshColumns, 49u);
    ASSERT_EQ(s.meshRows, 37u);
    ASSERT_EQ(s.meshVertices.size(), 49u * 37);
    EXPECT_EQ(s.meshVertices[0].u, 0.0f);
    EXPECT_EQ(s.meshVertices[0].v, 1.0f);
    EXPECT_EQ(s.meshVertices[48].u, 1.0f);
    // Index 49 * 36 is the first vertex of the last row, so v runs from 1 down to 0 over the rows.
    // Index 49 + 3 is row 1, column 3.
    EXPECT_EQ(s.meshVertices[49 * 36].v, 0.0f);
    EXPECT_EQ(s.meshVertices[49 + 3].x, 3.0f / 48.0f);
    EXPECT_EQ(s.meshVertices[49 + 3].y, 1.0f - 1.0f / 36.0f);
    // 49 x 37 vertices enclose 48 x 36 cells, with two triangles of three indices in each.
    ASSERT_EQ(s.meshIndices.size(), 48u * 36 * 6);
    // Vertex 49 lies directly below vertex 0, so the cell splits into 0-1-49 and 1-50-49, which
    // share the diagonal from 1 to 49.
    const uint16_t firstCell[6] = {0, 1, 49, 1, 50, 49};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(s.meshIndices[i], firstCell[i]);
    EXPECT_EQ(engineView(engine).meshIndices(), s.meshIndices);
}

// When the renderer refuses to start, init has to return false before making any texture, leaving
// every id at 0, the value for no texture.
TEST(EngineTargets, FailedInitCreatesNothing) {
    RecordingRenderer renderer;
    renderer.failInit = true;
    MilkDropEngine engine({&renderer, nullptr});
    EXPECT_FALSE(engine.init(640, 480));
    EXPECT_EQ(engine.targets().frame(), 0u);
    EXPECT_EQ(engine.targets().feedback(), 0u);
    for (uint32_t id : engine.targets().blur()) EXPECT_EQ(id, 0u);
    for (uint32_t id : engine.targets().blurTemp()) EXPECT_EQ(id, 0u);
    for (uint32_t id : engine.targets().noise()) EXPECT_EQ(id, 0u);
    EXPECT_TRUE(renderer.textures.empty());
    // A later init may succeed.
    renderer.failInit = false;
    EXPECT_TRUE(engine.init(640, 480));
    EXPECT_NE(engine.targets().frame(), 0u);
}

TEST(EngineTargets, DestroyLeavesOnlyBuiltInIds) {
    // The renderer lives outside the inner scope, so its tables can still be read after the
    // engine's destructor has run.
    RecordingRenderer renderer;
    {
        MilkDropEngine engine({&renderer, nullptr});
        ASSERT_TRUE(engine.init(320, 200));
        // Shaders and a transition texture are planted directly in the engine's state, so teardown
        // has more to release than the targets init made.
        engineView(engine).current().warpShaderId =
            renderer.compileShader("warp", "", renderer.language);
        engineView(engine).current().compShaderId =
            renderer.compileShader("comp", "", renderer.language);
        engineView(engine).transitionCompositeTexture() =
            renderer.createTexture(320, 200, visualizer::PixelFormat::RGBA8);
        engineView(engine).gpuDeletes().enqueue({0, 0}, {0});
        // Both kinds of resize replace the targets, so an old target left behind would also be
        // found in the texture table below.
        engine.resize(640, 400);
        engine.resizeSmooth(800, 600);
        ASSERT_FALSE(renderer.textures.empty());
    }
    EXPECT_TRUE(renderer.textures.empty());
    for (const auto& [id, shader] : renderer.shaders) EXPECT_TRUE(renderer.isBuiltIn(id)) << id;
}

TEST(EngineTargets, ResizesRestartOrKeepThePicture) {
    RecordingRenderer renderer;
    MilkDropEngine engine({&renderer, nullptr});
    ASSERT_TRUE(engine.init(64, 64));
    EXPECT_EQ(sizeOf(renderer, engine.targets().blur()[0]), (Size{16, 16, 0}));
    const uint32_t frame = engine.targets().frame();
    // Resizing to the current size must not reach the renderer at all, so the length of the call
    // log is compared as well as the frame id.
    const std::size_t calls = renderer.calls.size();
    engine.resize(64, 64);
    engine.resizeSmooth(64, 64);
    EXPECT_EQ(engine.targets().frame(), frame);
    EXPECT_EQ(renderer.calls.size(), calls);

    // A plain resize starts over: the old frame texture is destroyed and nothing is copied from
    // it, so no blit is logged.
    engine.resize(32, 32);
    EXPECT_NE(engine.targets().frame(), frame);
    EXPECT_FALSE(renderer.textureExists(frame));
    EXPECT_EQ(sizeOf(renderer, engine.targets().frame()), (Size{32, 32, 0}));
    // A quarter of 32 would be 8, but blur targets do not go below 16, so all three levels end up
    // the same size.
    for (uint32_t id : engine.targets().blur()) EXPECT_EQ(sizeOf(renderer, id), (Size{16, 16, 0}));
    EXPECT_EQ(engineView(engine).current().builtWidth, 32u);
    EXPECT_EQ(renderer.count("blitTexture("), 0);

    // A smooth resize keeps the picture by blitting the old frame once. The comma after the id in
    // the searched text keeps id 3, say, from matching 31.
    const uint32_t small = engine.targets().frame();
    engine.resizeSmooth(100, 50);
    EXPECT_EQ(renderer.count("blitTexture(" + std::to_string(small) + ","), 1);
    EXPECT_EQ(sizeOf(renderer, engine.targets().frame()), (Size{100, 50, 0}));
    EXPECT_EQ(renderer.getWidth(), 100u);

    // Only the renderer's output size changes here; the engine goes on rendering at the 100 x 50
    // set above.
    engine.resizeOutput(1000, 500);
    EXPECT_EQ(renderer.getWidth(), 1000u);
    EXPECT_EQ(engineView(engine).renderWidth(), 100u);
}

TEST(EngineTargets, MeshScaleLimitsAndShapeCounts) {
    RecordingRenderer renderer;
    MilkDropEngine engine({&renderer, nullptr});
    // Zero and negative mesh sizes cannot form a grid, so they fall back to 8 x 6 cells, which is
    // 9 x 7 = 63 vertices.
    visualizer::PresetParser::parseString("nmeshx=0\nnmeshy=-4\n",
                                          engineView(engine).current().preset);
    engine.setMeshScale(5.0f);
    EXPECT_EQ(engineView(engine).meshScale(), 2.0f);
    EXPECT_EQ(engineView(engine).meshWidth(), 9);
    EXPECT_EQ(engineView(engine).meshHeight(), 7);
    EXPECT_EQ(engineView(engine).current().meshVertices.size(), 63u);
    // Emptying the list acts as a marker: it would be filled again if the next call rebuilt the
    // mesh. That call passes 2, the clamped scale, not the 5 first asked for.
    engineView(engine).current().meshVertices.clear();
    engine.setMeshScale(2.0f);  // unchanged: nothing rebuilt
    EXPECT_TRUE(engineView(engine).current().meshVertices.empty());
    engine.setMeshScale(0.1f);
    EXPECT_EQ(engineView(engine).meshScale(), 0.25f);
    // NaN leaves the scale at 0.25, which is both the previous value and the lower limit.
    engine.setMeshScale(std::nanf(""));
    EXPECT_EQ(engineView(engine).meshScale(), 0.25f);

    visualizer::PresetParser::parseString("nmeshx=64\nnmeshy=64\n",
                                          engineView(engine).current().preset);
    // 64 cells per side at scale 1 need 65 vertices per side.
    engine.setMeshScale(1.0f);
    EXPECT_EQ(engineView(engine).meshWidth(), 65);
    EXPECT_EQ(engineView(engine).meshHeight(), 65);

    engine.setShapeInstanceLimit(-3);
    EXPECT_EQ(engineView(engine).shapeInstanceLimit(), 0);
    engine.setShapeInstanceLimit(12);
    EXPECT_EQ(engineView(engine).shapeInstanceLimit(), 12);
    EXPECT_EQ(engine.getTotalShapeInstances(), 0);
    engineView(engine).current().preset.shapes[0].enabled = true;
    engineView(engine).current().preset.shapes[0].num_inst = 0;
    engineView(engine).current().preset.shapes[2].enabled = true;
    engineView(engine).current().preset.shapes[2].num_inst = 5;
    engineView(engine).current().preset.shapes[3].num_inst = 100;  // disabled
    // An enabled shape counts at least once, so num_inst = 0 adds 1 and shape 2 adds 5; the 100 of
    // the disabled shape is left out.
    EXPECT_EQ(engine.getTotalShapeInstances(), 6);

    // A step of zero or less turns the fixed timestep off; only a positive one enables it.
    for (const double step : {0.0, -1.0}) {
        engine.setFixedTimestep(step);
        EXPECT_FALSE(engineView(engine).useFixedTimestep());
    }
    engine.setFixedTimestep(1.0 / 60.0);
    EXPECT_TRUE(engineView(engine).useFixedTimestep());
}

// Uniform block ---------------------------------------------------------------------------

class Uniforms : public testing::Test {
protected:
    // Declared before the engine, which holds a pointer to it, so that the engine is destroyed
    // first.
    RecordingRenderer renderer;
    MilkDropEngine engine{{&renderer, nullptr}};

    // Fills the block for a state and returns it as a struct, checking the unused bytes on the
    // way. Scale and bias may be null; otherwise each points to three floats, one per blur level.
    MilkDropUniforms fill(const PresetState& state, const float* scale = nullptr,
                          const float* bias = nullptr) {
        unsigned char bytes[sizeof(MilkDropUniforms)];
        // The non-zero pattern exposes bytes that fillUniforms leaves unwritten; with a zeroed
        // buffer the gap checks below would pass regardless.
        std::memset(bytes, 0xAB, sizeof bytes);
        engineView(engine).fillUniforms(bytes, state, scale, bias);
        // Nothing at the alignment gap, the padding and the tail.
        for (std::size_t i : {220u, 221u, 222u, 223u}) EXPECT_EQ(bytes[i], 0) << i;
        for (std::size_t i = 456; i < 464; ++i) EXPECT_EQ(bytes[i], 0) << i;
        MilkDropUniforms u;
        // Copying avoids reading the struct through a byte array that need not be aligned for it.
        std::memcpy(&u, bytes, sizeof u);
        return u;
    }

    // Builds a state that has run one frame. The order matters: the parsed code is needed to set
    // up the contexts, and the contexts to run the equations.
    PresetState withCode(const std::string& text) {
        PresetState state;
        visualizer::PresetParser::parseString(text, state.preset);
        state.preset.path = "/p/uniforms.milk";
        visualizer::buildPresetMesh(64, 64, 1.0f, state);
        engine.setupExpressionContexts(state);
        state.startTime = 0.0;
        state.builtWidth = 1280;
        state.builtHeight = 720;
        // Running the equations here puts the values they write into the state before fill reads
        // them.
        engine.runFrameEquations(state);
        return state;
    }
};

TEST_F(Uniforms, StateWithoutContextsTakesThePresetsParameters) {
    // No contexts are set up for this state, so the block has to come from the parsed parameters,
    // and the q values stay 0.
    PresetState state;
    visualizer::PresetParser::parseString(
        "zoom=1.5\nrot=0.25\nfwarpanimspeed=2\nfwarpscale=3\nb1n=0.1\nb3x=0.9\nbtexwrap=1\n"
        "nvideoechoorientation=3\nbinvert=1\nfgammaadj=1.75\n",
        state.preset);
    // In portrait the x aspect shrinks: 720 / 1280 = 0.5625, while y stays 1. The landscape size
    // further down swaps the two.
    state.builtWidth = 720;
    state.builtHeight = 1280;
    engineView(engine).inputs().engineTime = 12.5;
    engineView(engine).inputs().frameCount = 99;
    engineView(engine).audioFrame().vol_att = 0.5f;
    engineView(engine).audioFrame().bass_att = 0.25f;
    const MilkDropUniforms u = fill(state);
    EXPECT_EQ(u.time, 12.5f);  // not started: the engine's clock
    EXPECT_EQ(u.frame, 99.0f);
    EXPECT_EQ(u.vol_att, 0.5f);
    EXPECT_EQ(u.bass_att, 0.25f);
    for (float q : u.q) EXPECT_EQ(q, 0.0f);
    EXPECT_EQ(u._c0[0], 1.5f);
    EXPECT_EQ(u._c0[2], 0.25f);
    EXPECT_EQ(u._c2[3], 2.0f);
    EXPECT_EQ(u._c3[0], 3.0f);
    EXPECT_EQ(u._c3[1], 0.0f);
    EXPECT_EQ(u.blur_min[0], 0.1f);
    EXPECT_EQ(u.blur_max[2], 0.9f);
    // Without a scale array the levels default to 1. The fourth element belongs to no blur level
    // and stays 0.
    EXPECT_EQ(u.blur_rescale_scale[0], 1.0f);
    EXPECT_EQ(u.blur_rescale_scale[3], 0.0f);
    EXPECT_EQ(u.wrap, 1);
    EXPECT_EQ(u.video_echo_orientation, 3);
    EXPECT_EQ(u.invert, 1);
    EXPECT_EQ(u.gamma, 1.75f);
    EXPECT_EQ(u.texsize_x, 720.0f);
    EXPECT_EQ(u.aspect_x, 0.5625f);
    EXPECT_EQ(u.aspect_y, 1.0f);
    EXPECT_EQ(u.rand_preset[0], engineView(engine).randPreset()[0]);

    state.preset.params.btexwrap = 0;
    state.builtWidth = 1280;
    state.builtHeight = 720;
    // Three distinct values per array show that each level gets its own entry, unmixed between
    // scale and bias.
    const float scale[3] = {2, 3, 4};
    const float bias[3] = {-1, -2, -3};
    const MilkDropUniforms v = fill(state, scale, bias);
    EXPECT_EQ(v.wrap, 0);
    EXPECT_EQ(v.aspect_x, 1.0f);
    EXPECT_EQ(v.aspect_y, 0.5625f);
    EXPECT_EQ(v.blur_rescale_scale[2], 4.0f);
    EXPECT_EQ(v.blur_rescale_bias[1], -2.0f);
}

TEST_F(Uniforms, PerFrameValuesReachTheBlockInTheSameFrame) {
    struct Case {
        const char* code;
        int32_t wrap;
        int32_t orientation;
    };
    // Wrap turns on only above 0.5, so 0.5 gives 0 and 0.51 gives 1. Orientation drops its
    // fraction towards zero, 2.9 to 2 and -1.5 to -1, and values too large for an int stop at its
    // limits.
    const Case cases[] = {
        {"per_frame_1=wrap=0.5; nvideoechoorientation=2.9;\n", 0, 2},
        {"per_frame_1=wrap=0.51; nvideoechoorientation=-1.5;\n", 1, -1},
        {"per_frame_1=wrap=0; nvideoechoorientation=1e300;\n", 0, INT32_MAX},
        {"per_frame_1=wrap=1; nvideoechoorientation=-1e300;\n", 1, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const PresetState state = withCode(c.code);
        const MilkDropUniforms u = fill(state);
        EXPECT_EQ(u.wrap, c.wrap);
        EXPECT_EQ(u.video_echo_orientation, c.orientation);
    }
    const PresetState state = withCode("per_frame_1=q5=3; q32=-2; zoom=0.9; rot=0;\n");
    engineView(engine).inputs().engineTime = 4.0;
    MilkDropUniforms u = fill(state);
    // The preset's q variables count from 1 and the array from 0, so q5 lands in q[4] and q32 in
    // q[31].
    EXPECT_EQ(u.q[4], 3.0f);
    EXPECT_EQ(u.q[31], -2.0f);
    EXPECT_EQ(u._c0[0], 0.9f);
    EXPECT_EQ(u.time, 4.0f);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(u.rot_matrix[i], identity[i]) << i;

    // A quarter turn has cosine 0 and sine 1, giving rows 0, 1 and -1, 0. The check needs a
    // tolerance because the computed cosine is not exactly 0.
    const PresetState turned = withCode("per_frame_1=rot=3.14159265358979/2;\n");
    u = fill(turned);
    const float quarter[8] = {0, 1, 0, 0, -1, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(u.rot_matrix[i], quarter[i], 1e-6f) << i;
    EXPECT_EQ(u.rot_matrix[10], 1.0f);
    EXPECT_EQ(u.rot_matrix[15], 1.0f);
}

TEST(PresetNumbers, ClampedBeforeConversion) {
    struct Case {
        double value;
        int32_t lo, hi, expected;
    };
    // Converting an out-of-range double to int is undefined in C++, so the limits apply first. NaN
    // counts as 0 and is then clamped too: it gives 0 within -3..3 but 1 within 1..5.
    const Case cases[] = {{2.9, 0, 7, 2},         {-1.5, -10, 10, -1},      {1e300, 0, 7, 7},
                          {-1e300, 0, 7, 0},      {std::nan(""), -3, 3, 0}, {std::nan(""), 1, 5, 1},
                          {INFINITY, 0, 100, 100}};
    for (const Case& c : cases) {
        EXPECT_EQ(visualizer::clampedInt(c.value, c.lo, c.hi), c.expected) << c.value;
    }
}

TEST(EngineRandom, ResetForTestUsesTheClassicGenerator) {
    RecordingRenderer renderer;
    MilkDropEngine engine({&renderer, nullptr});
    engine.resetForTest(0);
    engineView(engine).generateRandomValues();
    // Seed 0 draws 38, 7719, 21238 and 2437 in that order, and the array is filled from its last
    // element to its first. Each draw is taken modulo 7381 and divided by 7380, so 21238 becomes
    // 6476 / 7380 and results span 0 to 1 inclusive.
    EXPECT_EQ(engineView(engine).randPreset()[0], static_cast<float>(2437 / 7380.0));
    EXPECT_EQ(engineView(engine).randPreset()[1], static_cast<float>((21238 % 7381) / 7380.0));
    EXPECT_EQ(engineView(engine).randPreset()[2], static_cast<float>((7719 % 7381) / 7380.0));
    EXPECT_EQ(engineView(engine).randPreset()[3], static_cast<float>(38 / 7380.0));
    const auto preset = engineView(engine).randPreset();
    // Seeding again must repeat the same four values, while successive per-frame draws must
    // differ.
    engine.resetForTest(0);
    engineView(engine).generateRandomValues();
    EXPECT_EQ(engineView(engine).randPreset(), preset);
    engineView(engine).generateFrameRandom();
    const auto frame = engineView(engine).randFrame();
    engineView(engine).generateFrameRandom();
    EXPECT_NE(engineView(engine).randFrame(), frame);
}

// Audio through the engine ------------------------------------------------------------------

TEST(EngineAudio, DelayHealthAndStarvePercent) {
    auto owned = std::make_unique<visualizer::AvTxAudioAnalyzer>();
    // Ownership moves into the engine on the next line; this raw pointer stays usable only while
    // the engine lives.
    visualizer::AvTxAudioAnalyzer* analyzer = owned.get();
    MilkDropEngine engine(std::move(owned), std::make_unique<RecordingRenderer>(),
                          visualizer::TranslatorMode::SyntaxTree);
    visualizer::VisualizerAudioHealth h = engine.audioInputs().health();
    EXPECT_FALSE(h.delayActive);
    EXPECT_EQ(h.fifoFillPercent, 0.0f);
    EXPECT_EQ(h.fifoTargetPercent, 0.0f);

    engine.audioInputs().setDelayMs(150.0f, 48000);
    // Setting the delay also passes the sample rate on to the analyzer straight away, before any
    // drain.
    EXPECT_EQ(analyzer->inputSampleRate, 48000);
    std::vector<float> block(1600, 0.25f);
    // A new delay takes effect at a drain, so one has to run before the pushes for their samples
    // to be held.
    engine.audioInputs().drain(1.0f / 60.0f);  // takes the delay change
    for (int i = 0; i < 4; ++i) engine.audioInputs().push(block.data(), block.size());
    h = engine.audioInputs().health();
    EXPECT_TRUE(h.delayActive);
    // Four blocks of 1600 make 6400 samples, about 7.3 percent of the 88200 that count as full.
    EXPECT_FLOAT_EQ(h.fifoFillPercent, 6400.0f * 100.0f / 88200.0f);
    // The target is 0.15 s x 48000 x 2 samples = 14400, about 16.3 percent.
    EXPECT_FLOAT_EQ(h.fifoTargetPercent, 14400.0f * 100.0f / 88200.0f);
    // A frame of a second or more drains nothing.
    engine.audioInputs().drain(1.0f);
    EXPECT_EQ(engine.audioInputs().delay().fill(), 6400u);

    // The share is a whole percentage, so 1 of 3 gives 33, and a total of zero gives 0 instead of
    // dividing by it.
    EXPECT_EQ(visualizer::starvePercentOf(30, 120), 25);
    EXPECT_EQ(visualizer::starvePercentOf(0, 0), 0);
    EXPECT_EQ(visualizer::starvePercentOf(1, 3), 33);
}
