// The frame the drawn layers are given: the preset on screen, this frame's inputs and
// audio, the target's size and clock, and the runner of its blocks.

#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

LayerFrame MilkDropEngine::layerFrame() const {
    LayerFrame frame;
    frame.state = &current;
    frame.inputs = &inputs;
    frame.audio = &feed_.frame();
    frame.blocks = BlockRunner(equationPath);
    frame.width = renderWidth;
    frame.height = renderHeight;
    frame.frameCount = clock_.frameCount();
    frame.fps = clock_.fps();
    return frame;
}

}  // namespace visualizer
