#pragma once

// The blur chain: the three blur levels of the preset on screen, each made from the level
// above it (level 1 from the frame's source), and the ranges its uniforms decode them with.
// A level no shader of the preset reads is skipped and made later, from the same picture,
// when a warp comes to read it.
//
// Threads: render thread only (it draws through the renderer).

#include <array>
#include <cstdint>

#include "visualizer/engine/pass_context.h"
#include "visualizer/engine/warp_rules.h"

namespace visualizer {

class BlurChain {
public:
    // The levels the state's shaders read, from `source` (0: the feedback texture), with the
    // ranges of its parameters. Ends with the frame output as the target.
    void render(const PassContext& pass, const PresetState& state, uint32_t source);
    // Before this frame's warp: makes the levels the state's warp reads that the last render
    // skipped, from the picture that render read (this frame's frame texture until the warp).
    void catchUp(const PassContext& pass, const PresetState& state);
    // Levels first + 1 .. last again, from `source` (level 1) or the level above, with the
    // ranges and edge darkening of the last render.
    void redraw(const PassContext& pass, uint32_t source, int first, int last);
    // New, cleared level textures: what the next warp reads, whatever the last render drew.
    void levelsCleared() noexcept { levelsMade_ = 3; }

    // Blur levels 1 to 3 that draws with the shader read (0: none); a level is made from the
    // one above it, so reading level 3 needs all three.
    static int levelsRead(Renderer& r, uint32_t shader);

    // How the uniforms decode the levels of the last render.
    const std::array<float, 3>& rescaleScale() const noexcept { return rescaleScale_; }
    const std::array<float, 3>& rescaleBias() const noexcept { return rescaleBias_; }

private:
    friend class BlurChainTestView;

    void drawLevels(const PassContext& pass, uint32_t source, const BlurRanges& ranges, float edge,
                    int first, int last) const;

    std::array<float, 3> rescaleScale_{1.0f, 1.0f, 1.0f};
    std::array<float, 3> rescaleBias_{};
    // How many levels hold what the last render would have made had it drawn every level;
    // the ranges and edge darkening it used make a skipped level later.
    int levelsMade_ = 3;
    BlurRanges lastRanges_{};
    float lastEdge_ = 0.0f;
};

}  // namespace visualizer
