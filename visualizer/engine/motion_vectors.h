#pragma once

// The motion vectors: a grid of short lines from where each point was to where the last
// frame's warp moved it, in the preset's motion-vector colour. Keeps its line vertices
// across frames so that steady frames do not allocate.
//
// Threads: render thread only (it draws through the renderer).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "visualizer/engine/renderer.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

class MotionVectors {
public:
    // What one frame's vectors are drawn from.
    struct Frame {
        const PresetState* state = nullptr;
        // The mesh as the last frame left it; the state's own when it has another size.
        const std::vector<MeshVertex>* previousMesh = nullptr;
        uint32_t width = 0;
        uint32_t height = 0;
        // For the trace line only.
        uint32_t frameCount = 0;
        double time = 0.0;
        float fps = 0.0f;
    };

    // Draws the vectors into the bound target; leaves the blend mode None when the preset
    // shows any.
    void render(Renderer& r, const Frame& frame);

private:
    friend class MotionVectorsTestView;

    // The grid the preset asks for this frame.
    struct Grid {
        int32_t columns = 0, rows = 0;
        float fx = 0.0f, fy = 0.0f;
        float dx = 0.0f, dy = 0.0f, length = 0.0f;
        float colour[4] = {0, 0, 0, 0};
    };
    // False when the preset shows no vectors this frame.
    static bool gridOf(const PresetState& state, Grid& grid);
    // The line vertices, two a vector; returns how many were written.
    std::size_t build(const Grid& grid, const Frame& frame);
    void trace(const Grid& grid, const Frame& frame, std::size_t emitted) const;
    void draw(Renderer& r, const Frame& frame, std::size_t emitted);

    std::vector<Vertex> vertices_;
};

}  // namespace visualizer
