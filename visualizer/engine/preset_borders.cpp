/*
 * Draws up to two border rings in one mesh with alpha blending, returning before any renderer call
 * when neither would show.
 */
#include "visualizer/engine/preset_borders.h"

#include "visualizer/engine/draw_rules.h"

namespace visualizer {

void drawPresetBorders(Renderer& r, const LayerFrame& frame) {
    const FrameVars& f = frame.state->frameVars;
    const PresetParams& p = frame.state->preset.params;
    // A variable without a slot takes the preset's own setting.
    auto get = [](const double* slot, float fallback) {
        return slot != nullptr ? static_cast<float>(*slot) : fallback;
    };
    const float obSize = get(f.ob_size, p.ob_size);
    const float ob[4] = {get(f.ob_r, p.ob_r), get(f.ob_g, p.ob_g), get(f.ob_b, p.ob_b),
                         get(f.ob_a, p.ob_a)};
    const float ibSize = get(f.ib_size, p.ib_size);
    const float ib[4] = {get(f.ib_r, p.ib_r), get(f.ib_g, p.ib_g), get(f.ib_b, p.ib_b),
                         get(f.ib_a, p.ib_a)};
    const bool outer = obSize > 0.0f && ob[3] > 0.004f;
    const bool inner = ibSize > 0.0f && ib[3] > 0.004f;
    if (!outer && !inner) return;
    // Room for two rings of 16 vertices and 24 indices each.
    Vertex vertices[32];
    uint16_t indices[48];
    int rings = 0;
    auto add = [&](float size, const float* colour, float inset) {
        float q[4];
        for (int c = 0; c < 4; ++c) q[c] = quantizeWrapped(colour[c]);
        // The second ring starts at vertex 16 and index 24, and its base of 16 makes its indices
        // refer to its own vertices.
        appendBorderRing(size, inset, q, frame.width, frame.height, vertices + 16 * rings,
                         indices + 24 * rings, static_cast<uint16_t>(16 * rings));
        ++rings;
    };
    if (outer) add(obSize, ob, 0.0f);
    // The inner ring starts where the outer one ends, or at the edge when the outer one does not
    // show.
    if (inner) add(ibSize, ib, outer ? obSize : 0.0f);
    r.bindShader(r.getSolidColorShader());
    r.setBlendMode(BlendMode::Alpha);
    r.drawMesh(vertices, static_cast<uint32_t>(16 * rings), indices,
               static_cast<uint32_t>(24 * rings));
    r.setBlendMode(BlendMode::None);
}

}  // namespace visualizer
