/*
 * Builds a triangle band around a polyline and draws it in a single call. Each point becomes a
 * cross-section of two vertices, or four when the edges fade, placed along the normal at that
 * point; the indices then join neighbouring cross-sections. Widths are in pixels and positions in
 * 0 to 1 units, so the normal is found in pixel space and converted back.
 */
#include "visualizer/engine/wave_primitives.h"

#include <cmath>
#include <vector>

namespace visualizer {

void drawThickWave(Renderer* renderer, const Vertex* points, int count, float halfWidth,
                   float pixelsX, float pixelsY, float feather) {
    if (renderer == nullptr || points == nullptr || count < 2) return;
    // At four vertices per point, 16384 points use indices up to 65535, the last that 16 bits
    // hold.
    if (count > kMaxThickWavePoints) count = kMaxThickWavePoints;
    // Kept across calls so that steady drawing does not allocate.
    thread_local std::vector<Vertex> vertices;
    thread_local std::vector<uint16_t> indices;
    const bool feathered = feather > 0.001f;
    const int perPoint = feathered ? 4 : 2;
    vertices.resize(static_cast<std::size_t>(count * perPoint));
    // Each gap between points takes one quad of 6 indices, or three quads when feathered.
    indices.resize(static_cast<std::size_t>((count - 1) * (feathered ? 18 : 6)));
    for (int i = 0; i < count; ++i) {
        // An end point takes the direction of its only segment; an inner point takes the line
        // between its two neighbours, which smooths the joint.
        const Vertex& from = points[i == 0 ? 0 : (i == count - 1 ? count - 2 : i - 1)];
        const Vertex& to = points[i == 0 ? 1 : (i == count - 1 ? count - 1 : i + 1)];
        const float dx = to.x - from.x;
        const float dy = to.y - from.y;
        // Measured in pixels, so the band is equally wide in all directions on a target that is
        // not square.
        const float sx = dx * pixelsX;
        const float sy = dy * pixelsY;
        const float len = std::sqrt(sx * sx + sy * sy);
        float nx, ny;
        // Coinciding neighbours have no direction. A vertical normal avoids dividing by zero and
        // still gives the point a width.
        if (len < 1e-6f) {
            nx = -dy * pixelsY;
            ny = 1.0f;
        } else {
            // The direction turned by 90 degrees at unit length: (3, 4) pixels has length 5 and
            // gives (-0.8, 0.6).
            nx = -dy * pixelsY / len;
            ny = dx * pixelsX / len;
        }
        auto moved = [&](float w, bool clear) {
            Vertex v = points[i];
            v.x += nx * w / pixelsX;
            v.y += ny * w / pixelsY;
            if (clear) v.a = 0.0f;
            return v;
        };
        Vertex* out = &vertices[static_cast<std::size_t>(i * perPoint)];
        if (feathered) {
            // From one side to the other: clear, solid, solid, clear. The fade lies outside
            // halfWidth, so the solid core keeps its full width.
            out[0] = moved(-(halfWidth + feather), true);
            out[1] = moved(-halfWidth, false);
            out[2] = moved(halfWidth, false);
            out[3] = moved(halfWidth + feather, true);
        } else {
            out[0] = moved(halfWidth, false);
            out[1] = moved(-halfWidth, false);
        }
    }
    std::size_t n = 0;
    for (int k = 0; k + 1 < count; ++k) {
        if (feathered) {
            // Point k owns vertices b to b + 3 and the next point b + 4 to b + 7; the three quads
            // are the first fade, the core and the second fade.
            const uint16_t b = static_cast<uint16_t>(4 * k);
            const uint16_t tri[18] = {
                b,
                static_cast<uint16_t>(b + 1),
                static_cast<uint16_t>(b + 4),
                static_cast<uint16_t>(b + 1),
                static_cast<uint16_t>(b + 5),
                static_cast<uint16_t>(b + 4),
                static_cast<uint16_t>(b + 1),
                static_cast<uint16_t>(b + 2),
                static_cast<uint16_t>(b + 5),
                static_cast<uint16_t>(b + 2),
                static_cast<uint16_t>(b + 6),
                static_cast<uint16_t>(b + 5),
                static_cast<uint16_t>(b + 2),
                static_cast<uint16_t>(b + 3),
                static_cast<uint16_t>(b + 6),
                static_cast<uint16_t>(b + 3),
                static_cast<uint16_t>(b + 7),
                static_cast<uint16_t>(b + 6),
            };
            for (uint16_t index : tri) indices[n++] = index;
        } else {
            const uint16_t b = static_cast<uint16_t>(2 * k);
            const uint16_t tri[6] = {b,
                                     static_cast<uint16_t>(b + 1),
                                     static_cast<uint16_t>(b + 2),
                                     static_cast<uint16_t>(b + 1),
                                     static_cast<uint16_t>(b + 3),
                                     static_cast<uint16_t>(b + 2)};
            for (uint16_t index : tri) indices[n++] = index;
        }
    }
    renderer->drawMesh(vertices.data(), static_cast<uint32_t>(vertices.size()), indices.data(),
                       static_cast<uint32_t>(indices.size()));
}

}  // namespace visualizer
