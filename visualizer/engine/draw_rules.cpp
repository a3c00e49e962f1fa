/*
 * Turns preset values into the numbers the renderer draws with: colour bytes, instance strides,
 * wave modes and points, blend states and quad geometry. The functions keep no state, and results
 * go to the return value or to arrays the caller has sized. Float colours pass through one guarded
 * conversion to integer before they are wrapped or clamped. The sprite's path has an order: its
 * blend is resolved first and handed in with the quad's inputs, since it decides how the colour is
 * prepared.
 */
#include "visualizer/engine/draw_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace visualizer {

namespace {

// Casting a NaN or an out-of-range float to an integer is undefined in C++, so these cases are
// settled first: NaN gives 0 and the rest saturate. 2147483520 is the largest float below 2^31.
int32_t truncToInt(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483520.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

// For 1.5 the product 382.5 truncates to 382, whose low byte is 126. For -0.1, -25.5 truncates to
// -25, and as an unsigned number its low byte is 231.
float quantizeWrapped(float c) {
    const int32_t q = truncToInt(c * 255.0f);
    return static_cast<float>(static_cast<uint32_t>(q) & 0xFFu) / 255.0f;
}

// Truncates and does not round: 0.5 gives 127.5 and so 127/255. NaN gives 0.
float quantizeClamped(float c) {
    int32_t q = truncToInt(c * 255.0f);
    q = q < 0 ? 0 : (q > 255 ? 255 : q);
    return static_cast<float>(q) / 255.0f;
}

// Division rounded up, so the drawn count never exceeds the cap: 1000 instances with a cap of 512
// give a stride of 2 and 500 drawn. The 64-bit sum cannot overflow for the largest instance count.
// A limit of 0 or less leaves only the fixed cap.
int32_t shapeInstanceStep(int32_t instances, int32_t limit) {
    const int64_t n = instances < 1 ? 1 : instances;
    int64_t cap = kMaxShapeInstances;
    if (limit > 0 && limit < cap) cap = limit;
    if (n <= cap) return 1;
    return static_cast<int32_t>((n + cap - 1) / cap);
}

int32_t resolvedWaveMode(int32_t presetMode, const double* frameMode) {
    // NaN fails the first comparison and infinity the last, and the upper bound keeps the cast in
    // range. A fraction is cut off: 3.9 selects mode 3.
    if (frameMode != nullptr && *frameMode >= 0.0 && *frameMode < 2147483647.0) {
        return static_cast<int32_t>(*frameMode);
    }
    return presetMode;
}

int32_t builtinWaveMode(int32_t presetMode, const double* frameMode) {
    return resolvedWaveMode(presetMode, frameMode) % 8;
}

// `out` needs room for 2n - 1 points and must not overlap `in`, whose later points are still read
// after earlier outputs are written. Three points become five: the originals at even places, a
// computed point between each pair.
int smoothWaveLine(const Vertex* in, int n, Vertex* out) {
    if (n < 2) {
        for (int i = 0; i < n; ++i) out[i] = in[i];
        return n;
    }
    for (int i = 0; i + 1 < n; ++i) {
        // At the ends the missing outer neighbour is replaced by the end point itself.
        const Vertex& below = in[i == 0 ? 0 : i - 1];
        const Vertex& at = in[i];
        const Vertex& above = in[i + 1];
        const Vertex& above2 = in[i + 2 < n ? i + 2 : n - 1];
        out[2 * i] = at;
        Vertex mid = at;
        // The weights add up to 1, so equal neighbours keep their value. For 0, 0, 1, 0 the new
        // point is 0.5 x 1.15 = 0.575, a little beyond the plain average of 0.5.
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
    // `raw` is kept before the clamp and `remapped` after it: a setting of 12 gives raw 12 and
    // remapped 10, which selects Screen.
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

// `base` shifts only the index values; writing starts at the front of both arrays, so for a second
// ring the caller passes pointers already moved on. With base 16 the second quad's indices are 20,
// 21, 22, 21, 23, 22.
void appendBorderRing(float size, float inset, const float* rgba, uint32_t w, uint32_t h,
                      Vertex* vertices, uint16_t* indices, uint16_t base) {
    const float half = size * 0.5f;
    const float d = inset * 0.5f;
    const float px = w > 0 ? 0.5f / static_cast<float>(w) : 0.0f;
    const float py = h > 0 ? 0.5f / static_cast<float>(h) : 0.0f;
    const float xLo = d + px, xHi = (1.0f - d) + px;
    const float yLo = d + py, yHi = (1.0f - d) + py;
    // Two bands span the full width and the side bands run only between them, so each corner is
    // covered once and a translucent colour is not blended there twice.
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

// The steps do not commute: image proportions, rotation, position, target proportions, then the
// mapping from -1..1 to 0..1. Rotating before the image proportions were applied would skew the
// picture.
SpriteQuad spriteQuadOf(const SpriteQuadInputs& in) {
    SpriteQuad out{};
    const float sx = in.sx, sy = in.sy;
    float(&corner)[4][2] = out.corner;
    const float start[4][2] = {{-sx, -sy}, {sx, -sy}, {-sx, sy}, {sx, sy}};
    for (int c = 0; c < 4; ++c) {
        corner[c][0] = in.flipx ? -start[c][0] : start[c][0];
        corner[c][1] = in.flipy ? -start[c][1] : start[c][1];
    }
    if (in.imageWidth > 0 && in.imageHeight > 0) {
        // The longer side keeps its size: an image of 200 x 100 has its y halved, one of 100 x 200
        // its x.
        const float ratio = static_cast<float>(in.imageHeight) / static_cast<float>(in.imageWidth);
        for (auto& c : corner) {
            if (ratio < 1.0f) {
                c[1] *= ratio;
            } else {
                c[0] /= ratio;
            }
        }
    }
    if (in.angle != 0.0f) {
        const float c = std::cos(in.angle), s = std::sin(in.angle);
        for (auto& p : corner) {
            const float px = p[0] * c - p[1] * s;
            const float py = p[0] * s + p[1] * c;
            p[0] = px;
            p[1] = py;
        }
    }
    const uint32_t w = in.targetWidth, h = in.targetHeight;
    const float q = h > 0 ? static_cast<float>(w) / static_cast<float>(h) : 1.0f;
    const float ox = w ? in.offsetPx / static_cast<float>(w) : 0.0f;
    const float oy = h ? in.offsetPx / static_cast<float>(h) : 0.0f;
    for (auto& p : corner) {
        // x + x - 1 maps a position of 0..1 to -1..1, so 0.5 leaves the sprite centred. The shift
        // comes before the target's proportions and is stretched with the corners.
        p[0] += in.x + in.x - 1.0f;
        p[1] += in.y + in.y - 1.0f;
        if (q > 1.0f) {
            p[1] *= q;
        } else {
            p[0] /= q;
        }
        p[0] = (p[0] + 1.0f) * 0.5f + ox;
        p[1] = (p[1] + 1.0f) * 0.5f + oy;
    }
    // Repeats spread from the middle of the image: repeatx 2 gives u from -0.5 to 1.5.
    float uA = static_cast<float>(0.5 - 0.5 * in.repeatx),
          uB = static_cast<float>(0.5 + 0.5 * in.repeatx);
    float vA = static_cast<float>(0.5 - 0.5 * in.repeaty),
          vB = static_cast<float>(0.5 + 0.5 * in.repeaty);
    if (in.flipx) {
        uA = 1.0f - uA;
        uB = 1.0f - uB;
    }
    if (in.flipy) {
        vA = 1.0f - vA;
        vB = 1.0f - vB;
    }
    const float cr = in.rgba[0], cg = in.rgba[1], cb = in.rgba[2], ca = in.rgba[3];
    float(&colour)[4] = out.colour;
    colour[0] = cr;
    colour[1] = cg;
    colour[2] = cb;
    colour[3] = ca;
    if (in.blend.premultiplied) {
        colour[0] = cr * ca;
        colour[1] = cg * ca;
        colour[2] = cb * ca;
        colour[3] = 0.0f;
    } else if (in.blend.white) {
        colour[0] = colour[1] = colour[2] = colour[3] = 1.0f;
    }
    // Quantised after the multiplication by alpha, so the rounding falls on the product: 1.0 at
    // alpha 0.5 becomes 127/255.
    for (float& c : colour) c = quantizeClamped(c);
    const float uv[4][2] = {{uA, vA}, {uB, vA}, {uA, vB}, {uB, vB}};
    for (int c = 0; c < 4; ++c) {
        out.uv[c][0] = uv[c][0];
        out.uv[c][1] = uv[c][1];
    }
    const int order[6] = {0, 1, 2, 2, 1, 3};
    for (int k = 0; k < 6; ++k) {
        const int c = order[k];
        out.vertices[static_cast<std::size_t>(k)] =
            Vertex{corner[c][0], corner[c][1], uv[c][0],  uv[c][1],
                   colour[0],    colour[1],    colour[2], colour[3]};
    }
    return out;
}

// `count` must be at least 1, as it divides the stride and out[0] is always written. With 512
// waveform points and sep 20 the middle start is 32, so the left channel begins at sample 22 and
// the right at 42. With 256 spectrum points and sep 0 the stride is 2, reading bins 0, 2, 4 and
// on.
void sampleCustomWave(const float* data, bool spectrum, int channel, int count, int32_t sep,
                      float smoothing, float scale, float* out) {
    const int highest = spectrum ? 511 : 575;
    int first = 0;
    float stride = 1.0f;
    if (spectrum) {
        stride = static_cast<float>(512 - sep) / static_cast<float>(count);
    } else {
        const int base = (576 - count) / 2;
        first = channel == 0 ? base - sep / 2 : base + sep / 2;
    }
    auto at = [&](int i) -> float {
        const int64_t index = static_cast<int64_t>(first) +
                              static_cast<int64_t>(std::trunc(static_cast<float>(i) * stride));
        return data[std::clamp<int64_t>(index, 0, highest)];
    };
    // Smoothing 0.5 gives sqrt(0.49) = 0.7 of the neighbour and 0.3 of the value itself; smoothing
    // 0 leaves the values as read.
    const float mix1 = std::pow(smoothing * 0.98f, 0.5f);
    const float mix2 = 1.0f - mix1;
    out[0] = at(0);
    for (int i = 1; i < count; ++i) out[i] = out[i - 1] * mix1 + at(i) * mix2;
    // Running back over the forward result offsets the lag of the first pass. The last point has
    // no later neighbour and is kept as the seed.
    for (int i = count - 2; i >= 0; --i) out[i] = out[i] * mix2 + out[i + 1] * mix1;
    for (int i = 0; i < count; ++i) out[i] *= scale;
}

// Unlike a frame filter, an empty list matches nothing. Text after a number is skipped up to the
// next comma or semicolon, so "2abc,4" names waves 2 and 4, and "1-3" names 1, 2 and 3.
bool customWaveDrawDisabled(const char* list, int wave) {
    if (list == nullptr || *list == '\0') return false;
    const char* p = list;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == ';') ++p;
        if (*p == '\0') return false;
        char* end = nullptr;
        const long a = std::strtol(p, &end, 10);
        // strtol leaves `end` at `p` when it finds no number; returning here also keeps the loop
        // from standing still on that character.
        if (end == p) return false;
        p = end;
        long b = a;
        if (*p == '-') {
            ++p;
            const long second = std::strtol(p, &end, 10);
            if (end == p) return false;
            b = second;
            p = end;
        }
        if (wave >= std::min(a, b) && wave <= std::max(a, b)) return true;
        while (*p != '\0' && *p != ',' && *p != ';') ++p;
    }
    return false;
}

}  // namespace visualizer
