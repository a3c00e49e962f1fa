// The three evaluators over the project's test presets: the tree, the register machine and
// the generated native code each run 300 frames of the same music from the same start (the
// random source reset before each run), through the steps a rendered frame takes; every
// variable of every context, both memory buffers of every context and the register block
// must be equal bit for bit after every frame, and the machine and the native code stop at
// the same point under a work budget.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/equation_snapshot.h"
#include "tests/visualizer/engine/recording_log.h"
#include "visualizer/engine/audio_analyzer.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/expr/context.h"
#include "visualizer/expr/memory_buffer.h"
#include "visualizer/expr/random_source.h"
#include "visualizer/expr/work_budget.h"
#include "visualizer/presets/preset_parser.h"

namespace {

namespace fs = std::filesystem;
using visualizer::MilkDropEngine;
using Path = MilkDropEngine::EquationPath;

constexpr int kFrames = 300;
// Stereo samples of one frame at 44.1 kHz and 60 frames a second.
constexpr std::size_t kFrameSamples = 2 * 735;

// Two beating tones whose level swells: bass, mids and treble that change over the run.
std::vector<float> makeMusic() {
    std::vector<float> out(kFrames * kFrameSamples);
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
        const double t = static_cast<double>(i) / 44100.0;
        const double swell = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
        out[2 * i] = static_cast<float>(swell * 0.6 * std::sin(2 * M_PI * 80 * t) +
                                        0.2 * std::sin(2 * M_PI * 3000 * t));
        out[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t + swell));
    }
    return out;
}

struct EvaluatorRun {
    std::vector<presettest::EquationSnapshot> frames;
    int directBlocks = 0;
    int copyingBlocks = 0;
    int nativeBlocks = 0;
    int stagesStopped = 0;
};

// stageUnits > 0: each stage of a frame (per-frame, per-vertex, sprite, shapes, waves) runs
// under a fresh budget of that many units.
EvaluatorRun runPreset(const std::string& path, Path mode, const fs::path& root,
                       int64_t stageUnits = 0) {
    // The engine's own analyzer, as the visualizer makes it, over a recording renderer.
    MilkDropEngine engine(std::make_unique<visualizer::AvTxAudioAnalyzer>(),
                          std::make_unique<presettest::RecordingRenderer>(),
                          visualizer::TranslatorMode::SyntaxTree);
    engine.audioInputs().setDelayMs(0.0f, 44100);
    engine.audioInputs().drain(1.0f / 60.0f);
    engine.setPresetDirectory((root / "presets").string());
    engineView(engine).equationPath() = mode;
    if (mode != Path::Native) ::setenv("MILKDROP_DISABLE_AOT", "1", 1);
    xev_tree_reset_rand();
    EvaluatorRun run;
    EXPECT_TRUE(visualizer::PresetParser::parseFile(path, engineView(engine).current().preset))
        << path;
    auto& state = engineView(engine).current();
    state.builtWidth = 640;
    state.builtHeight = 360;
    visualizer::buildPresetMesh(state.preset.meshX, state.preset.meshY, 1.0f, state);
    engine.setupExpressionContexts(state);
    state.startTime = 0.0;
    engineView(engine).setupShapeContexts();
    engineView(engine).setupWaveContexts();
    engineView(engine).setupSpriteContext();
    ::unsetenv("MILKDROP_DISABLE_AOT");
    for (visualizer::AotBinding* b :
         {state.aotFrame.get(), state.aotPixel.get(), engineView(engine).shapes()[0].aotFrame.get(),
          engineView(engine).shapes()[1].aotFrame.get(),
          engineView(engine).shapes()[2].aotFrame.get(),
          engineView(engine).shapes()[3].aotFrame.get(),
          engineView(engine).waves()[0].aotFrame.get(),
          engineView(engine).waves()[1].aotFrame.get(),
          engineView(engine).waves()[2].aotFrame.get(),
          engineView(engine).waves()[3].aotFrame.get(),
          engineView(engine).waves()[0].aotPoint.get(),
          engineView(engine).waves()[1].aotPoint.get(),
          engineView(engine).waves()[2].aotPoint.get(),
          engineView(engine).waves()[3].aotPoint.get()}) {
        if (b == nullptr) continue;
        ++run.nativeBlocks;
        (b->direct ? run.directBlocks : run.copyingBlocks) += 1;
    }
    const std::vector<float> music = makeMusic();
    for (int frame = 0; frame < kFrames; ++frame) {
        engineView(engine).inputs().frameCount = frame;
        engineView(engine).inputs().engineTime = frame / 60.0;
        // One frame of music through the engine's own delay buffer and analysis: the bands
        // the equations read and the samples and spectrum the waves' points see.
        engine.audioInputs().push(music.data() + frame * kFrameSamples, kFrameSamples);
        engine.audioInputs().drain(1.0f / 60.0f);
        engineView(engine).analyzeAudio();
        const auto stage = [&](auto&& blocks) {
            xev_work_budget budget{stageUnits, false};
            const xev::BudgetScope scope(stageUnits > 0 ? &budget : nullptr);
            blocks();
            run.stagesStopped += budget.ranOut ? 1 : 0;
        };
        stage([&] { engine.runFrameEquations(state); });
        stage([&] { engine.runPerVertexEquations(state); });
        stage([&] { engineView(engine).updateSpriteState(); });
        stage([&] { engineView(engine).renderCustomShapes(); });
        stage([&] { engineView(engine).renderCustomWaves(); });
        run.frames.push_back(presettest::equationSnapshot(engine, frame == kFrames - 1));
    }
    return run;
}

void expectSame(const EvaluatorRun& a, const EvaluatorRun& b, const char* what) {
    ASSERT_EQ(a.frames.size(), b.frames.size());
    for (std::size_t f = 0; f < a.frames.size(); ++f) {
        presettest::expectSameSnapshot(a.frames[f], b.frames[f],
                                       std::string(what) + " frame " + std::to_string(f));
        if (testing::Test::HasFatalFailure()) return;
    }
}

class ThreeEvaluators : public testing::Test {
protected:
    vtest::TempDir root;
    void SetUp() override {
        fs::create_directories(root.path() / "presets");
        fs::create_directories(root.path() / "sprites");
        const uint8_t px[4 * 4 * 4] = {255, 255, 255, 255};
        ASSERT_NE(stbi_write_png((root.path() / "sprites" / "corner.png").c_str(), 4, 4, 4, px, 16),
                  0);
    }
};

TEST_F(ThreeEvaluators, TestPresetsAgreeBitForBitEveryFrame) {
    int direct = 0;
    int copying = 0;
    bool heard = false;  // the music reached the waves' points (value1: the left channel)
    for (const char* name : {"Drift Field.milk", "Pulse Rings.milk2", "Sprite Corner.milk"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(VORLIND_PRESET_CORPUS_DIR) + "/" + name;
        const EvaluatorRun tree = runPreset(path, Path::Tree, root.path());
        const EvaluatorRun machine = runPreset(path, Path::Machine, root.path());
        const EvaluatorRun native = runPreset(path, Path::Native, root.path());
        EXPECT_EQ(tree.nativeBlocks, 0);
        EXPECT_GT(native.nativeBlocks, 0) << "the generated registry serves this preset";
        direct += native.directBlocks;
        copying += native.copyingBlocks;
        expectSame(tree, machine, "tree / machine");
        expectSame(machine, native, "machine / native");
        for (const presettest::EquationSnapshot& frame : native.frames)
            for (const presettest::SnapshotCell& c : frame)
                heard = heard || (c.what.rfind("point", 0) == 0 &&
                                  c.what.find(".value1") != std::string::npos && c.bits != 0);
    }
    EXPECT_TRUE(heard);
    // Drift Field's wave blocks run direct; its shape block uses reg05 and keeps copying.
    EXPECT_GT(direct, 0);
    EXPECT_GT(copying, 0);
}

// Under a budget the native forms stop where the machine stops: in the middle of the
// per-frame block's nested loops, part way through the mesh, and part way through a wave's
// points, with the same variables and cells each frame.
TEST_F(ThreeEvaluators, MachineAndNativeFormsStopAtTheSamePoint) {
    const std::string path = std::string(VORLIND_PRESET_CORPUS_DIR) + "/Runaway Loops.milk";
    constexpr int64_t kStageUnits = 1'000'000;
    const EvaluatorRun machine = runPreset(path, Path::Machine, root.path(), kStageUnits);
    const EvaluatorRun native = runPreset(path, Path::Native, root.path(), kStageUnits);
    EXPECT_GE(native.nativeBlocks, 3) << "per-frame, per-vertex and the wave's points";
    EXPECT_EQ(machine.stagesStopped, 3 * kFrames);
    EXPECT_EQ(native.stagesStopped, 3 * kFrames);
    expectSame(machine, native, "machine / native");
}

TEST_F(ThreeEvaluators, RegisterBlockReachesOtherContextsOnlyByCopying) {
    const std::string path = std::string(VORLIND_PRESET_CORPUS_DIR) + "/Drift Field.milk";
    presettest::RecordingRenderer renderer;
    MilkDropEngine engine({&renderer, nullptr});
    ASSERT_TRUE(visualizer::PresetParser::parseFile(path, engineView(engine).current().preset));
    engine.setupExpressionContexts(engineView(engine).current());
    engineView(engine).current().startTime = 0.0;
    engineView(engine).setupShapeContexts();
    engineView(engine).setupWaveContexts();
    ASSERT_TRUE(engineView(engine).shapes()[1].aotFrame);
    EXPECT_FALSE(engineView(engine).shapes()[1].aotFrame->direct) << "its code uses reg05";
    ASSERT_TRUE(engineView(engine).waves()[0].aotPoint);
    EXPECT_TRUE(engineView(engine).waves()[0].aotPoint->direct);
    EXPECT_EQ(engineView(engine).waves()[0].pointSlot[visualizer::WaveContext::kX],
              engineView(engine).waves()[0].aotPoint->cellOf("x"))
        << "direct mode points the engine's slot at the frame";
    EXPECT_EQ(engineView(engine).waves()[0].pointSlot[visualizer::WaveContext::kValue2],
              engineView(engine).waves()[0].pointContext->bindVariable("value2"))
        << "a name the function does not use keeps its context slot";
    engine.runFrameEquations(engineView(engine).current());
}

}  // namespace
