#pragma once

// The composite grid, the hue-shader corner colours and the Lab statistics of the palette
// tint: pure rules of the composite and tint passes, checked by tables.

#include <array>
#include <cstdint>
#include <vector>

#include "visualizer/engine/renderer.h"

namespace visualizer {

inline constexpr int kCompositeColumns = 32;
inline constexpr int kCompositeRows = 24;
inline constexpr std::size_t kCompositeIndices = 3960;

enum class GridEdges { Off, Expand, Epsilon };

// 32 x 24 vertices with polar coordinates (a doubled middle row and column, seam angles
// fixed) and 3,960 indices, for a render size.
void buildCompositeGridFor(uint32_t width, uint32_t height, bool halfTexelOffset, GridEdges edges,
                           std::vector<CompositeVertex>& vertices, std::vector<uint16_t>& indices);

using HueCorners = std::array<std::array<float, 3>, 4>;
// Corner colours at a time, normalised so each corner's brightest channel is 1.
HueCorners hueCornerColors(double time, const std::array<float, 4>& randStart);

// The grid's blend of the corners at a position, placed as on the single composite quad:
// corner 0 top left, 1 top right, 2 bottom left, 3 bottom right.
std::array<float, 3> gridHueColor(const HueCorners& corners, float x, float y);

struct LabStats {
    float meanL = 50.0f, meanA = 0.0f, meanB = 0.0f;
    float sdL = 20.0f, sdA = 10.0f, sdB = 10.0f;
};
// sRGB (D65) colours, three floats each; `out` untouched when count <= 0.
void computeLabStats(const float* rgb, int count, LabStats& out);

}  // namespace visualizer
