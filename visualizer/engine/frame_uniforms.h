#pragma once

// The uniform block a pass draws with: the frame's time, audio and random values, a state's
// live per-frame parameters and q variables, its size, and how the blur levels decode.
//
// Threads: render thread only (it reads the render thread's inputs).

#include "visualizer/engine/audio_inputs_feed.h"
#include "visualizer/engine/blur_chain.h"
#include "visualizer/engine/frame_inputs.h"
#include "visualizer/engine/frame_randoms.h"
#include "visualizer/engine/shader_watch.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

class FrameUniforms {
public:
    // What the block is filled from; all outlive the fill.
    struct Sources {
        const FrameInputs& inputs;
        const AudioInputsFeed& audio;
        const FrameRandoms& randoms;
        // The decoding of the preset on screen's levels (the default for a state).
        const BlurChain& blur;
        // Whether the shaders draw in its loop-bound trial.
        const ShaderWatch& watch;
    };

    explicit FrameUniforms(const Sources& sources) : s_(sources) {}

    // Writes sizeof(MilkDropUniforms) bytes to `out`, padding zeroed. Null rescale pointers
    // mean the blur chain's.
    void fill(void* out, const PresetState& state, const float* blurScale,
              const float* blurBias) const;

private:
    Sources s_;
};

}  // namespace visualizer
