#pragma once

// Turns a polyline of target-space points into a band of a given half width in pixels,
// optionally with alpha-faded edges, drawn with one drawMesh on the bound shader and blend
// mode. Render thread only (its scratch buffers are the calling thread's).

#include "visualizer/engine/renderer.h"

namespace visualizer {

// The most points one band takes: four vertices per point must stay addressable by 16-bit
// indices. Longer polylines are cut.
inline constexpr int kMaxThickWavePoints = 16384;

void drawThickWave(Renderer* renderer, const Vertex* points, int count, float halfWidth,
                   float pixelsX, float pixelsY, float feather);
inline void drawThickWave(Renderer& renderer, const Vertex* points, int count, float halfWidth,
                          uint32_t pixelsX, uint32_t pixelsY, float feather) {
    drawThickWave(&renderer, points, count, halfWidth, static_cast<float>(pixelsX),
                  static_cast<float>(pixelsY), feather);
}

}  // namespace visualizer
