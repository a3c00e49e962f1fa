/*
 * A call to render first sets up what the draws share: the target, the uniform block, the picture
 * to read and the preset's textures. It then takes one of four ways out: the plain bypass quad,
 * the preset's own shader over the grid, the hue quad, or the overscan quad. Grid positions last
 * between calls, while the grid's colours follow the time and are worked out again before each
 * grid draw. The fade is separate and needs nothing from the object.
 */
#include "visualizer/engine/composite_pass.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "visualizer/engine/composite_rules.h"
#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/frame_uniforms.h"
#include "visualizer/engine/milkdrop_uniforms.h"

namespace visualizer {

namespace {

// An unset or empty variable gives the fallback. Text that is not a number gives 0 instead,
// because atof returns 0 for it.
float envPixels(const char* name, float fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? static_cast<float>(std::atof(value)) : fallback;
}

}  // namespace

void CompositePass::buildGrid(const PassContext& pass) {
    GridEdges edges = GridEdges::Expand;
    if (const char* mode = std::getenv("MILKDROP_COMP_GRID_EXPAND_EDGES")) {
        // Any value other than "0" or "epsilon" leaves the edges at Expand.
        if (std::strcmp(mode, "0") == 0) edges = GridEdges::Off;
        if (std::strcmp(mode, "epsilon") == 0) edges = GridEdges::Epsilon;
    }
    buildCompositeGridFor(pass.width, pass.height,
                          milkdropEnvEnabled("MILKDROP_COMP_GRID_POSITION_HALF_TEXEL"), edges,
                          gridVertices_, gridIndices_);
    // updateGridColors compares against this size, so the environment settings above are read
    // again only when the size changes, not in each frame.
    gridSize_ = {pass.width, pass.height};
}

void CompositePass::updateGridColors(const PassContext& pass) {
    if (gridVertices_.empty() || gridSize_[0] != pass.width || gridSize_[1] != pass.height) {
        buildGrid(pass);
    }
    const HueCorners corners = hueCornerColors(pass.time, pass.randStart);
    for (CompositeVertex& v : gridVertices_) {
        // The blend uses the vertex position, which may carry the half-texel shift and the moved
        // edges, not the texture coordinates.
        const std::array<float, 3> c = gridHueColor(corners, v.x, v.y);
        v.r = c[0];
        v.g = c[1];
        v.b = c[2];
        v.a = 1.0f;
    }
}

void CompositePass::render(const PassContext& pass, uint32_t target, uint32_t overrideTexture,
                           const PresetState& state, uint32_t frame, uint32_t feedback,
                           const uint32_t* blur, const float* blurScale, const float* blurBias) {
    Renderer& r = pass.renderer;
    r.setRenderTarget(target);
    // The composite replaces the target, whatever blending the elements before it left set
    // (its pictures are opaque over the pass's opaque black either way); drawn unblended its
    // state is the same in every frame, and a software rasteriser skips the target's clear.
    r.setBlendMode(BlendMode::None);
    alignas(16) unsigned char block[sizeof(MilkDropUniforms)] = {};
    pass.uniforms.fill(block, state, blurScale, blurBias);
    const uint32_t builtIn = r.getCompositeShader();
    r.setUniformBlock(0, "u", block, sizeof block);
    uint32_t main = frame;
    // A preset with its own composite shader reads the feedback picture unless the variable asks
    // for the current frame; the built-in shader reads the current frame. The override is tested
    // afterwards, so it wins in both cases.
    if (state.compShaderId != 0) {
        main = milkdropEnvEnabled("MILKDROP_COMP_SAMPLE_CURRENT_FRAME") ? frame : feedback;
    }
    if (overrideTexture != 0) main = overrideTexture;
    bindPresetTextures(pass, main, blur);
    r.setUniformTexture(0, "texPrevFrame", main, 20, TextureAddressMode::Default);
    // The variable only has to exist: an empty value or "0" bypasses the composite too.
    if (std::getenv("MILKDROP_BYPASS_COMPOSITE") != nullptr) {
        r.setBlendMode(BlendMode::None);
        r.drawFullscreenQuad(r.getTexturedColorShader());
        return;
    }
    if (state.compShaderId != 0) {
        updateGridColors(pass);
        r.bindShader(state.compShaderId);
        bindExternalTextures(pass, state.compTextures);
        const bool watched = pass.watch(state, state.compShaderId);
        r.drawCompositeGrid(gridVertices_.data(), static_cast<uint32_t>(gridVertices_.size()),
                            gridIndices_.data(), static_cast<uint32_t>(gridIndices_.size()));
        // Ends the timing only when watch said it had begun, so the two calls stay paired.
        if (watched) r.endTimedDraws();
        return;
    }
    if (state.preset.params.fshader > 0.001f) {
        drawHueQuad(pass, state, builtIn);
        return;
    }
    r.drawMilkDropOverscanQuad(builtIn);
}

void CompositePass::drawHueQuad(const PassContext& pass, const PresetState& state,
                                uint32_t shader) {
    Renderer& r = pass.renderer;
    const float a = std::min(1.0f, state.preset.params.fshader);
    HueCorners corners = hueCornerColors(pass.time, pass.randStart);
    for (auto& corner : corners) {
        // Fades each channel towards white as the shader amount falls: with a = 0.25, a channel of
        // 0.6 becomes 0.15 + 0.75 = 0.9. At a = 1 the hue stays as it is.
        for (float& c : corner) c = c * a + (1.0f - a);
    }
    const float W = static_cast<float>(pass.width);
    const float H = static_cast<float>(pass.height);
    const float invW = pass.width == 0 ? 0.0f : 1.0f / W;
    const float invH = pass.height == 0 ? 0.0f : 1.0f / H;
    const float farDefault = r.preferredShaderLanguage() == ShaderLanguage::MSL ? 1.5f : 0.5f;
    // The quad reaches past the target by a few tenths of a pixel or more while its texture
    // coordinates stay 0 to 1. At width 1000 the default left edge is -0.0005, and the right edge
    // is 1.0005, or 1.0015 with MSL. A zero size gives no shift.
    const float left = -envPixels("MILKDROP_D3D_FINAL_LEFT_PX", 0.5f) * invW;
    const float top = -envPixels("MILKDROP_D3D_FINAL_TOP_PX", 0.5f) * invH;
    const float right = 1.0f + envPixels("MILKDROP_D3D_FINAL_RIGHT_PX", farDefault) * invW;
    const float bottom = 1.0f + envPixels("MILKDROP_D3D_FINAL_BOTTOM_PX", farDefault) * invH;
    auto corner = [&](float x, float y, float u, float v, int k) {
        const auto& c = corners[static_cast<std::size_t>(k)];
        return Vertex{x, y, u, v, c[0], c[1], c[2], 1.0f};
    };
    // Two triangles without indices, so the top right and bottom left corners appear twice. The
    // last argument picks the hue corner: 0 top left, 1 top right, 2 bottom left, 3 bottom right.
    const Vertex quad[6] = {corner(left, top, 0, 0, 0),     corner(right, top, 1, 0, 1),
                            corner(left, bottom, 0, 1, 2),  corner(right, top, 1, 0, 1),
                            corner(right, bottom, 1, 1, 3), corner(left, bottom, 0, 1, 2)};
    r.bindShader(shader);
    r.drawMesh(quad, 6, nullptr, 0);
}

// White vertices carry the alpha, so the texture keeps its own colours and only its weight
// changes.
void CompositePass::drawFade(Renderer& r, uint32_t texture, float alpha) {
    const Vertex blend[6] = {{0, 0, 0, 0, 1, 1, 1, alpha}, {1, 0, 1, 0, 1, 1, 1, alpha},
                             {0, 1, 0, 1, 1, 1, 1, alpha}, {1, 0, 1, 0, 1, 1, 1, alpha},
                             {1, 1, 1, 1, 1, 1, 1, alpha}, {0, 1, 0, 1, 1, 1, 1, alpha}};
    static constexpr uint16_t kIndices[6] = {0, 1, 2, 3, 4, 5};
    const uint32_t shader = r.getTexturedColorShader();
    r.bindShader(shader);
    r.setUniformTexture(shader, "texMain", texture, 0, TextureAddressMode::Default);
    r.setBlendMode(BlendMode::Alpha);
    r.drawMesh(blend, 6, kIndices, 6);
    r.setBlendMode(BlendMode::None);
}

}  // namespace visualizer
