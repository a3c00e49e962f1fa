#pragma once

// The arithmetic of the warp mesh's texture coordinates and of the blur ranges, pulled out of
// the engine so that it can be checked by tables. Single precision throughout, in the order
// the presets were tuned against.

#include <cmath>

namespace visualizer {

struct PresetParams;

// The warp parameters of one vertex (the frame's, or what per-pixel code left).
struct WarpParams {
    float zoom = 1.0f, zoomexp = 1.0f, rot = 0.0f, warp = 0.0f;
    float cx = 0.5f, cy = 0.5f, dx = 0.0f, dy = 0.0f, sx = 1.0f, sy = 1.0f;
};

// Everything that does not depend on the vertex, computed once per mesh.
struct WarpFrame {
    float width = 0.0f, height = 0.0f;  // render size the state was built for
    float aspectX = 1.0f, aspectY = 1.0f;
    float t = 0.0f;  // warp animation time
    float s = 1.0f;  // 1 / warp scale
    float f[4] = {};
    float halfTexel = 0.0f;  // 0 or 1, or the override
};

WarpFrame makeWarpFrame(unsigned width, unsigned height, double warpTime, float warpScale,
                        float halfTexel);

// The radius and angle per-pixel code sees at a mesh position.
struct VertexPolar {
    float x, y, rad, ang;
};
inline VertexPolar vertexPolar(const WarpFrame& frame, float meshX, float meshY) {
    const float X = 2.0f * meshX - 1.0f;
    const float Y = 1.0f - 2.0f * meshY;
    const float ax = frame.aspectX * X;
    const float ay = frame.aspectY * Y;
    return {0.5f * ax + 0.5f, -0.5f * ay + 0.5f, std::sqrt(ax * ax + ay * ay), std::atan2(ay, ax)};
}

// The warped texture coordinate of the mesh position (x, y).
inline void warpedUV(const WarpFrame& frame, const WarpParams& p, float meshX, float meshY,
                     float& outU, float& outV) {
    const float X = 2.0f * meshX - 1.0f;
    const float Y = 1.0f - 2.0f * meshY;
    const float ax = frame.aspectX * X;
    const float ay = frame.aspectY * Y;
    const float rad = std::sqrt(ax * ax + ay * ay);
    const float z = std::pow(p.zoom, std::pow(p.zoomexp, 2.0f * rad - 1.0f));
    float u = 0.5f + 0.5f * frame.aspectX * X / z;
    float v = 0.5f - 0.5f * frame.aspectY * Y / z;
    u = (u - p.cx) / p.sx + p.cx;
    v = (v - p.cy) / p.sy + p.cy;
    const float w = p.warp * 0.0035f;
    const float t = frame.t;
    const float s = frame.s;
    const float* f = frame.f;
    u += w * std::sin(0.333f * t + s * (X * f[0] - Y * f[3]));
    v += w * std::cos(0.375f * t - s * (X * f[2] + Y * f[1]));
    u += w * std::cos(0.753f * t - s * (X * f[1] - Y * f[2]));
    v += w * std::sin(0.825f * t + s * (X * f[0] + Y * f[3]));
    if (p.rot != 0.0f) {
        const float du = u - p.cx;
        const float dv = v - p.cy;
        const float c = std::cos(p.rot);
        const float sn = std::sin(p.rot);
        u = du * c - dv * sn + p.cx;
        v = du * sn + dv * c + p.cy;
    }
    u -= p.dx;
    v -= p.dy;
    u = (u - 0.5f) / frame.aspectX + 0.5f;
    v = (v - 0.5f) / frame.aspectY + 0.5f;
    outU = u + 0.5f * frame.halfTexel / frame.width;
    outV = v + 0.5f * frame.halfTexel / frame.height;
}

// Value ranges of the three blur levels and the factors that encode each into its texture.
struct BlurRanges {
    float min[3] = {};
    float max[3] = {};
    float encodeScale[3] = {};
    float encodeBias[3] = {};
};
BlurRanges computeBlurRanges(float b1n, float b1x, float b2n, float b2x, float b3n, float b3x);

// Whether a preset warp shader's text samples the main texture with a point sampler.
bool samplesMainWithPoint(const char* text);

}  // namespace visualizer
