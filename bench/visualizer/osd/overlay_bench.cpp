// The overlay's per-frame cost on the CPU over the recording renderer with its log off (a
// frame whose layout is cached, and one that lays out again), and rasterising a 28 px title
// in real DejaVu faces.

#include <benchmark/benchmark.h>

#include <string>

#include "visualizer/engine/recording_renderer.h"
#include "visualizer/osd/osd_overlay.h"
#include "visualizer/osd/system_fonts.h"
#include "visualizer/osd/text_rasterizer.h"

namespace {

struct Rig {
    visualizer::RecordingRenderer renderer;
    visualizer::osd::OsdOverlay overlay;

    Rig() {
        renderer.language = visualizer::ShaderLanguage::GLSL;
        renderer.setRecording(false);
        overlay.attach(&renderer);
        const std::string regular = visualizer::osd::findSystemFont("DejaVu Sans", false);
        const std::string bold = visualizer::osd::findSystemFont("DejaVu Sans", true);
        overlay.setFonts(regular.c_str(), bold.c_str());
        overlay.demo();
        overlay.setPlayback(2, 95000, 215000);
    }
    // Frames until every text run is made, so that the measured frames only reuse them.
    void warm(uint32_t width, uint32_t height) {
        for (int i = 0; i < 20000 && (overlay.textProvider().pendingCount() != 0 || i < 2); ++i) {
            overlay.drawPass(renderer, width, height);
        }
    }
};

void BM_OverlayFrameCachedLayout(benchmark::State& state) {
    Rig rig;
    rig.warm(1280, 720);
    for (auto _ : state) {
        rig.overlay.drawPass(rig.renderer, 1280, 720);
    }
}
BENCHMARK(BM_OverlayFrameCachedLayout);

void BM_OverlayFrameLayoutMiss(benchmark::State& state) {
    Rig rig;
    rig.warm(1280, 720);
    rig.warm(1281, 720);
    uint32_t width = 1280;
    for (auto _ : state) {
        // Another width each frame: the layout is built again; its texts are cached.
        width = width == 1280 ? 1281 : 1280;
        rig.overlay.drawPass(rig.renderer, width, 720);
    }
}
BENCHMARK(BM_OverlayFrameLayoutMiss);

void BM_RasteriseTitle28(benchmark::State& state) {
    visualizer::osd::FontSet fonts;
    fonts.regular =
        visualizer::osd::FontFace::load(visualizer::osd::findSystemFont("DejaVu Sans", false));
    fonts.bold =
        visualizer::osd::FontFace::load(visualizer::osd::findSystemFont("DejaVu Sans", true));
    if (!fonts.regular || !fonts.bold) {
        state.SkipWithError("DejaVu fonts not found");
        return;
    }
    visualizer::osd::RunBitmap bitmap;
    for (auto _ : state) {
        visualizer::osd::rasterizeText(fonts, "Slow Tide Nocturne", 28.0f, true,
                                       visualizer::osd::OsdColor{}, bitmap);
        benchmark::DoNotOptimize(bitmap.pixels.data());
    }
}
BENCHMARK(BM_RasteriseTitle28);

}  // namespace
