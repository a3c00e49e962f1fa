#pragma once

// Palette Tint: the picture graded toward the album art's colours, eased in and out. The
// host pushes the album's palette, the intensity and the split; every frame eases the
// intensity and the colours toward their targets, and the pass grades the frame texture
// with the album's and the scene's Lab statistics.
//
// Threads: render thread only (the host's setters come through it).

#include <array>
#include <functional>
#include <string>

#include "visualizer/engine/composite_rules.h"
#include "visualizer/engine/part_log.h"
#include "visualizer/engine/renderer.h"

namespace visualizer {

class PaletteTint {
public:
    struct Config {
        // The engine's log at the observer's levels.
        PartLog log;
    };

    explicit PaletteTint(Config config) : config_(std::move(config)) {}

    // Up to four RGB colours; the first palette applies at once, later ones ease in.
    void setAlbumPalette(const float* rgb, int count);
    // A ramp of one colour, or three colours (the third twice).
    void setColor(float r, float g, float b);
    void setColors(float r0, float g0, float b0, float r1, float g1, float b1, float r2, float g2,
                   float b2);
    void setPresetPalette(const float* rgb, int count);
    void setIntensity(float value);
    void setSplitScreen(float value);

    // One frame's easing of the intensity and colours toward their targets.
    void ease(double dt);
    // Whether this frame draws the pass.
    bool visible() const noexcept { return intensityCurrent_ > 0.001f; }
    // Grades `frame` into the bound target; says once why it cannot.
    void draw(Renderer& r, uint32_t frame);

private:
    friend class PaletteTintTestView;

    void storeTargets(const float* rgb, int count);
    void updateSceneStats();

    Config config_;
    std::array<float, 12> targetColors_{};
    std::array<float, 12> colors_{};
    std::array<float, 12> presetPaletteTarget_{};
    std::array<float, 12> presetPalette_{};
    float intensity_ = 0.0f;
    float intensityCurrent_ = 0.0f;
    bool albumPaletteSet_ = false;
    bool presetPaletteSet_ = false;
    bool warnedNoShader_ = false;
    bool warnedNoPalette_ = false;
    bool reportedActive_ = false;
    float split_ = 0.0f;
    LabStats albumStats_;
    LabStats sceneStats_;
};

}  // namespace visualizer
