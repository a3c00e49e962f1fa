#pragma once

// How the waves and shape outlines reach the target: the smoothed line, a square per point,
// the four offset line strips of a thick line, and the built-in waveform's own line. Keeps
// its vertex scratch across frames so that steady frames do not allocate.
//
// Threads: render thread only (it draws through the renderer).

#include <cstdint>
#include <vector>

#include "visualizer/engine/renderer.h"

namespace visualizer {

class WaveStrokes {
public:
    // How the built-in waveform draws one line.
    struct LineStyle {
        bool additive = false;
        bool dots = false;
        bool thick = false;
        // One band of the two-line mode, drawn as a feathered thick line.
        bool twoLine = false;
        float halfWidth = 0.5f;
        float feather = 0.0f;
    };

    // The points smoothed into the strokes' scratch (valid until the next call); count is
    // how many it holds.
    const Vertex* smooth(const Vertex* points, int n, int& count);
    // A square per point, half extents hx, hy, moved by ox, oy, in one draw.
    void drawPointQuads(Renderer& r, const Vertex* points, int count, float hx, float hy, float ox,
                        float oy);
    // Four line strips offset by (0,0), (dx,0), (dx,dy), (0,dy).
    void drawLineStripPasses(Renderer& r, const Vertex* points, int count, float dx, float dy);
    // Smooths the points (centred space, -1..1 with y up), maps them to the target of the
    // size and draws them the built-in waveform's way.
    void drawWaveLine(Renderer& r, uint32_t width, uint32_t height, const Vertex* points, int n,
                      const LineStyle& style);

private:
    friend class WaveStrokesTestView;

    void appendPointQuads(const Vertex* points, int count, float hx, float hy, float ox, float oy);

    std::vector<Vertex> drawn_;
    std::vector<Vertex> quads_;
    std::vector<uint16_t> quadIndices_;
};

}  // namespace visualizer
