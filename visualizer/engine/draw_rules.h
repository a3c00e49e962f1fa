#pragma once

// The small numeric rules of the waves, shapes, borders and sprite, kept apart from the
// engine so that they can be checked as tables.

#include <array>
#include <cstdint>

#include "visualizer/engine/renderer.h"

namespace visualizer {

// The most points a custom wave draws and the most a built-in waveform line has.
inline constexpr int kMaxCustomWavePoints = 512;
inline constexpr int kMaxBuiltinWavePoints = 480;
// Drawn instances of one shape per frame, whatever the preset asks: more are strided over.
inline constexpr int32_t kMaxShapeInstances = 512;
inline constexpr int32_t kMinShapeSides = 3;
inline constexpr int32_t kMaxShapeSides = 100;

// As an 8-bit packed colour channel would hold it: 1.5 -> 126/255, -0.1 -> 231/255.
float quantizeWrapped(float c);
// trunc(c x 255) clamped to 0..255, over 255.
float quantizeClamped(float c);

// The stride through a shape's instance indices (instances 0 counts as 1); bounded by the
// limit the scaler sets and by kMaxShapeInstances.
int32_t shapeInstanceStep(int32_t instances, int32_t limit);

// The built-in waveform's mode: a per-frame wave_mode (when present, 0 or more, finite)
// replaces the preset's; the result is the remainder by 8, negative for a negative mode.
int32_t builtinWaveMode(int32_t presetMode, const double* frameMode);
// The same before the remainder.
int32_t resolvedWaveMode(int32_t presetMode, const double* frameMode);

// The line smoothing of the waves: 2n - 1 outputs for n >= 2 points (positions filtered,
// colours taken from the point before), n outputs otherwise. Returns the output count.
int smoothWaveLine(const Vertex* in, int n, Vertex* out);

// The sprite's blend setting as the renderer's mode; `invert` tells the inverted shader.
struct SpriteBlend {
    int32_t raw = 0;  // after 5/9 -> 5 and 7 -> 0
    int32_t remapped = 0;
    bool invert = false;
    BlendMode mode = BlendMode::Alpha;
    bool premultiplied = false;  // colour (r a, g a, b a, 0)
    bool white = false;          // colour (1, 1, 1, 1)
};
SpriteBlend spriteBlendOf(int32_t blendmode);

// The sprite's quad for one frame: its corners (target space), texture coordinates and
// quantised colour, and the two triangles drawn from them.
struct SpriteQuadInputs {
    float x = 0.5f, y = 0.5f, sx = 1.0f, sy = 1.0f;
    float rgba[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float angle = 0.0f;
    bool flipx = false, flipy = false;
    double repeatx = 1.0, repeaty = 1.0;
    SpriteBlend blend;
    uint32_t imageWidth = 0, imageHeight = 0;
    uint32_t targetWidth = 0, targetHeight = 0;
    // Pixels the quad is moved by on both axes, as the target's viewport places it.
    float offsetPx = 0.5f;
};
struct SpriteQuad {
    float corner[4][2];
    float uv[4][2];
    float colour[4];
    std::array<Vertex, 6> vertices;
};
SpriteQuad spriteQuadOf(const SpriteQuadInputs& in);

// One border ring of four quads (16 vertices, 24 indices from `base`) with the given size,
// inset and quantised colour over a render target of w x h.
void appendBorderRing(float size, float inset, const float* rgba, uint32_t w, uint32_t h,
                      Vertex* vertices, uint16_t* indices, uint16_t base);

// A custom wave's values at its `count` points (2 to kMaxCustomWavePoints) from one channel
// (0 left, 1 right) of the waveform (576 samples) or the spectrum (512 bins): the waveform's
// points are consecutive samples from the middle, the channels `sep` samples apart; the
// spectrum's are spread over its first 512 - sep bins. Indices past either end read the end.
// The values are smoothed forwards then backwards (sqrt(0.98 smoothing) of the neighbour)
// and scaled by `scale`.
void sampleCustomWave(const float* data, bool spectrum, int channel, int count, int32_t sep,
                      float smoothing, float scale, float* out);

// Whether a MILKDROP_DISABLE_CUSTOM_WAVE_DRAW_INDEXES list names the wave.
bool customWaveDrawDisabled(const char* list, int wave);

}  // namespace visualizer
