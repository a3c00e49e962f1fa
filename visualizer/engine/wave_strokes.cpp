/*
 * Draws a waveform as a band, as dots or as a line, after smoothing it and mapping it to target
 * space. drawWaveLine works in drawn_, which smooth fills and later steps shift in place. The dots
 * and the line strips are assembled in quads_, so each of those draws replaces what the other left
 * there.
 */
#include "visualizer/engine/wave_strokes.h"

#include <cstdlib>

#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/draw_rules.h"
#include "visualizer/engine/wave_primitives.h"

namespace visualizer {

// The returned pointer is into drawn_, so the next smooth or drawWaveLine call overwrites or moves
// the points.
const Vertex* WaveStrokes::smooth(const Vertex* points, int n, int& count) {
    // Room for 2n - 1 points, so 100 points may grow to 199.
    drawn_.resize(static_cast<std::size_t>(n > 1 ? 2 * n - 1 : n));
    count = smoothWaveLine(points, n, drawn_.data());
    return drawn_.data();
}

void WaveStrokes::drawPointQuads(Renderer& r, const Vertex* points, int count, float hx, float hy,
                                 float ox, float oy) {
    appendPointQuads(points, count, hx, hy, ox, oy);
    r.drawMesh(quads_.data(), static_cast<uint32_t>(quads_.size()), quadIndices_.data(),
               static_cast<uint32_t>(quadIndices_.size()));
}

void WaveStrokes::drawWaveLine(Renderer& r, uint32_t width, uint32_t height, const Vertex* points,
                               int n, const LineStyle& style) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    int count = 0;
    smooth(points, n, count);
    for (int i = 0; i < count; ++i) {
        Vertex& v = drawn_[static_cast<std::size_t>(i)];
        // Maps -1 to 1 onto 0 to 1 and flips y: (-1, 1) becomes (0, 0) and (1, -1) becomes (1, 1).
        v.x = (v.x + 1.0f) * 0.5f;
        v.y = (1.0f - v.y) * 0.5f;
    }
    // For twoLine the shader and blend mode already bound are used, so the caller has to set them.
    if (!style.twoLine) {
        r.bindShader(r.getSolidColorShader());
        r.setBlendMode(style.additive ? BlendMode::Additive : BlendMode::Alpha);
    }
    if (count == 0) return;
    if (style.twoLine) {
        drawThickWave(&r, drawn_.data(), count, style.halfWidth, w, h, style.feather);
        return;
    }
    if (style.dots) {
        // The offset is half the size, so by default a dot starts at its point and extends 2
        // pixels right and down, or 1 on targets narrower than 512.
        float size = width >= 512 ? 2.0f : 1.0f;
        float offset = width >= 512 ? 1.0f : 0.5f;
        diagnosticNumber("MILKDROP_BUILTIN_WAVE_POINT_SIZE_PIXELS", size);
        diagnosticNumber("MILKDROP_BUILTIN_WAVE_POINT_CENTER_OFFSET_PIXELS", offset);
        drawPointQuads(r, drawn_.data(), count, (size * 0.5f) / w, (size * 0.5f) / h, offset / w,
                       offset / h);
    } else if (style.thick && width >= 512) {
        drawLineStripPasses(r, drawn_.data(), count, 1.0f / w, 1.0f / h);
    } else {
        for (int i = 0; i < count; ++i) {
            // The one-pixel shift is made in place, which is fine because smooth refills drawn_ on
            // the next call. A half width of 0.5 then gives a line one pixel wide.
            drawn_[static_cast<std::size_t>(i)].x += 1.0f / w;
            drawn_[static_cast<std::size_t>(i)].y += 1.0f / h;
        }
        drawThickWave(&r, drawn_.data(), count, 0.5f, w, h, 0.0f);
    }
}

// Fills both buffers from the start; nothing from an earlier call is kept.
void WaveStrokes::appendPointQuads(const Vertex* points, int count, float hx, float hy, float ox,
                                   float oy) {
    quads_.resize(static_cast<std::size_t>(count) * 4);
    quadIndices_.resize(static_cast<std::size_t>(count) * 6);
    for (int i = 0; i < count; ++i) {
        const Vertex& p = points[i];
        const float x = p.x + ox;
        const float y = p.y + oy;
        const float corners[4][2] = {
            {x - hx, y - hy}, {x + hx, y - hy}, {x + hx, y + hy}, {x - hx, y + hy}};
        for (int c = 0; c < 4; ++c) {
            Vertex v = p;
            v.x = corners[c][0];
            v.y = corners[c][1];
            v.u = v.v = 0.0f;
            quads_[static_cast<std::size_t>(i * 4 + c)] = v;
        }
        // Many points in one draw: 16-bit indices wrap past 16,383 quads, which no wave has.
        const uint16_t k = static_cast<uint16_t>(i * 4);
        // Two triangles share the diagonal from corner 0 to corner 2.
        const uint16_t order[6] = {0, 1, 2, 0, 2, 3};
        for (int j = 0; j < 6; ++j) {
            quadIndices_[static_cast<std::size_t>(i * 6 + j)] = static_cast<uint16_t>(k + order[j]);
        }
    }
}

void WaveStrokes::drawLineStripPasses(Renderer& r, const Vertex* points, int count, float dx,
                                      float dy) {
    // Four passes at the corners of a dx by dy square; with one-pixel steps they thicken the line
    // to about two pixels.
    const float offsets[4][2] = {{0.0f, 0.0f}, {dx, 0.0f}, {dx, dy}, {0.0f, dy}};
    // Copies colour and the other fields once, as the passes change only x and y. Offsets are
    // added to the original points so they do not accumulate, which means points must not lie in
    // quads_.
    quads_.assign(points, points + count);
    for (const auto& o : offsets) {
        for (int i = 0; i < count; ++i) {
            quads_[static_cast<std::size_t>(i)].x = points[i].x + o[0];
            quads_[static_cast<std::size_t>(i)].y = points[i].y + o[1];
        }
        r.drawLineStrip(quads_.data(), static_cast<uint32_t>(count));
    }
}

}  // namespace visualizer
