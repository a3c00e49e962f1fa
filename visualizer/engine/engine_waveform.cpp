// The built-in waveform, drawn after the custom waves.

#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

// Gathers pointers to the preset's parameters, live variables and this frame's audio, with the
// render size and clock values, and has waveform_ draw them using strokes_.
void MilkDropEngine::renderWaveforms() {
    BuiltinWaveform::Frame frame;
    frame.params = &current.preset.params;
    frame.vars = &current.frameVars;
    frame.audio = &feed_.frame();
    frame.width = renderWidth;
    frame.height = renderHeight;
    frame.time = inputs.engineTime;
    frame.frameCount = clock_.frameCount();
    frame.fps = clock_.fps();
    waveform_.render(*renderer(), strokes_, frame);
}

}  // namespace visualizer
