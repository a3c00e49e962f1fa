#pragma once

// The pure rules of the GL renderer, kept out of the stateful class so that they are tested
// as tables: storage formats per pixel format, blend factors per blend mode, mip counts,
// the overscan quad, the vertex stage a fragment-only text pairs with, and stream alignment.
// Any thread.

#include <GL/glcorearb.h>

#include <array>
#include <cstdint>
#include <string>

#include "visualizer/engine/renderer.h"

namespace visualizer::gl {

struct FormatInfo {
    GLenum internalFormat;
    GLenum uploadFormat;  // the client layout of the data the creation calls take
    GLenum uploadType;
};
// Any value outside the enumeration is 8-bit RGBA.
FormatInfo formatInfo(PixelFormat format);

struct BlendFactors {
    bool enabled;
    GLenum sourceColor, destinationColor, sourceAlpha, destinationAlpha;
};
// Values above 6 draw without blending.
BlendFactors blendFactors(BlendMode mode);

// Levels of a full chain down to 1 x 1.
int32_t fullMipLevels(uint32_t width, uint32_t height);

// The four edges of the overscan quad in target space from pixel offsets (left, top, right,
// bottom) and the render size; a zero size gives zero fractions.
struct QuadEdges {
    float x0, y0, x1, y1;
};
QuadEdges overscanEdges(float left, float top, float right, float bottom, uint32_t width,
                        uint32_t height);
// The offsets from the environment, read at every call; "MILKDROP_D3D_FINAL_*_PX" set and not
// empty overrides a side's half pixel.
QuadEdges overscanEdgesFromEnvironment(uint32_t width, uint32_t height);

// Which vertex stage a fragment-only text is linked with: the warp stage when it reads
// v_origCoord, the composite stage when it reads v_radAng, else the plain stage.
enum class VertexStage { Plain, Warp, Composite };
VertexStage vertexStageFor(const std::string& fragmentText);

// One text that holds both stages selects them with the VERTEX_STAGE and FRAGMENT_STAGE
// macros; each stage is the text with its macro defined right after the #version line (or
// first, without one). `combined` is false, and the texts empty, for a text that tests
// VERTEX_STAGE nowhere in a preprocessor line.
struct CombinedStages {
    bool combined = false;
    std::string vertex;
    std::string fragment;
};
CombinedStages splitCombinedStages(const std::string& text);

// `offset` rounded up to a multiple of `alignment` (0 counts as 1).
constexpr std::size_t alignUp(std::size_t offset, std::size_t alignment) {
    if (alignment <= 1) return offset;
    return (offset + alignment - 1) / alignment * alignment;
}

}  // namespace visualizer::gl
