#pragma once

// The pure rules of the GL renderer, kept out of the stateful class so that they are tested
// as tables: storage formats per pixel format, blend factors per blend mode, mip counts,
// the overscan quad, the vertex stage a fragment-only text pairs with, the grids' and quads'
// shortcuts, the engine block's uniform form, and stream alignment. Any thread.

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

// A translated fragment stage's part for its vertex stage (the values every pixel of a draw
// shares, worked out there): `fragment` is the text without it, `vertexPart` that part
// (empty when the text has none).
struct PerDrawStage {
    std::string fragment;
    std::string vertexPart;
};
PerDrawStage splitPerDrawStage(const std::string& fragmentText);
// The vertex stage with the part's declarations before its main function and the part's
// function called first in it; the stage as it is for an empty part.
std::string withPerDrawStage(const std::string& vertexText, const std::string& vertexPart);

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

// The warp grid as the renderer interpolates it per pixel: vertex (row, column) of a
// columns x rows grid sits at (x0 + column * dx, y0 + row * dy) in target space, `indices`
// list every cell's two triangles in the order drawGrid names, and every vertex has the same
// colour, or with `alphaOnly` the same alpha (for a stage that reads no more of its colour).
// `valid` is false for anything else, which is drawn as triangles.
struct GridLayout {
    bool valid = false;
    float x0 = 0.0f, y0 = 0.0f, dx = 0.0f, dy = 0.0f;
};
GridLayout gridLayout(const Vertex* vertices, uint32_t columns, uint32_t rows,
                      const uint16_t* indices, uint32_t indexCount, bool alphaOnly);

// Whether the grid covers the centre of every pixel of a width x height target, as its
// per-pixel form draws every pixel while its triangles leave the uncovered ones be.
bool gridCoversTarget(const GridLayout& layout, uint32_t columns, uint32_t rows, uint32_t width,
                      uint32_t height);

// The texture coordinates of a laid-out grid as one affine function of the target-space
// position, u = u[0] + u[1] x + u[2] y and likewise v, when every vertex's lies within
// `tolerance` of it (as a warp of zoom, rotation, stretch and shift alone makes them): every
// triangle of the grid then interpolates that one function, and a single triangle over the
// whole target draws their picture. `valid` is false for anything else.
struct AffineTexCoords {
    bool valid = false;
    float u[3] = {0.0f, 0.0f, 0.0f};
    float v[3] = {0.0f, 0.0f, 0.0f};
};
AffineTexCoords affineTexCoords(const Vertex* vertices, uint32_t columns, uint32_t rows,
                                const GridLayout& layout, float tolerance);

// Whether a draw of `count` vertices (indexed when `indices` is given) is two triangles that
// tile an axis-aligned rectangle holding the centre of every pixel of a width x height
// target: the full-target and overscan quads, which leave nothing of a clear to see.
bool quadCoversTarget(const Vertex* vertices, uint32_t count, const uint16_t* indices,
                      uint32_t indexCount, uint32_t width, uint32_t height);

// The composite grid as one quad over its bounding box, with the same texture coordinates:
// true when every vertex's texture coordinate is its position plus one offset, so that any
// triangles over the same area interpolate it alike. `quad` then holds the four corners
// (top-left, top-right, bottom-left, bottom-right), the rest of each the first vertex's.
bool compositeGridAsQuad(const CompositeVertex* vertices, uint32_t count,
                         std::array<CompositeVertex, 4>& quad);

// Three floats per triangle and texture coordinate: u, then v, of the cell's first
// triangle, then of its second, cell by cell. Each is k0 + k1 * f.x + k2 * f.y over the
// pixel's place f in its cell (0..1 from the cell's first vertex toward the next column and
// row), the value a rasteriser interpolates from the triangle's corners. `out` holds
// (columns - 1) * (rows - 1) * 12 floats.
inline constexpr std::size_t kGridPlaneFloats = 12;
void gridPlanes(const Vertex* vertices, uint32_t columns, uint32_t rows, float* out);

// A translated stage's engine block read as a uniform buffer of the same bytes: the
// storage-buffer declaration `blockName ... } instance;` becomes a std140 block of vec4 words
// and every `instance.field` or `instance.field[n]` the word at its offset (ints through
// floatBitsToInt). Empty when the text has no such block or reads it any other way (an
// array at an index that is not a number, a field the block does not hold).
std::string storageBlockAsUniformWords(const std::string& text, const std::string& blockName,
                                       const std::string& instance);

// Whether a GL_RENDERER name is a rasteriser that draws on the processor (Mesa's llvmpipe,
// softpipe or swrast): its frames cost processor time rather than GPU time.
bool softwareRasteriser(const std::string& rendererName);

// `offset` rounded up to a multiple of `alignment` (0 counts as 1).
constexpr std::size_t alignUp(std::size_t offset, std::size_t alignment) {
    if (alignment <= 1) return offset;
    return (offset + alignment - 1) / alignment * alignment;
}

}  // namespace visualizer::gl
