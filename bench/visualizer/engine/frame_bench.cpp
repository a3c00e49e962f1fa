// The per-vertex stage on 65 x 65 and 129 x 129 meshes, computeWarpedUVs, and a whole CPU
// frame over the recording renderer with its log switched off.

#include <benchmark/benchmark.h>

#include <memory>

#include "tests/visualizer/engine/engine_test_view.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/recording_renderer.h"
#include "visualizer/presets/preset_parser.h"

namespace {

// The per-pixel line has to stay last, because Rig drops it by cutting the text off where that
// line begins.
constexpr const char* kPreset =
    "zoom=1.01\nrot=0.02\nwarp=0.8\nnmotionvectorsx=16\nnmotionvectorsy=12\nmv_a=0.4\n"
    "per_frame_1=zoom = 1.0 + 0.02 * sin(time); q1 = bass;\n"
    "per_pixel_1=rot = rot + 0.03 * sin(rad * 6 + time); zoom = zoom + 0.01 * q1 * rad;\n";

// The engine owns the renderer, and the plain pointer beside it only borrows it, so it is valid
// for as long as the engine lives.
struct Rig {
    visualizer::RecordingRenderer* renderer;
    std::unique_ptr<visualizer::MilkDropEngine> engine;

    Rig(int mesh, bool perPixel) {
        auto owned = std::make_unique<visualizer::RecordingRenderer>();
        // Taken before the move, which leaves the owning pointer empty.
        renderer = owned.get();
        engine = std::make_unique<visualizer::MilkDropEngine>(
            std::make_unique<visualizer::AvTxAudioAnalyzer>(), std::move(owned),
            visualizer::TranslatorMode::SyntaxTree);
        engine->init(1280, 720);
        engine->setFixedTimestep(1.0 / 60.0);
        engine->resetForTest(1);
        auto& s = engineView(*engine).current();
        std::string text = kPreset;
        if (!perPixel) text = text.substr(0, text.find("per_pixel_1"));
        // Added after the cut, so the mesh size survives in both variants. The text before it ends
        // with a line break, which puts the new setting on its own line. The size counts cells: 64
        // gives 65 vertices a side.
        text += "nmeshx=" + std::to_string(mesh) + "\nnmeshy=" + std::to_string(mesh) + "\n";
        visualizer::PresetParser::parseString(text, s.preset);
        s.builtWidth = 1280;
        s.builtHeight = 720;
        engineView(*engine).mesh().fitPreset(s.preset);
        engineView(*engine).mesh().build(s);
        engine->setupExpressionContexts(s);
        s.startTime = 0.0;
        engineView(*engine).hasActivePreset() = true;
        // Runs the per-frame block once, so that the stages timed later start from its values; the
        // recording is switched off after it.
        engine->runFrameEquations(s);
        renderer->setRecording(false);
    }
};

void BM_PerVertexStage(benchmark::State& state) {
    Rig rig(static_cast<int>(state.range(0)), true);
    for (auto _ : state) rig.engine->runPerVertexEquations(engineView(*rig.engine).current());
    // The rate is per vertex, which makes the two sizes comparable: 4,225 vertices for argument 64
    // and 16,641 for 128.
    state.SetItemsProcessed(
        state.iterations() *
        static_cast<int64_t>(engineView(*rig.engine).current().meshVertices.size()));
}
BENCHMARK(BM_PerVertexStage)->Arg(64)->Arg(128);

void BM_ComputeWarpedUVs(benchmark::State& state) {
    // Built without per-pixel code, so the warp is timed on the preset's frame-wide motion values.
    Rig rig(static_cast<int>(state.range(0)), false);
    for (auto _ : state)
        engineView(*rig.engine).computeWarpedUVs(engineView(*rig.engine).current());
    state.SetItemsProcessed(
        state.iterations() *
        static_cast<int64_t>(engineView(*rig.engine).current().meshVertices.size()));
}
BENCHMARK(BM_ComputeWarpedUVs)->Arg(64)->Arg(128);

void BM_CpuFrame(benchmark::State& state) {
    Rig rig(64, true);
    // 1,470 floats are 735 stereo pairs, exactly one sixtieth of a second at 44,100 Hz, which
    // matches the fixed timestep set in Rig.
    std::vector<float> audio(1470, 0.1f);
    rig.engine->audioInputs().setDelayMs(0.0f, 44100);
    for (auto _ : state) {
        // New audio goes in ahead of each frame, so the push is part of the measured time.
        rig.engine->audioInputs().push(audio.data(), audio.size());
        rig.engine->renderFrame();
    }
}
BENCHMARK(BM_CpuFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
