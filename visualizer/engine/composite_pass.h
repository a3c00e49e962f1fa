#pragma once

// The composite pass: a state's picture drawn to the output (or a transition's target) with
// its composite shader over a grid of hue colours, with the built-in shader's hue quad, or
// through the overscan quad; and the fade of the outgoing preset's composite over it while a
// transition shows. Keeps the grid across frames, rebuilt when the render size changes.
//
// Threads: render thread only (it draws through the renderer).

#include <array>
#include <cstdint>
#include <vector>

#include "visualizer/engine/pass_context.h"

namespace visualizer {

class CompositePass {
public:
    // The state's composite into `target` (0: the output). `overrideTexture` (0: none)
    // replaces the picture it reads.
    void render(const PassContext& pass, uint32_t target, uint32_t overrideTexture,
                const PresetState& state, uint32_t frame, uint32_t feedback, const uint32_t* blur,
                const float* blurScale, const float* blurBias);
    // The texture over the bound target at `alpha`; leaves the blend mode None.
    static void drawFade(Renderer& r, uint32_t texture, float alpha);

private:
    friend class CompositePassTestView;

    void buildGrid(const PassContext& pass);
    void updateGridColors(const PassContext& pass);
    void drawHueQuad(const PassContext& pass, const PresetState& state, uint32_t shader);

    std::vector<CompositeVertex> gridVertices_;
    std::vector<uint16_t> gridIndices_;
    std::array<uint32_t, 2> gridSize_{};
};

}  // namespace visualizer
