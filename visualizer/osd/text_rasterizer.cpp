/*
 * Turns a text into premultiplied RGBA pixels. Glyph coverage is gathered in one float plane, a
 * blurred copy of it becomes the dark glow, and the two are combined pixel by pixel. The measuring
 * loop and the drawing loop choose faces, kern and advance in the same way, so a bitmap sized from
 * the first fits the pen positions of the second; a change to one belongs in the other too.
 */
#include "visualizer/osd/text_rasterizer.h"

#include <algorithm>
#include <cmath>

#include "visualizer/osd/text_run_rules.h"

namespace visualizer::osd {
namespace {

// A Gaussian blur of the plane, horizontal then vertical, reading past the edges from the
// nearest edge pixel.
void blur(std::vector<float>& plane, int width, int height, float sigma) {
    // Three sigmas hold nearly all of the Gaussian. A sigma of 1 gives radius 3 and so 7 weights.
    const int radius = std::max(1, static_cast<int>(std::ceil(3.0f * sigma)));
    std::vector<float> weights(static_cast<size_t>(2 * radius + 1));
    float sum = 0.0f;
    for (int i = -radius; i <= radius; ++i) {
        const float w = std::exp(-static_cast<float>(i * i) / (2.0f * sigma * sigma));
        weights[static_cast<size_t>(i + radius)] = w;
        sum += w;
    }
    // Scaled to a sum of 1, the weights leave an evenly filled area at its own value despite the
    // tails cut off at the radius.
    for (float& w : weights) {
        w /= sum;
    }
    std::vector<float> pass(plane.size());
    for (int y = 0; y < height; ++y) {
        const float* row = plane.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = 0; x < width; ++x) {
            float acc = 0.0f;
            for (int i = -radius; i <= radius; ++i) {
                const int sx = std::clamp(x + i, 0, width - 1);
                acc += row[sx] * weights[static_cast<size_t>(i + radius)];
            }
            pass[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                acc;
        }
    }
    // The vertical pass reads the horizontal result from `pass`, so it can overwrite `plane`
    // without reading pixels it has already changed.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float acc = 0.0f;
            for (int i = -radius; i <= radius; ++i) {
                const int sy = std::clamp(y + i, 0, height - 1);
                acc += pass[static_cast<size_t>(sy) * static_cast<size_t>(width) +
                            static_cast<size_t>(x)] *
                       weights[static_cast<size_t>(i + radius)];
            }
            plane[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                acc;
        }
    }
}

// Truncates instead of rounding: 0.5 becomes 127.5 and then 127. Values above 1 end at 255 and
// negative ones at 0.
uint8_t toByte(float value) {
    const float clamped = std::min(value, 1.0f) * 255.0f;
    const int truncated = static_cast<int>(clamped);
    return static_cast<uint8_t>(std::max(truncated, 0));
}

}  // namespace

float glowSigma(float size) { return std::max(0.1f * size, 1.5f); }

// Size 10 has the minimum sigma of 1.5, so 4.5 is rounded up to 5 pixels.
int32_t glowMargin(float size) { return static_cast<int32_t>(std::ceil(3.0f * glowSigma(size))); }

float measureText(const FontSet& fonts, const std::vector<uint32_t>& points, float size,
                  bool bold) {
    float width = 0.0f;
    const FontFace* previousFace = nullptr;
    int previousGlyph = 0;
    for (const uint32_t point : points) {
        const FontFace* face = fonts.faceFor(point, bold);
        // A point without a face adds no width and leaves previousFace and previousGlyph alone, so
        // the glyphs on either side of it kern as neighbours.
        if (face == nullptr) {
            continue;
        }
        const float scale = face->scaleFor(size);
        const int glyph = face->glyphIndex(point);
        // Glyph indices mean something only within their own face, so a pair is kerned only when
        // both come from the same one. The first glyph has no previous face and is never kerned.
        if (face == previousFace && face->hasKerning()) {
            width += static_cast<float>(face->kernAdvance(previousGlyph, glyph)) * scale;
        }
        width += static_cast<float>(face->advanceWidth(glyph)) * scale;
        previousFace = face;
        previousGlyph = glyph;
    }
    return width;
}

bool rasterizeText(const FontSet& fonts, const std::string& text, float size, bool bold,
                   const OsdColor& colour, RunBitmap& out) {
    if (size <= 0.0f || text.empty() || !fonts.regular) {
        return false;
    }
    // The line height comes from the main face alone; glyphs from fallbacks do not change it.
    const FontFace& metrics = (bold && fonts.bold) ? *fonts.bold : *fonts.regular;
    const float metricScale = metrics.scaleFor(size);
    const int ascentPx =
        static_cast<int>(std::ceil(static_cast<float>(metrics.ascent()) * metricScale));
    // The descent is negative below the baseline, hence the sign. A scaled ascent of 15.2 and
    // descent of -3.8 give 16 + 4 = 20 pixels.
    const int descentPx =
        static_cast<int>(std::ceil(-static_cast<float>(metrics.descent()) * metricScale));
    const int lineHeight = std::max(1, ascentPx + descentPx);

    const std::vector<uint32_t> points = decodeUtf8(text);
    const float advance = measureText(fonts, points, size, bold);

    const float sigma = glowSigma(size);
    const int margin = glowMargin(size);
    // Each side gets the glow margin and 2 spare pixels, which together make `pad`. With an
    // advance of 50.3 and a margin of 6, the width is 51 + 12 + 4 = 67 and the pad 8.
    const int width = std::max(1, static_cast<int>(std::ceil(advance))) + 2 * margin + 4;
    const int height = lineHeight + 2 * margin + 4;
    const int pad = margin + 2;
    const int baseline = ascentPx + pad;

    std::vector<float> coverage(static_cast<size_t>(width) * static_cast<size_t>(height), 0.0f);
    std::vector<unsigned char> glyphPixels;
    float pen = 0.0f;
    const FontFace* previousFace = nullptr;
    int previousGlyph = 0;
    for (const uint32_t point : points) {
        const FontFace* face = fonts.faceFor(point, bold);
        if (face == nullptr) {
            continue;
        }
        const float scale = face->scaleFor(size);
        const int glyph = face->glyphIndex(point);
        if (face == previousFace && face->hasKerning()) {
            pen += static_cast<float>(face->kernAdvance(previousGlyph, glyph)) * scale;
        }
        int left = 0, top = 0, right = 0, bottom = 0;
        face->glyphBox(glyph, scale, left, top, right, bottom);
        const int gw = right - left;
        const int gh = bottom - top;
        if (gw > 0 && gh > 0) {
            glyphPixels.assign(static_cast<size_t>(gw) * static_cast<size_t>(gh), 0);
            face->renderGlyph(glyph, scale, glyphPixels.data(), gw, gh, gw);
            // Only the drawing position is rounded; `pen` keeps its fraction, so rounding errors
            // do not add up along the text.
            const int originX = static_cast<int>(std::lround(pen)) + pad + left;
            const int originY = baseline + top;
            for (int gy = 0; gy < gh; ++gy) {
                const int py = originY + gy;
                // A glyph can reach beyond its advance or the main face's line height, so pixels
                // outside the plane are dropped one by one.
                if (py < 0 || py >= height) {
                    continue;
                }
                for (int gx = 0; gx < gw; ++gx) {
                    const int px = originX + gx;
                    if (px < 0 || px >= width) {
                        continue;
                    }
                    float& cell = coverage[static_cast<size_t>(py) * static_cast<size_t>(width) +
                                           static_cast<size_t>(px)];
                    const float value =
                        static_cast<float>(
                            glyphPixels[static_cast<size_t>(gy) * static_cast<size_t>(gw) +
                                        static_cast<size_t>(gx)]) /
                        255.0f;
                    // The larger value wins where glyphs overlap, which keeps coverage within 1; a
                    // sum could exceed it.
                    cell = std::max(cell, value);
                }
            }
        }
        pen += static_cast<float>(face->advanceWidth(glyph)) * scale;
        previousFace = face;
        previousGlyph = glyph;
    }

    std::vector<float> glow = coverage;
    // Half the sigma makes the blur reach about half the margin, so the glow fades out before the
    // bitmap's edge.
    blur(glow, width, height, 0.5f * sigma);

    out.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (size_t i = 0; i < coverage.size(); ++i) {
        const float t = coverage[i] * colour.a;
        // The glow is black and so adds to alpha only, lying under the text. A pixel without
        // coverage but with a glow of 0.5 gets halo 0.35: colour 0, alpha 89.
        const float halo = std::min(0.7f * glow[i], 1.0f);
        out.pixels[i * 4 + 0] = toByte(t * colour.r);
        out.pixels[i * 4 + 1] = toByte(t * colour.g);
        out.pixels[i * 4 + 2] = toByte(t * colour.b);
        out.pixels[i * 4 + 3] = toByte(t + (1.0f - t) * halo);
    }
    out.width = width;
    out.height = height;
    out.pad = pad;
    out.advance = advance;
    return true;
}

}  // namespace visualizer::osd
