#pragma once

// The built-in waveform: eight figures of the analysed audio in the preset's wave colour,
// drawn after the custom waves. Keeps the smoothed channels and the figure's points across
// frames so that steady frames do not allocate.
//
// Threads: render thread only (it draws through the renderer).

#include <array>
#include <cstdint>
#include <vector>

#include "visualizer/engine/audio_frame.h"
#include "visualizer/engine/layer_frame.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/engine/wave_strokes.h"
#include "visualizer/presets/frame_vars.h"
#include "visualizer/presets/preset.h"

namespace visualizer {

class BuiltinWaveform {
public:
    // The preset's wave settings with this frame's overrides, the colour clamped and, when
    // the preset asks, brightened to its strongest channel.
    struct Style {
        float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
        float mystery = 0.0f;
        int32_t resolvedMode = 0;
        int32_t mode = 0;  // resolvedMode % 8, negative for no figure
        float x = 0.5f, y = 0.5f;
        float scale = 1.0f;
        float smoothing = 0.0f;
    };
    static Style styleOf(const PresetParams& p, const FrameVars& f);

    // Draws the figure into the bound target; leaves the blend mode None when it drew.
    void render(Renderer& r, WaveStrokes& strokes, const LayerFrame& frame);

private:
    friend class BuiltinWaveformTestView;

    void smoothChannels(const AudioFrame& audio, float scale, float smoothing);
    void trace(const Style& style, const PresetParams& p, const LayerFrame& frame) const;
    // The figure's points (the second line of mode 7 after kMaxBuiltinWavePoints + 1) and
    // their alpha; returns how many points a line has.
    int buildPoints(const Style& style, const PresetParams& p, const LayerFrame& frame,
                    float& alpha);
    void draw(Renderer& r, WaveStrokes& strokes, const Style& style, const PresetParams& p,
              const LayerFrame& frame, int n, float alpha);

    std::array<std::array<float, kWaveformSamples>, 2> smoothed_{};
    std::vector<Vertex> points_;
};

}  // namespace visualizer
