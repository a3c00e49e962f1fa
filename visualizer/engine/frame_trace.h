#pragma once

// The frame's trace lines (when tracing is on): the audio analysis and the per-frame
// variables and random values of the preset on screen.
//
// Threads: render thread only.

#include <cstdint>

#include "visualizer/engine/audio_inputs_feed.h"
#include "visualizer/engine/frame_inputs.h"
#include "visualizer/engine/frame_randoms.h"
#include "visualizer/presets/frame_vars.h"

namespace visualizer {

void traceAudioInputs(const AudioInputsFeed& feed, uint32_t frameCount, double time, float fps);
void traceFrameVariables(const FrameVars& v, const FrameInputs& in, const FrameRandoms& randoms,
                         uint32_t frameCount, float fps);

}  // namespace visualizer
