#pragma once

// The GLSL text of the renderer's own shaders: the three vertex stages that fragment-only
// texts are paired with, the twelve built-in fragment stages, the upscale pass and the
// resampling pass of blitTexture. Every stage reads the uniform block from the storage
// buffer at binding 1 and its source texture from unit 0. Any thread.

#include <string>

#include "visualizer/gl/gl_rules.h"

namespace visualizer::gl {

const std::string& vertexStageText(VertexStage stage);

// In getter order: warp, composite, blur 1 H, blur 1 V, blur 2 H, blur 2 V, blur 3 H,
// blur 3 V, solid colour, textured colour, inverted textured colour, colour grade.
inline constexpr int kBuiltinCount = 12;
const std::string& builtinFragmentText(int index);

// A full-target triangle made from the vertex index, for passes without vertex data.
const std::string& fullTargetVertexText();
// Contrast-adaptive sharpening from the render-size source at unit 0; block: source width,
// source height, sharpness, 0.
const std::string& upscaleFragmentText();
// The whole source at unit 0 resampled onto the whole destination.
const std::string& resampleFragmentText();

}  // namespace visualizer::gl
