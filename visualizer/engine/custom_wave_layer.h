#pragma once

// The preset's four custom waves: polylines or point clouds of the analysed audio (the
// waveform or the spectrum of both channels), placed and coloured point by point by the
// preset's per-point code. Holds each wave's two expression contexts (built on the preset's
// memory), the point scratch kept across frames so that steady frames do not allocate, and
// the software additive layer a diagnostic switch draws the waves with.
//
// Threads: render thread only (it draws through the renderer and runs the preset's code).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "visualizer/engine/draw_rules.h"
#include "visualizer/engine/layer_frame.h"
#include "visualizer/engine/part_log.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/engine/software_wave_layer.h"
#include "visualizer/engine/wave_strokes.h"
#include "visualizer/presets/custom_contexts.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

class CustomWaveLayer {
public:
    struct Config {
        PartLog log;  // the per-point code's compile errors
    };

    explicit CustomWaveLayer(Config config) : config_(std::move(config)) {}

    // The contexts for the waves of the state (which must outlive them until clear): the
    // starting values, the init code run once, the per-frame and per-point code and their
    // native forms.
    void setUp(PresetState& state);
    // Releases the contexts (before the memory they were built on).
    void clear();
    // Runs each wave's code and draws it into the bound target; leaves the blend mode None
    // after each wave it drew. Nothing with MILKDROP_DISABLE_CUSTOM_WAVES set.
    void render(Renderer& r, WaveStrokes& strokes, const LayerFrame& frame);
    // Destroys the software layer's texture.
    void destroy(Renderer& r) { software_.destroy(r); }

private:
    friend class CustomWaveLayerTestView;

    // One wave's settings after its per-frame code ran.
    struct Style {
        int32_t samples = 0;
        int32_t sep = 0;
        bool spectrum = false, dots = false, thick = false, additive = false;
        float scaling = 0.0f, smoothing = 0.0f;
        double colour[4] = {0, 0, 0, 0};
        int count = 0;  // points drawn: 2 to kMaxCustomWavePoints
    };
    // Both channels' values at the wave's points, smoothed and scaled.
    using Channels = std::array<std::array<float, kMaxCustomWavePoints>, 2>;

    Style runFrameBlock(WaveContext& wc, const CustomWaveData& record, const LayerFrame& frame);
    static void sampleChannels(const Style& style, const LayerFrame& frame, Channels& values);
    // The per-point code over every point into the scratch; returns the largest alpha.
    float runPointBlocks(WaveContext& wc, const Style& style, const Channels& values,
                         const LayerFrame& frame);
    std::string traceLine(std::size_t wave, const WaveContext& wc, const Style& style,
                          const Channels& values, const LayerFrame& frame) const;
    void draw(Renderer& r, WaveStrokes& strokes, std::size_t wave, const Style& style,
              const Vertex* drawn, int count, const LayerFrame& frame);

    Config config_;
    std::array<WaveContext, 4> waves_;
    std::vector<Vertex> points_;
    SoftwareWaveLayer software_;
};

}  // namespace visualizer
