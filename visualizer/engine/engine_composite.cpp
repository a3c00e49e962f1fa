// The composite pass and its grid.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

namespace {

// The fallback applies when the variable is unset or empty. Text that is not a number goes through
// atof and gives 0, so "abc" means 0 pixels and not the fallback.
float envPixels(const char* name, float fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? static_cast<float>(std::atof(value)) : fallback;
}

}  // namespace

// Builds the grid's positions and indices for the present render size and records that size, which
// updateCompositeGridColors compares to decide on a rebuild. The environment is read here, so a
// changed switch shows after the next rebuild.
void MilkDropEngine::buildCompositeGrid() {
    GridEdges edges = GridEdges::Expand;
    if (const char* mode = std::getenv("MILKDROP_COMP_GRID_EXPAND_EDGES")) {
        // Text other than "0" and "epsilon", "1" included, leaves the edges at Expand.
        if (std::strcmp(mode, "0") == 0) edges = GridEdges::Off;
        if (std::strcmp(mode, "epsilon") == 0) edges = GridEdges::Epsilon;
    }
    buildCompositeGridFor(renderWidth, renderHeight,
                          milkdropEnvEnabled("MILKDROP_COMP_GRID_POSITION_HALF_TEXEL"), edges,
                          compositeGridVertices, compositeGridIndices);
    compositeGridSize = {renderWidth, renderHeight};
}

// Positions are kept between calls and rebuilt after a size change, while the colours are
// rewritten on each call because the hue corners move with the engine time.
void MilkDropEngine::updateCompositeGridColors() {
    if (compositeGridVertices.empty() || compositeGridSize[0] != renderWidth ||
        compositeGridSize[1] != renderHeight) {
        buildCompositeGrid();
    }
    const HueCorners corners = hueCornerColors(inputs.engineTime, randoms_.start());
    for (CompositeVertex& v : compositeGridVertices) {
        const std::array<float, 3> c = gridHueColor(corners, v.x, v.y);
        v.r = c[0];
        v.g = c[1];
        v.b = c[2];
        v.a = 1.0f;
    }
}

// Draws by the first case that fits: the bypass quad, the preset's own composite shader over the
// coloured grid, a quad tinted by fshader, or the plain overscan quad.
void MilkDropEngine::renderCompositePass(uint32_t target, uint32_t overrideTexture,
                                         const PresetState& state, uint32_t frame,
                                         uint32_t feedback, const uint32_t* blur,
                                         const float* blurScale, const float* blurBias) {
    Renderer& r = *renderer();
    r.setRenderTarget(target);
    // The composite replaces the target, whatever blending the elements before it left set
    // (its pictures are opaque over the pass's opaque black either way); drawn unblended its
    // state is the same in every frame, and a software rasteriser skips the target's clear.
    r.setBlendMode(BlendMode::None);
    alignas(16) unsigned char block[sizeof(MilkDropUniforms)] = {};
    fillUniforms(block, state, blurScale, blurBias);
    const uint32_t builtIn = r.getCompositeShader();
    r.setUniformBlock(0, "u", block, sizeof block);
    // The built-in shader samples this frame's picture, a preset's shader samples the feedback
    // unless the switch asks for the frame, and a nonzero override replaces either choice.
    uint32_t main = frame;
    if (state.compShaderId != 0) {
        main = milkdropEnvEnabled("MILKDROP_COMP_SAMPLE_CURRENT_FRAME") ? frame : feedback;
    }
    if (overrideTexture != 0) main = overrideTexture;
    bindPresetTextures(main, blur);
    r.setUniformTexture(0, "texPrevFrame", main, 20, TextureAddressMode::Default);
    if (std::getenv("MILKDROP_BYPASS_COMPOSITE") != nullptr) {
        r.setBlendMode(BlendMode::None);
        r.drawFullscreenQuad(r.getTexturedColorShader());
        return;
    }
    if (state.compShaderId != 0) {
        updateCompositeGridColors();
        r.bindShader(state.compShaderId);
        bindExternalTextures(state.compTextures);
        // The timed draw has to be closed before the return below, and just when watchShaderDraw
        // reported that it is watching.
        const bool watched = watchShaderDraw(state, state.compShaderId);
        r.drawCompositeGrid(
            compositeGridVertices.data(), static_cast<uint32_t>(compositeGridVertices.size()),
            compositeGridIndices.data(), static_cast<uint32_t>(compositeGridIndices.size()));
        if (watched) r.endTimedDraws();
        return;
    }
    const float fshader = state.preset.params.fshader;
    // The hue is mixed towards white by fshader, capped at 1. With fshader 0.25 a component of 0.4
    // becomes 0.4 * 0.25 + 0.75 = 0.85; at 1 the hue is used unchanged.
    if (fshader > 0.001f) {
        const float a = std::min(1.0f, fshader);
        HueCorners corners = hueCornerColors(inputs.engineTime, randoms_.start());
        for (auto& corner : corners) {
            for (float& c : corner) c = c * a + (1.0f - a);
        }
        const float W = static_cast<float>(renderWidth);
        const float H = static_cast<float>(renderHeight);
        const float invW = renderWidth == 0 ? 0.0f : 1.0f / W;
        const float invH = renderHeight == 0 ? 0.0f : 1.0f / H;
        const float farDefault = r.preferredShaderLanguage() == ShaderLanguage::MSL ? 1.5f : 0.5f;
        // The edges are pushed outwards by pixels turned into fractions of the output. At width
        // 1000 the default left edge is -0.0005 and the right one 1.0005, or 1.0015 for MSL.
        // Texture coordinates stay 0 to 1 at the moved corners, so the picture stretches with the
        // quad.
        const float left = -envPixels("MILKDROP_D3D_FINAL_LEFT_PX", 0.5f) * invW;
        const float top = -envPixels("MILKDROP_D3D_FINAL_TOP_PX", 0.5f) * invH;
        const float right = 1.0f + envPixels("MILKDROP_D3D_FINAL_RIGHT_PX", farDefault) * invW;
        const float bottom = 1.0f + envPixels("MILKDROP_D3D_FINAL_BOTTOM_PX", farDefault) * invH;
        auto corner = [&](float x, float y, float u, float v, int k) {
            const auto& c = corners[static_cast<std::size_t>(k)];
            return Vertex{x, y, u, v, c[0], c[1], c[2], 1.0f};
        };
        // Colour corners are numbered top left 0, top right 1, bottom left 2, bottom right 3. The
        // two triangles share the diagonal between corners 1 and 2, so those appear twice.
        const Vertex quad[6] = {corner(left, top, 0, 0, 0),     corner(right, top, 1, 0, 1),
                                corner(left, bottom, 0, 1, 2),  corner(right, top, 1, 0, 1),
                                corner(right, bottom, 1, 1, 3), corner(left, bottom, 0, 1, 2)};
        r.bindShader(builtIn);
        r.drawMesh(quad, 6, nullptr, 0);
        return;
    }
    r.drawMilkDropOverscanQuad(builtIn);
}

void MilkDropEngine::renderCompositePass(uint32_t target, uint32_t overrideTexture) {
    renderCompositePass(target, overrideTexture, current, targets_.frame(), targets_.feedback(),
                        targets_.blur().data(), nullptr, nullptr);
}

void MilkDropEngine::renderTintPass() { tint_.draw(*renderer(), targets_.frame()); }

}  // namespace visualizer
