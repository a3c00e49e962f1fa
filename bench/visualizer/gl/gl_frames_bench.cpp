// Frames of the headless preset scene on the GL renderer. Real time is the llvmpipe frame
// (the renderer waits for the GPU after each frame); CPU time is this thread's share, the
// work of the renderer's calls on the engine's side. Run with LIBGL_ALWAYS_SOFTWARE=1 for
// llvmpipe. Reported, not a target.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "tests/visualizer/gl/headless_scene.h"

namespace {

void framesAt(benchmark::State& state, uint32_t width, uint32_t height) {
    vtest::GlRenderer renderer;
    if (!renderer.initDevice()) {
        state.SkipWithError("no surfaceless EGL with OpenGL 4.5 core");
        return;
    }
    const std::string pattern =
        (std::filesystem::temp_directory_path() / "vorlind_gl_bench_pattern.png").string();
    if (!vtest::writePattern(renderer, pattern)) {
        state.SkipWithError("cannot write the pattern texture");
        return;
    }
    vtest::Scene scene(renderer, width, height, pattern);
    if (!scene.ready()) {
        state.SkipWithError("the preset shaders did not build");
        return;
    }
    int frame = 1;
    for (int i = 0; i < 10; ++i) scene.renderFrame(frame++);  // warm-up
    renderer.waitForGPU();
    for (auto _ : state) {
        scene.renderFrame(frame++);
        renderer.waitForGPU();
    }
    state.counters["gpu_ms"] = renderer.getLastGpuFrameMs();
    std::filesystem::remove(pattern);
}

void BM_GlFrame320x240(benchmark::State& state) { framesAt(state, 320, 240); }
void BM_GlFrame640x360(benchmark::State& state) { framesAt(state, 640, 360); }

BENCHMARK(BM_GlFrame320x240)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlFrame640x360)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
