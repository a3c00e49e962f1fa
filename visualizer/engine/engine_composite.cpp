// The composite and tint passes and the palette tint's state.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

namespace {

float envPixels(const char* name, float fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? static_cast<float>(std::atof(value)) : fallback;
}

}  // namespace

void MilkDropEngine::buildCompositeGrid() {
    GridEdges edges = GridEdges::Expand;
    if (const char* mode = std::getenv("MILKDROP_COMP_GRID_EXPAND_EDGES")) {
        if (std::strcmp(mode, "0") == 0) edges = GridEdges::Off;
        if (std::strcmp(mode, "epsilon") == 0) edges = GridEdges::Epsilon;
    }
    buildCompositeGridFor(renderWidth, renderHeight,
                          milkdropEnvEnabled("MILKDROP_COMP_GRID_POSITION_HALF_TEXEL"), edges,
                          compositeGridVertices, compositeGridIndices);
    compositeGridSize = {renderWidth, renderHeight};
}

void MilkDropEngine::updateCompositeGridColors() {
    if (compositeGridVertices.empty() || compositeGridSize[0] != renderWidth ||
        compositeGridSize[1] != renderHeight) {
        buildCompositeGrid();
    }
    const HueCorners corners = hueCornerColors(inputs.engineTime, randStart);
    for (CompositeVertex& v : compositeGridVertices) {
        const std::array<float, 3> c = gridHueColor(corners, v.x, v.y);
        v.r = c[0];
        v.g = c[1];
        v.b = c[2];
        v.a = 1.0f;
    }
}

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
        const bool watched = watchShaderDraw(state, state.compShaderId);
        r.drawCompositeGrid(
            compositeGridVertices.data(), static_cast<uint32_t>(compositeGridVertices.size()),
            compositeGridIndices.data(), static_cast<uint32_t>(compositeGridIndices.size()));
        if (watched) r.endTimedDraws();
        return;
    }
    const float fshader = state.preset.params.fshader;
    if (fshader > 0.001f) {
        const float a = std::min(1.0f, fshader);
        HueCorners corners = hueCornerColors(inputs.engineTime, randStart);
        for (auto& corner : corners) {
            for (float& c : corner) c = c * a + (1.0f - a);
        }
        const float W = static_cast<float>(renderWidth);
        const float H = static_cast<float>(renderHeight);
        const float invW = renderWidth == 0 ? 0.0f : 1.0f / W;
        const float invH = renderHeight == 0 ? 0.0f : 1.0f / H;
        const float farDefault = r.preferredShaderLanguage() == ShaderLanguage::MSL ? 1.5f : 0.5f;
        const float left = -envPixels("MILKDROP_D3D_FINAL_LEFT_PX", 0.5f) * invW;
        const float top = -envPixels("MILKDROP_D3D_FINAL_TOP_PX", 0.5f) * invH;
        const float right = 1.0f + envPixels("MILKDROP_D3D_FINAL_RIGHT_PX", farDefault) * invW;
        const float bottom = 1.0f + envPixels("MILKDROP_D3D_FINAL_BOTTOM_PX", farDefault) * invH;
        auto corner = [&](float x, float y, float u, float v, int k) {
            const auto& c = corners[static_cast<std::size_t>(k)];
            return Vertex{x, y, u, v, c[0], c[1], c[2], 1.0f};
        };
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

void MilkDropEngine::renderTintPass() {
    Renderer& r = *renderer();
    const uint32_t shader = r.getColorGradeShader();
    if (shader == 0) {
        if (!tintWarnedNoShader) {
            tintWarnedNoShader = true;
            vizLog(2,
                   "tint: renderer has no color-grade shader, Palette Tint cannot run on this "
                   "backend");
        }
        return;
    }
    if (!albumPaletteSet) {
        if (!tintWarnedNoPalette) {
            tintWarnedNoPalette = true;
            vizLog(2,
                   "tint: no album palette yet, Palette Tint idle (the host has not pushed album "
                   "art colours)");
        }
        return;
    }
    if (!tintReportedActive) {
        tintReportedActive = true;
        vizLog(1,
               "tint: active, intensity=%.2f (ramping from %.2f) album Lab mean=(%.1f %.1f %.1f) "
               "chroma=%.1f",
               static_cast<double>(tintIntensity), static_cast<double>(tintIntensityCurrent),
               static_cast<double>(albumLabStats.meanL), static_cast<double>(albumLabStats.meanA),
               static_cast<double>(albumLabStats.meanB),
               static_cast<double>(std::sqrt(albumLabStats.meanA * albumLabStats.meanA +
                                             albumLabStats.meanB * albumLabStats.meanB)));
    }
    updateSceneStats();
    const LabStats& a = albumLabStats;
    const LabStats& s = sceneLabStats;
    const float params[20] = {a.meanL,
                              a.meanA,
                              a.meanB,
                              0,
                              a.sdL,
                              a.sdA,
                              a.sdB,
                              0,
                              s.meanL,
                              s.meanA,
                              s.meanB,
                              0,
                              s.sdL,
                              s.sdA,
                              s.sdB,
                              0,
                              tintIntensityCurrent,
                              tintSplit,
                              0,
                              0};
    r.bindShader(shader);
    r.setUniformTexture(shader, "texMain", targets_.frame(), 0, TextureAddressMode::Default);
    r.setUniformBlock(shader, "params", params, sizeof params);
    r.setBlendMode(BlendMode::None);
    r.drawFullscreenQuad(shader);
}

// Palette tint ----------------------------------------------------------------------------

void MilkDropEngine::storeTintTargets(const float* rgb, int count) {
    const std::size_t floats = static_cast<std::size_t>(3 * count);
    std::copy_n(rgb, floats, tintTargetColors.begin());
    if (!albumPaletteSet) std::copy_n(rgb, floats, tintColors.begin());
    albumPaletteSet = true;
    tintReportedActive = false;
    computeLabStats(rgb, count, albumLabStats);
}

void MilkDropEngine::setAlbumPalette(const float* rgb, int count) {
    if (rgb == nullptr || count <= 0) return;
    storeTintTargets(rgb, std::min(count, 4));
}

void MilkDropEngine::setTintColor(float r, float g, float b) {
    const float ramp[12] = {0.2f * r, 0.2f * g, 0.2f * b, 0.5f * r, 0.5f * g, 0.5f * b,
                            0.8f * r, 0.8f * g, 0.8f * b, r,        g,        b};
    storeTintTargets(ramp, 4);
}

void MilkDropEngine::setTintColors(float r0, float g0, float b0, float r1, float g1, float b1,
                                   float r2, float g2, float b2) {
    const float colours[12] = {r0, g0, b0, r1, g1, b1, r2, g2, b2, r2, g2, b2};
    storeTintTargets(colours, 4);
}

void MilkDropEngine::setPresetPalette(const float* rgb, int count) {
    if (rgb != nullptr && count > 0) {
        const std::size_t floats = static_cast<std::size_t>(3 * std::min(count, 4));
        std::copy_n(rgb, floats, presetPaletteTarget.begin());
        if (!presetPaletteSet) std::copy_n(rgb, floats, presetPalette.begin());
    }
    presetPaletteSet = true;
}

void MilkDropEngine::setTintIntensity(float value) {
    tintIntensity = value >= 0.0f ? std::min(value, 1.0f) : 0.0f;
}

void MilkDropEngine::setTintSplitScreen(float value) { tintSplit = value > 0.0f ? value : 0.0f; }

void MilkDropEngine::updateSceneStats() {
    if (!presetPaletteSet) return;
    LabStats fresh;
    computeLabStats(presetPalette.data(), 4, fresh);
    float* values[6] = {&sceneLabStats.meanL, &sceneLabStats.meanA, &sceneLabStats.meanB,
                        &sceneLabStats.sdL,   &sceneLabStats.sdA,   &sceneLabStats.sdB};
    const float targets[6] = {fresh.meanL, fresh.meanA, fresh.meanB,
                              fresh.sdL,   fresh.sdA,   fresh.sdB};
    for (int i = 0; i < 6; ++i) *values[i] += (targets[i] - *values[i]) * 0.008f;
}

void MilkDropEngine::easeTint(double dt) {
    if (!(dt > 0.0 && dt < 1.0)) return;
    const float k = 1.0f - std::exp(static_cast<float>(dt / -static_cast<double>(0.7f)));
    tintIntensityCurrent += (tintIntensity - tintIntensityCurrent) * k;
    if (!(tintIntensityCurrent > 0.001f)) return;
    for (std::size_t i = 0; i < 12; ++i) {
        tintColors[i] += (tintTargetColors[i] - tintColors[i]) * k;
        presetPalette[i] += (presetPaletteTarget[i] - presetPalette[i]) * k;
    }
}

}  // namespace visualizer
