#pragma once

// The preset's outer and inner borders: two rings of quads along the target's edges, in
// the sizes and colours of its per-frame values (the preset's settings where the code has
// none).
//
// Threads: render thread only (it draws through the renderer).

#include <cstdint>

#include "visualizer/engine/layer_frame.h"
#include "visualizer/engine/renderer.h"

namespace visualizer {

// Draws the borders that show into the bound target; leaves the blend mode None when any
// did.
void drawPresetBorders(Renderer& r, const LayerFrame& frame);

}  // namespace visualizer
