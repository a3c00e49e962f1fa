#pragma once

// The GLSL text of the renderer's own shaders: the three vertex stages that fragment-only
// texts are paired with, the twelve built-in fragment stages, the upscale pass and the
// resampling pass of blitTexture. Every stage reads its block as the uniform buffer at
// binding 1 and its source texture from unit 0. Any thread.

#include <cstddef>
#include <string>

#include "visualizer/gl/gl_rules.h"

namespace visualizer::gl {

const std::string& vertexStageText(VertexStage stage);

// In getter order: warp, composite, blur 1 H, blur 1 V, blur 2 H, blur 2 V, blur 3 H,
// blur 3 V, solid colour, textured colour, inverted textured colour, colour grade.
inline constexpr int kBuiltinCount = 12;
const std::string& builtinFragmentText(int index);

// The built-in composite stage's switches, as bits of a variant that leaves out what is off:
// video echo, darkened centre, brighten, darken, solarize, invert.
inline constexpr int kCompositeEcho = 1;
inline constexpr int kCompositeDarkenCenter = 2;
inline constexpr int kCompositeBrighten = 4;
inline constexpr int kCompositeDarken = 8;
inline constexpr int kCompositeSolarize = 16;
inline constexpr int kCompositeInvert = 32;
inline constexpr int kCompositeVariants = 64;
// The built-in composite stage for these features, drawing what the general stage draws
// for a block with exactly these switches on.
const std::string& compositeVariantText(int features);
// The features of the engine's uniform block as the built-in composite stage tests them;
// -1 for a block too short to hold them.
int compositeFeatures(const void* block, std::size_t size);

// The grid form of a warp stage, drawn over the whole target by fullTargetVertexText: the
// stage's three inputs become globals that a new main interpolates from the grid's planes
// (gridPlanes, as a 2D texture of RGB32F at unit kGridPlanesUnit: a row of texels per row of
// cells, four a cell) before it runs the stage's own main; its block, at binding
// kGridBlockBinding, places the grid (gridLayout) and holds the vertices' one colour. The
// planes are neither a buffer texture nor a storage buffer: a software rasteriser (llvmpipe)
// compiles a draw for the state of every sampler slot its stage declares, and the slot of a
// buffer texture keeps whatever sampler the draw before bound there (the same draw would
// compile again after another); and its storage-buffer reads come out wrong in the pixel
// quads along the edge where it splits the full-target triangle. Empty when the text does not
// declare the warp inputs as the emitters write them or has no single `void main()`.
struct GridForm {
    std::string text;
    bool alphaOnly = false;  // the stage reads no more of its colour than the alpha
};
inline constexpr int kGridPlanesUnit = 31;
inline constexpr int kGridBlockBinding = 2;
GridForm gridVariantText(const std::string& warpFragment);

// A full-target triangle made from the vertex index, for passes without vertex data.
const std::string& fullTargetVertexText();
// Level 1's horizontal blur stage for a target a quarter of its source's width (the level's
// result's): the picture of the built-in stage at half the width followed by the vertical
// stage's mean of each two of its columns, the same block and source.
const std::string& blurFirstQuarterText();
// Contrast-adaptive sharpening from the render-size source at unit 0; block: source width,
// source height, sharpness, 0.
const std::string& upscaleFragmentText();
// The whole source at unit 0 resampled onto the whole destination.
const std::string& resampleFragmentText();

}  // namespace visualizer::gl
