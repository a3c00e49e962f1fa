// The audio analysis of one frame, the noise texture generation and the uniform block fill.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tests/visualizer/engine/engine_test_view.h"
#include "visualizer/engine/audio_analyzer.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/noise_generator.h"
#include "visualizer/engine/recording_renderer.h"
#include "visualizer/presets/preset_parser.h"

namespace {

// One 60 fps frame of stereo at the given rate, pushed in FIFO-sized blocks, then analysed.
void BM_Analyze(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    visualizer::AvTxAudioAnalyzer analyzer;
    analyzer.setInputSampleRate(rate);
    // 44,100 Hz gives 735 pairs, or 1,470 floats; 48,000 Hz gives 800 pairs, or 1,600 floats.
    const std::size_t pairs = static_cast<std::size_t>(rate / 60);
    std::vector<float> block(2 * pairs);
    // Runs on across iterations, so both sines continue smoothly from one frame to the next
    // instead of jumping back to their start.
    std::size_t t = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < pairs; ++i, ++t) {
            block[2 * i] = static_cast<float>(0.5 * std::sin(t * 0.05));
            block[2 * i + 1] = static_cast<float>(0.4 * std::sin(t * 0.21));
        }
        // At both registered rates the frame is shorter than 2,048 floats, so one push carries it
        // whole. The minimum keeps a last, shorter piece from reading past the end of the block.
        for (std::size_t at = 0; at < block.size(); at += 2048) {
            analyzer.pushSamples(block.data() + at, std::min<std::size_t>(2048, block.size() - at));
        }
        benchmark::DoNotOptimize(analyzer.analyze(60.0f).bass);
    }
}
BENCHMARK(BM_Analyze)->Arg(44100)->Arg(48000);

void BM_NoiseGenerate(benchmark::State& state) {
    for (auto _ : state) {
        visualizer::NoiseTextures textures = visualizer::NoiseGenerator::generate();
        benchmark::DoNotOptimize(textures.noiseHQ.data());
    }
}
BENCHMARK(BM_NoiseGenerate)->Unit(benchmark::kMillisecond);

void BM_FillUniforms(benchmark::State& state) {
    visualizer::RecordingRenderer renderer;
    visualizer::MilkDropEngine engine({&renderer, nullptr});
    // The order counts: the preset is parsed before its expression contexts are set up, and those
    // exist before its equations run. One run ahead of the loop leaves evaluated variables behind,
    // so that the loop times the fill alone.
    visualizer::PresetParser::parseString("per_frame_1=zoom=1.01+0.01*sin(time); q1=bass;\n",
                                          engineView(engine).current().preset);
    engineView(engine).current().builtWidth = 1280;
    engineView(engine).current().builtHeight = 720;
    engine.setupExpressionContexts(engineView(engine).current());
    engineView(engine).current().startTime = 0.0;
    engine.runFrameEquations(engineView(engine).current());
    // Raw storage with the size of the uniform struct, aligned to 16 bytes and reused by each
    // fill.
    alignas(16) unsigned char block[sizeof(visualizer::MilkDropUniforms)];
    for (auto _ : state) {
        engineView(engine).fillUniforms(block);
        // Makes the block count as used, so the compiler cannot drop the writes into it.
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_FillUniforms);

}  // namespace
