#pragma once

// The software additive wave layer: a polyline rasterised on the processor into a
// saturating colour buffer, uploaded and added to the target with one quad. Keeps its
// buffers and texture across frames.
//
// Threads: render thread only (it draws through the renderer).

#include <cstdint>
#include <vector>

#include "visualizer/engine/renderer.h"

namespace visualizer {

class SoftwareWaveLayer {
public:
    // Draws the polyline (target space) over a target of the size, leaving the blend mode
    // Additive when it drew; false when there is nothing to draw it from or no texture.
    bool draw(Renderer& r, uint32_t width, uint32_t height, const Vertex* points, int count);
    // Destroys the layer's texture.
    void destroy(Renderer& r);

private:
    friend class SoftwareWaveLayerTestView;

    std::vector<float> accum_;
    std::vector<uint8_t> pixels_;
    uint32_t texture_ = 0;
};

}  // namespace visualizer
