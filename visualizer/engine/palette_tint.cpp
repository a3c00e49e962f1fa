/*
 * Grades a frame with a full-screen pass driven by the Lab means and deviations of two palettes,
 * the album's and the preset's. The setters store targets, ease() moves the current intensity and
 * colours toward them by elapsed time, and draw() refreshes the scene statistics and uploads them
 * with the album's. The flags let each warning be logged once and the active line once per album
 * palette.
 */
#include "visualizer/engine/palette_tint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace visualizer {

void PaletteTint::draw(Renderer& r, uint32_t frame) {
    const uint32_t shader = r.getColorGradeShader();
    if (shader == 0) {
        if (!warnedNoShader_) {
            warnedNoShader_ = true;
            partLogf(config_.log, 2,
                     "tint: renderer has no color-grade shader, Palette Tint cannot run on this "
                     "backend");
        }
        return;
    }
    if (!albumPaletteSet_) {
        if (!warnedNoPalette_) {
            warnedNoPalette_ = true;
            partLogf(config_.log, 2,
                     "tint: no album palette yet, Palette Tint idle (the host has not pushed album "
                     "art colours)");
        }
        return;
    }
    if (!reportedActive_) {
        reportedActive_ = true;
        partLogf(config_.log, 1,
                 "tint: active, intensity=%.2f (ramping from %.2f) album Lab mean=(%.1f %.1f %.1f) "
                 "chroma=%.1f",
                 static_cast<double>(intensity_), static_cast<double>(intensityCurrent_),
                 static_cast<double>(albumStats_.meanL), static_cast<double>(albumStats_.meanA),
                 static_cast<double>(albumStats_.meanB),
                 static_cast<double>(std::sqrt(albumStats_.meanA * albumStats_.meanA +
                                               albumStats_.meanB * albumStats_.meanB)));
    }
    // Runs here and not in ease(), so the scene statistics move only on frames that draw the pass.
    updateSceneStats();
    const LabStats& a = albumStats_;
    const LabStats& s = sceneStats_;
    // Groups of four floats: album mean, album deviation, scene mean, scene deviation, then
    // intensity and split. Unused places are zero, and the order must match the shader's block.
    const float params[20] = {a.meanL, a.meanA, a.meanB,           0,       a.sdL, a.sdA, a.sdB,
                              0,       s.meanL, s.meanA,           s.meanB, 0,     s.sdL, s.sdA,
                              s.sdB,   0,       intensityCurrent_, split_,  0,     0};
    r.bindShader(shader);
    r.setUniformTexture(shader, "texMain", frame, 0, TextureAddressMode::Default);
    r.setUniformBlock(shader, "params", params, sizeof params);
    r.setBlendMode(BlendMode::None);
    r.drawFullscreenQuad(shader);
}

// rgb must hold 3 * count floats, with count at most 4 to fit the arrays.
void PaletteTint::storeTargets(const float* rgb, int count) {
    const std::size_t floats = static_cast<std::size_t>(3 * count);
    std::copy_n(rgb, floats, targetColors_.begin());
    // Copied before the flag is set, so only the first palette skips the easing.
    if (!albumPaletteSet_) std::copy_n(rgb, floats, colors_.begin());
    albumPaletteSet_ = true;
    reportedActive_ = false;
    // The statistics come straight from the given colours, not from the eased ones.
    computeLabStats(rgb, count, albumStats_);
}

void PaletteTint::setAlbumPalette(const float* rgb, int count) {
    if (rgb == nullptr || count <= 0) return;
    storeTargets(rgb, std::min(count, 4));
}

void PaletteTint::setColor(float r, float g, float b) {
    // Four shades at 20, 50, 80 and 100 percent, so a single colour still yields a spread of
    // values for the deviations.
    const float ramp[12] = {0.2f * r, 0.2f * g, 0.2f * b, 0.5f * r, 0.5f * g, 0.5f * b,
                            0.8f * r, 0.8f * g, 0.8f * b, r,        g,        b};
    storeTargets(ramp, 4);
}

void PaletteTint::setColors(float r0, float g0, float b0, float r1, float g1, float b1, float r2,
                            float g2, float b2) {
    const float colours[12] = {r0, g0, b0, r1, g1, b1, r2, g2, b2, r2, g2, b2};
    storeTargets(colours, 4);
}

void PaletteTint::setPresetPalette(const float* rgb, int count) {
    if (rgb != nullptr && count > 0) {
        const std::size_t floats = static_cast<std::size_t>(3 * std::min(count, 4));
        std::copy_n(rgb, floats, presetPaletteTarget_.begin());
        if (!presetPaletteSet_) std::copy_n(rgb, floats, presetPalette_.begin());
    }
    presetPaletteSet_ = true;
}

void PaletteTint::setIntensity(float value) {
    // Written so that NaN fails the comparison and gives 0, as negative values do.
    intensity_ = value >= 0.0f ? std::min(value, 1.0f) : 0.0f;
}

void PaletteTint::setSplitScreen(float value) { split_ = value > 0.0f ? value : 0.0f; }

void PaletteTint::updateSceneStats() {
    if (!presetPaletteSet_) return;
    LabStats fresh;
    computeLabStats(presetPalette_.data(), 4, fresh);
    float* values[6] = {&sceneStats_.meanL, &sceneStats_.meanA, &sceneStats_.meanB,
                        &sceneStats_.sdL,   &sceneStats_.sdA,   &sceneStats_.sdB};
    const float targets[6] = {fresh.meanL, fresh.meanA, fresh.meanB,
                              fresh.sdL,   fresh.sdA,   fresh.sdB};
    // Moves by a fixed share per draw, whatever the frame time: a gap of 50 shrinks by 0.4 on the
    // first draw, and about 86 draws halve it.
    for (int i = 0; i < 6; ++i) *values[i] += (targets[i] - *values[i]) * 0.008f;
}

void PaletteTint::ease(double dt) {
    // Zero, negative, NaN and steps of a second or more leave everything as it is.
    if (!(dt > 0.0 && dt < 1.0)) return;
    // The exponential makes the easing independent of the frame rate. At 60 frames a second k is
    // about 0.024.
    const float k = 1.0f - std::exp(static_cast<float>(dt / -static_cast<double>(0.7f)));
    intensityCurrent_ += (intensity_ - intensityCurrent_) * k;
    // The colours stand still while the pass is invisible; the threshold is the one visible()
    // uses.
    if (!(intensityCurrent_ > 0.001f)) return;
    for (std::size_t i = 0; i < 12; ++i) {
        colors_[i] += (targetColors_[i] - colors_[i]) * k;
        presetPalette_[i] += (presetPaletteTarget_[i] - presetPalette_[i]) * k;
    }
}

}  // namespace visualizer
