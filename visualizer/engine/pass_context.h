#pragma once

// What the render passes draw with: the renderer, the engine's textures, the images the
// presets name, the frame's uniform block and the shader watch, with the render size, the
// frame number the debugging dumps name and the frame's time. The engine makes one for the
// passes of a frame (and for each draw a rehearsal or the loop trial makes).
//
// Threads: render thread only.

#include <array>
#include <cstdint>
#include <vector>

#include "visualizer/engine/borrowed_callable.h"
#include "visualizer/engine/preset_images.h"
#include "visualizer/engine/render_targets.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

class FrameUniforms;

// Called before a draw with one of the state's shaders; true when the draw is timed, and
// the caller ends the span (Renderer::endTimedDraws) right after it.
using ShaderDrawWatch = BorrowedCallable<bool(const PresetState& state, uint32_t shader)>;

struct PassContext {
    Renderer& renderer;
    const RenderTargets& targets;
    const PresetImages& images;
    const FrameUniforms& uniforms;
    ShaderDrawWatch watch;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frameCount = 0;
    // The engine's time and the start vector, for the hue colours of the composite.
    double time = 0.0;
    const std::array<float, 4>& randStart;
};

// The main texture, the three blur levels and the noise textures in units 0 to 8.
void bindPresetTextures(const PassContext& pass, uint32_t main, const uint32_t* blur);
// The named images a shader reads, those that are loaded.
void bindExternalTextures(const PassContext& pass, const std::vector<ExternalTexBinding>& names);

}  // namespace visualizer
