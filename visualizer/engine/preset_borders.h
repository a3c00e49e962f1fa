#pragma once

// The preset's outer and inner borders: two rings of quads along the target's edges, in
// the sizes and colours of its per-frame values (the preset's settings where the code has
// none).
//
// Threads: render thread only (it draws through the renderer).

#include <cstdint>

#include "visualizer/engine/renderer.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

// Draws the borders that show into the bound target; leaves the blend mode None when any
// did.
void drawPresetBorders(Renderer& r, const PresetState& state, uint32_t width, uint32_t height);

}  // namespace visualizer
