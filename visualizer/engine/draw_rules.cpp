#include "visualizer/engine/draw_rules.h"

#include <cmath>

namespace visualizer {

namespace {

int32_t truncToInt(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483520.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

float quantizeWrapped(float c) {
    const int32_t q = truncToInt(c * 255.0f);
    return static_cast<float>(static_cast<uint32_t>(q) & 0xFFu) / 255.0f;
}

float quantizeClamped(float c) {
    int32_t q = truncToInt(c * 255.0f);
    q = q < 0 ? 0 : (q > 255 ? 255 : q);
    return static_cast<float>(q) / 255.0f;
}

int32_t shapeInstanceStep(int32_t instances, int32_t limit) {
    const int64_t n = instances < 1 ? 1 : instances;
    int64_t cap = kMaxShapeInstances;
    if (limit > 0 && limit < cap) cap = limit;
    if (n <= cap) return 1;
    return static_cast<int32_t>((n + cap - 1) / cap);
}

int32_t resolvedWaveMode(int32_t presetMode, const double* frameMode) {
    if (frameMode != nullptr && *frameMode >= 0.0 && *frameMode < 2147483647.0) {
        return static_cast<int32_t>(*frameMode);
    }
    return presetMode;
}

int32_t builtinWaveMode(int32_t presetMode, const double* frameMode) {
    return resolvedWaveMode(presetMode, frameMode) % 8;
}

int smoothWaveLine(const Vertex* in, int n, Vertex* out) {
    if (n < 2) {
        for (int i = 0; i < n; ++i) out[i] = in[i];
        return n;
    }
    for (int i = 0; i + 1 < n; ++i) {
        const Vertex& below = in[i == 0 ? 0 : i - 1];
        const Vertex& at = in[i];
        const Vertex& above = in[i + 1];
        const Vertex& above2 = in[i + 2 < n ? i + 2 : n - 1];
        out[2 * i] = at;
        Vertex mid = at;
        mid.x = 0.5f * (-0.15f * below.x + 1.15f * at.x + 1.15f * above.x - 0.15f * above2.x);
        mid.y = 0.5f * (-0.15f * below.y + 1.15f * at.y + 1.15f * above.y - 0.15f * above2.y);
        out[2 * i + 1] = mid;
    }
    out[2 * n - 2] = in[n - 1];
    return 2 * n - 1;
}

SpriteBlend spriteBlendOf(int32_t blendmode) {
    SpriteBlend b;
    int32_t m = blendmode;
    if (m == 5 || m == 9) m = 5;
    if (m == 7) {
        m = 0;
        b.invert = true;
    }
    b.raw = m;
    if (m > 9) m = 10;
    if (m < 0) m = 0;
    b.remapped = m;
    switch (m) {
        case 1:
            b.mode = BlendMode::None;
            b.premultiplied = true;
            break;
        case 2:
            b.mode = BlendMode::Additive;
            b.premultiplied = true;
            break;
        case 3:
            b.mode = BlendMode::SourceColor;
            b.white = true;
            break;
        case 5:
            b.mode = BlendMode::Multiply;
            break;
        case 10:
            b.mode = BlendMode::Screen;
            b.premultiplied = true;
            break;
        default:
            b.mode = BlendMode::Alpha;
            break;
    }
    return b;
}

void appendBorderRing(float size, float inset, const float* rgba, uint32_t w, uint32_t h,
                      Vertex* vertices, uint16_t* indices, uint16_t base) {
    const float half = size * 0.5f;
    const float d = inset * 0.5f;
    const float px = w > 0 ? 0.5f / static_cast<float>(w) : 0.0f;
    const float py = h > 0 ? 0.5f / static_cast<float>(h) : 0.0f;
    const float xLo = d + px, xHi = (1.0f - d) + px;
    const float yLo = d + py, yHi = (1.0f - d) + py;
    const float quads[4][4][2] = {
        {{xLo, yLo}, {xHi, yLo}, {xLo, yLo + half}, {xHi, yLo + half}},
        {{xLo, yHi - half}, {xHi, yHi - half}, {xLo, yHi}, {xHi, yHi}},
        {{xLo, yLo + half}, {xLo + half, yLo + half}, {xLo, yHi - half}, {xLo + half, yHi - half}},
        {{xHi - half, yLo + half}, {xHi, yLo + half}, {xHi - half, yHi - half}, {xHi, yHi - half}},
    };
    for (int q = 0; q < 4; ++q) {
        for (int c = 0; c < 4; ++c) {
            Vertex& v = vertices[q * 4 + c];
            v = Vertex{quads[q][c][0], quads[q][c][1], 0.0f,    0.0f,
                       rgba[0],        rgba[1],        rgba[2], rgba[3]};
        }
        const uint16_t v0 = static_cast<uint16_t>(base + q * 4);
        const uint16_t order[6] = {0, 1, 2, 1, 3, 2};
        for (int k = 0; k < 6; ++k) indices[q * 6 + k] = static_cast<uint16_t>(v0 + order[k]);
    }
}

}  // namespace visualizer
