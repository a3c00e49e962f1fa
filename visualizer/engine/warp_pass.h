#pragma once

// The warp pass: where each vertex of a state's mesh samples last frame's picture (from the
// frame's parameters, or from the per-pixel code run at every vertex), the darkened centre,
// and the mesh drawn with the state's warp shader into the frame texture. Keeps the draw's
// vertices across frames so that steady frames do not allocate.
//
// Threads: render thread only (it draws through the renderer and reads the render thread's
// inputs).

#include <cstdint>
#include <vector>

#include "visualizer/engine/block_runner.h"
#include "visualizer/engine/borrowed_callable.h"
#include "visualizer/engine/frame_inputs.h"
#include "visualizer/engine/pass_context.h"
#include "visualizer/shaders/shader_translation.h"

namespace visualizer {

class WarpPass {
public:
    // What a warp draws from and into.
    struct Source {
        const PresetState* state = nullptr;
        uint32_t target = 0;
        uint32_t feedback = 0;
        const uint32_t* blur = nullptr;
        // Null: the blur chain's decoding.
        const float* blurScale = nullptr;
        const float* blurBias = nullptr;
    };

    // 1 for the built-in warp shader or a point-sampling translated one, else 0 (the
    // MILKDROP_WARP_HALF_TEXEL_SCALE variable overrides either).
    static float halfTexelScale(const PresetState& state, Renderer* r, TranslatorMode mode);
    // The warped texture coordinates from the frame's parameters alone.
    static void computeUVs(PresetState& state, float halfTexel, uint32_t frameCount);
    // The per-pixel code over the state's mesh and the warped texture coordinate of every
    // vertex; without per-pixel code, computeUVs.
    static void runPerVertex(PresetState& state, const FrameInputs& in, float halfTexel,
                             uint32_t frameCount, BlockRunner run);
    static void darkenCenter(PresetState& state);

    // The outgoing preset's warp into its own frame texture while a transition shows it
    // (null: none), then the current one's into the engine's.
    void render(const PassContext& pass, const Source* outgoing, const Source& current);
    // The state's mesh with its warp shader into the bound target.
    void draw(const PassContext& pass, const PresetState& state, uint32_t source,
              const uint32_t* blur, const float* blurScale, const float* blurBias);

private:
    friend class WarpPassTestView;

    std::vector<Vertex> vertices_;
};

}  // namespace visualizer
