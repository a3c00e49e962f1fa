// The drawing stages on the CPU over the recording renderer with its log off: a 512-point
// custom wave with per-point code, 512 shape instances, and the thick-wave band of 512 points.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/visualizer/engine/engine_test_view.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/recording_renderer.h"
#include "visualizer/engine/wave_primitives.h"
#include "visualizer/presets/preset_parser.h"

namespace {

// Brings an engine to the point just after a frame's equations have run, so that one drawing stage
// can then be called over and over. The renderer is declared first because the engine is given its
// address and must be destroyed before it.
struct Rig {
    visualizer::RecordingRenderer renderer;
    visualizer::MilkDropEngine engine{{&renderer, nullptr}};

    explicit Rig(const std::string& text) {
        engine.init(1280, 720);
        engine.setFixedTimestep(1.0 / 60.0);
        engine.resetForTest(1);
        auto& s = engineView(engine).current();
        visualizer::PresetParser::parseString(text, s.preset);
        s.builtWidth = 1280;
        s.builtHeight = 720;
        // Fitting reads the parsed preset and building follows the fit, so both come after the
        // parse.
        engineView(engine).mesh().fitPreset(s.preset);
        engineView(engine).mesh().build(s);
        engine.setupExpressionContexts(s);
        s.startTime = 0.0;
        engineView(engine).hasActivePreset() = true;
        engineView(engine).setupShapeContexts();
        engineView(engine).setupWaveContexts();
        // No audio is pushed here, so the waveform is written directly. Channel 1 runs one sample
        // ahead of channel 0: at i = 0 they hold 0 and 0.3 * sin(0.05).
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < visualizer::kWaveformSamples; ++i) {
                engineView(engine).audioFrame().waveform[static_cast<std::size_t>(c)]
                                                        [static_cast<std::size_t>(i)] =
                    0.3f * std::sin(0.05f * static_cast<float>(i + c));
            }
        }
        engine.runFrameEquations(s);
        // Turned off last, so that calls repeated in the timed loop do not pay for a growing log.
        renderer.setRecording(false);
    }
};

void BM_CustomWave512Points(benchmark::State& state) {
    // The per-point code changes x, y and r from values that differ by point, so its result cannot
    // be shared between points.
    Rig rig(
        "wavecode_0_enabled=1\nwavecode_0_samples=512\nwavecode_0_smoothing=0.5\n"
        "wave_0_per_point1=x = x + 0.1 * sin(sample * 6.28 + time); y = y * 0.8; r = sample;\n");
    for (auto _ : state) engineView(rig.engine).renderCustomWaves();
    // Reports points per second; the 512 must change together with the samples setting in the
    // preset text.
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_CustomWave512Points);

void BM_Shape512Instances(benchmark::State& state) {
    // Position and opacity depend on the instance number, so the shape's code gives a different
    // result for each instance.
    Rig rig(
        "shapecode_0_enabled=1\nshapecode_0_num_inst=512\nshapecode_0_sides=8\n"
        "shapecode_0_border_a=0.5\nshapecode_0_rad=0.02\n"
        "shape_0_per_frame1=x = 0.5 + 0.4 * sin(instance * 0.1 + time); "
        "y = 0.5 + 0.4 * cos(instance * 0.13); a = instance / num_inst;\n");
    for (auto _ : state) engineView(rig.engine).renderCustomShapes();
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_Shape512Instances);

void BM_ThickWave512Points(benchmark::State& state) {
    visualizer::RecordingRenderer renderer;
    renderer.setRecording(false);
    std::vector<visualizer::Vertex> points(512);
    for (int i = 0; i < 512; ++i) {
        // Dividing by 511 rather than 512 makes the last point land exactly on 1, so the wave
        // spans the full range from 0 to 1.
        const float t = static_cast<float>(i) / 511.0f;
        points[static_cast<std::size_t>(i)] =
            visualizer::Vertex{t, 0.5f + 0.2f * std::sin(t * 20.0f), 0, 0, 1, 1, 1, 1};
    }
    // Benchmark arguments are whole numbers, so the feather is passed in hundredths: 75 becomes
    // 0.75, and 0 stays 0.
    const float feather = static_cast<float>(state.range(0)) / 100.0f;
    for (auto _ : state) {
        // Called directly on prepared points, without an engine, so neither preset code nor wave
        // setup enters the time.
        visualizer::drawThickWave(&renderer, points.data(), 512, 1.0f, 1280.0f, 720.0f, feather);
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_ThickWave512Points)->Arg(0)->Arg(75);

}  // namespace
