#pragma once

// What the engine hands each drawn layer (custom shapes and waves, the sprite, the built-in
// waveform) once a frame: the preset on screen, this frame's inputs and analysed audio, the
// target's size, the frame's clock, and the runner of the preset's expression blocks.
//
// Threads: render thread only (it points into the engine's render-thread state).

#include <algorithm>
#include <cstdint>

#include "visualizer/engine/audio_frame.h"
#include "visualizer/engine/block_runner.h"
#include "visualizer/engine/frame_inputs.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

struct LayerFrame {
    const PresetState* state = nullptr;
    const FrameInputs* inputs = nullptr;
    const AudioFrame* audio = nullptr;
    BlockRunner blocks{EquationPath::Native};
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frameCount = 0;
    float fps = 0.0f;

    // Seconds the preset has been on screen; 0 before it came on.
    float presetTime() const noexcept {
        return state->startTime < 0.0 ? 0.0f
                                      : std::max(0.0f, static_cast<float>(inputs->engineTime) -
                                                           static_cast<float>(state->startTime));
    }
};

}  // namespace visualizer
