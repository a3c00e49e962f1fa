// Frames of the visualizer engine on the GL renderer, headless, with the frame test's first
// preset (shaders, shapes, a custom wave, motion vectors, a border). Real time is the
// llvmpipe frame (each iteration waits for the GPU); CPU time is this thread's share: the
// engine's stages plus the driver's work on the calling thread. The counters split off the
// engine's own equation stages. Run with LIBGL_ALWAYS_SOFTWARE=1 EGL_PLATFORM=surfaceless for
// llvmpipe. Reported, not a target.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/visualizer/gl/engine_scene.h"

namespace {

void framesAt(benchmark::State& state, uint32_t width, uint32_t height) {
    visualizer::gl::GlRenderer renderer;
    if (!renderer.initDevice()) {
        state.SkipWithError("no surfaceless EGL with OpenGL 4.5 core");
        return;
    }
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("vorlind_gl_bench_" + std::to_string(::getpid()));
    double equationsMs = 0.0;
    double perVertexMs = 0.0;
    {
        vtest::EngineScene scene(renderer, root, width, height);
        if (!scene.ready() || !scene.requestPreset(0)) {
            state.SkipWithError("the scene did not start");
            std::filesystem::remove_all(root);
            return;
        }
        for (int i = 0; i < 10; ++i) scene.frame();  // warm-up: activation, first draws
        renderer.waitForGPU();
        for (auto _ : state) {
            scene.frame();
            renderer.waitForGPU();
            equationsMs += scene.engine().frameCpuMs;
            perVertexMs += scene.engine().perVertexMs;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["gpu_ms"] = renderer.getLastGpuFrameMs();
    state.counters["equations_ms"] = n > 0 ? equationsMs / n : 0.0;
    state.counters["per_vertex_ms"] = n > 0 ? perVertexMs / n : 0.0;
    std::filesystem::remove_all(root);
}

void BM_GlEngineFrame320x240(benchmark::State& state) { framesAt(state, 320, 240); }
void BM_GlEngineFrame640x360(benchmark::State& state) { framesAt(state, 640, 360); }

BENCHMARK(BM_GlEngineFrame320x240)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlEngineFrame640x360)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
