/*
 * Reduces a picture to eight colours: extractPalette() draws it into a small premultiplied bitmap,
 * drops the darkest pixels, cuts the rest into boxes and picks among the boxes' mean colours.
 * Samples are one flat list of r, g, b triples and a box holds indices into it, so cutting moves
 * indices rather than colours, and the steps after samplesOf() must all be given the same list. No
 * state outlives a call. Greys stand in when there is no picture to draw or fewer than eight
 * samples remain, so the caller gets eight colours either way.
 */
#include "app/palette/album_color_extractor.h"

#include <algorithm>
#include <cmath>

namespace vorlind {

namespace {

constexpr float kMinLuma = 0.03f;
constexpr std::size_t kMinSamples = 8;
constexpr float kBoost = 1.6f;

float lumaOf(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b; }

// Which source pixels a destination pixel covers along one axis, and by how much: the
// square's pixel d spans [d·n/32, (d+1)·n/32) of the n source pixels.
struct Tap {
    std::uint32_t index;
    double weight;
};

// Each overlap is divided by the width of the span, so the weights of one destination pixel add up
// to about 1. With n = 48 a span is 1.5 wide: pixel 0 takes source 0 with weight 0.667 and source
// 1 with 0.333. With n = 16 it is 0.5 wide, so pixels 0 and 1 both take source 0 with weight 1 and
// the picture is enlarged by repetition.
std::vector<std::vector<Tap>> axisTaps(std::uint32_t n) {
    std::vector<std::vector<Tap>> taps(AlbumColorExtractor::kSide);
    const double scale = static_cast<double>(n) / AlbumColorExtractor::kSide;
    for (int d = 0; d < AlbumColorExtractor::kSide; ++d) {
        const double begin = d * scale;
        const double end = (d + 1) * scale;
        for (auto s = static_cast<std::uint32_t>(begin); s < n && s < end; ++s) {
            const double overlap = std::min<double>(end, s + 1.0) - std::max<double>(begin, s);
            if (overlap > 0.0) taps[d].push_back({s, overlap / scale});
        }
    }
    return taps;
}

struct BoxStats {
    float r = 0.0f, g = 0.0f, b = 0.0f;  // mean colour
    std::size_t count = 0;
    float saturation = 0.0f;
    float cr = 0.0f, cg = 0.0f, cb = 0.0f;  // chromaticity
};

// Expects at least one index, because the means divide by the count; medianCut() leaves no box
// empty once there is a sample.
BoxStats statsOf(const ColorBox& box, const std::vector<float>& samples) {
    BoxStats st;
    float sr = 0.0f, sg = 0.0f, sb = 0.0f;
    for (const std::int64_t i : box.indices) {
        sr += samples[3 * i];
        sg += samples[3 * i + 1];
        sb += samples[3 * i + 2];
    }
    st.count = box.indices.size();
    const auto n = static_cast<float>(st.count);
    st.r = sr / n;
    st.g = sg / n;
    st.b = sb / n;
    const float mx = std::max({st.r, st.g, st.b});
    const float mn = std::min({st.r, st.g, st.b});
    // A box whose brightest channel is below 0.01 counts as grey, which also avoids dividing by
    // zero.
    st.saturation = mx >= 0.01f ? (mx - mn) / mx : 0.0f;
    // The 0.001 keeps the divisor above zero for a black box.
    const float sum = st.r + st.g + st.b + 0.001f;
    st.cr = st.r / sum;
    st.cg = st.g / sum;
    st.cb = st.b / sum;
    return st;
}

float weightOf(float luma, float saturation) {
    if (luma < 0.08f) return 0.1f + 0.9f * luma / 0.08f;
    if (luma > 0.92f && saturation < 0.1f)
        return std::max(0.1f, 1.0f - 0.9f * ((luma - 0.92f) / 0.08f) * (1.0f - saturation / 0.1f));
    return 1.0f;
}

}  // namespace

void ColorBox::computeBounds(const std::vector<float>& samples) {
    // The reset matters because medianCut() calls this again on a box that has just lost its upper
    // half; without it the old, wider bounds would stay.
    minR = minG = minB = 1e9f;
    maxR = maxG = maxB = -1e9f;
    for (const std::int64_t i : indices) {
        const float r = samples[3 * i], g = samples[3 * i + 1], b = samples[3 * i + 2];
        minR = std::min(minR, r);
        maxR = std::max(maxR, r);
        minG = std::min(minG, g);
        maxG = std::max(maxG, g);
        minB = std::min(minB, b);
        maxB = std::max(maxB, b);
    }
}

Palette AlbumColorExtractor::defaultPalette() {
    Palette greys;
    for (int k = 1; k <= static_cast<int>(kPaletteSize); ++k) {
        const float v = static_cast<float>(k) / 9.0f;
        greys.push_back({v, v, v});
    }
    return greys;
}

bool AlbumColorExtractor::drawBitmap(const ArtImage& image, Bitmap& out) {
    // Cleared first, so a false return leaves zeros rather than an earlier picture.
    out.fill(0);
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4)
        return false;
    const auto xs = axisTaps(image.width);
    const auto ys = axisTaps(image.height);
    for (int dy = 0; dy < kSide; ++dy) {
        for (int dx = 0; dx < kSide; ++dx) {
            double acc[4] = {0.0, 0.0, 0.0, 0.0};
            for (const Tap& ty : ys[dy]) {
                const std::uint8_t* row =
                    &image.rgba[static_cast<std::size_t>(ty.index) * image.width * 4];
                for (const Tap& tx : xs[dx]) {
                    const std::uint8_t* p = row + static_cast<std::size_t>(tx.index) * 4;
                    const double w = ty.weight * tx.weight;
                    const double alpha = p[3] / 255.0;
                    // Colour is scaled by its own pixel's alpha before averaging, so the hidden
                    // colour of a transparent pixel adds nothing; red 200 at alpha 128 counts as
                    // about 100.
                    acc[0] += w * p[0] * alpha;
                    acc[1] += w * p[1] * alpha;
                    acc[2] += w * p[2] * alpha;
                    acc[3] += w * p[3];
                }
            }
            std::uint8_t* q = &out[(static_cast<std::size_t>(dy) * kSide + dx) * 4];
            for (int c = 0; c < 4; ++c) {
                q[c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
            }
        }
    }
    return true;
}

std::vector<float> AlbumColorExtractor::samplesOf(const Bitmap& bitmap) {
    std::vector<float> samples;
    samples.reserve(kSide * kSide * 3);
    for (std::size_t i = 0; i < bitmap.size(); i += 4) {
        const float r = bitmap[i] / 255.0f;
        const float g = bitmap[i + 1] / 255.0f;
        const float b = bitmap[i + 2] / 255.0f;
        // Alpha is not consulted: fully transparent pixels are black after premultiplying and drop
        // out here. Grey 7 (0.027) is skipped, grey 8 (0.031) is kept.
        if (lumaOf(r, g, b) < kMinLuma) continue;
        samples.push_back(r);
        samples.push_back(g);
        samples.push_back(b);
    }
    return samples;
}

std::vector<ColorBox> AlbumColorExtractor::medianCut(const std::vector<float>& samples) {
    const auto n = static_cast<std::int64_t>(samples.size() / 3);
    std::vector<ColorBox> boxes(1);
    boxes[0].indices.reserve(n);
    for (std::int64_t i = 0; i < n; ++i) boxes[0].indices.push_back(i);
    boxes[0].computeBounds(samples);

    // Each pass turns one box into two, until there are 16 or every box is down to a single
    // sample.
    while (boxes.size() < kMaxBoxes) {
        float best = -1.0f;
        std::size_t chosen = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const ColorBox& box = boxes[i];
            if (box.indices.size() < 2) continue;
            // Volume times the square root of the population, so spread counts for more than
            // numbers. The 0.001 keeps the product above zero when a channel has no spread;
            // without it a box of equal colours could never be cut, and paletteOfSamples() could
            // run short of boxes.
            const float priority = (box.maxR - box.minR + 0.001f) * (box.maxG - box.minG + 0.001f) *
                                   (box.maxB - box.minB + 0.001f) *
                                   std::sqrt(static_cast<float>(box.indices.size()));
            if (priority > best) {
                best = priority;
                chosen = i;
            }
        }
        if (!(best > 0.0f)) break;

        ColorBox& box = boxes[chosen];
        const float rangeR = box.maxR - box.minR;
        const float rangeG = box.maxG - box.minG;
        const float rangeB = box.maxB - box.minB;
        const int channel = (rangeR >= rangeG && rangeR >= rangeB) ? 0 : (rangeG >= rangeB ? 1 : 2);
        // A stable sort keeps samples with equal values in their earlier order, so the same input
        // is cut the same way everywhere.
        std::stable_sort(box.indices.begin(), box.indices.end(),
                         [&samples, channel](std::int64_t a, std::int64_t b) {
                             return samples[3 * a + channel] < samples[3 * b + channel];
                         });
        // The cut is at the middle by count, not by colour value: 5 samples become 2 and 3. The
        // chosen box has at least two, so neither half is empty.
        const auto mid = static_cast<std::ptrdiff_t>(box.indices.size() / 2);
        ColorBox upper;
        upper.indices.assign(box.indices.begin() + mid, box.indices.end());
        box.indices.resize(mid);
        box.computeBounds(samples);
        upper.computeBounds(samples);
        boxes.push_back(std::move(upper));  // `box` is not used past this point
    }
    return boxes;
}

Palette AlbumColorExtractor::paletteOfSamples(const std::vector<float>& samples, bool saturate) {
    const std::size_t n = samples.size() / 3;
    if (n < kMinSamples) return defaultPalette();
    const std::vector<ColorBox> boxes = medianCut(samples);

    std::vector<BoxStats> stats;
    stats.reserve(boxes.size());
    for (const ColorBox& box : boxes) stats.push_back(statsOf(box, samples));

    std::vector<std::size_t> picks;
    std::vector<bool> used(stats.size(), false);
    const auto total = static_cast<float>(n);
    // Scores are worked out anew each round because they depend on the picks so far. Eight or more
    // samples give at least eight boxes, so each round finds an unused one.
    for (std::size_t round = 0; round < kPaletteSize; ++round) {
        std::size_t bestBox = 0;
        float bestScore = -1.0f;
        for (std::size_t j = 0; j < stats.size(); ++j) {
            if (used[j]) continue;
            const BoxStats& st = stats[j];
            const float luma = lumaOf(st.r, st.g, st.b);
            // The 0.05 helps small vivid boxes. A box with 256 of 1024 samples, saturation 0.5 and
            // full weight scores 0.3 · 0.5 = 0.15. A pure grey scores 0, which still beats the
            // starting −1, so greys can fill the places left over.
            float score = (static_cast<float>(st.count) / total + 0.05f) * st.saturation *
                          weightOf(luma, st.saturation);
            if (!picks.empty()) {
                float d = 1e9f;
                // The nearest pick decides, so a box close to even one chosen colour is marked
                // down.
                for (const std::size_t p : picks) {
                    const float er = st.cr - stats[p].cr;
                    const float eg = st.cg - stats[p].cg;
                    const float eb = st.cb - stats[p].cb;
                    d = std::min(d, er * er + eg * eg + eb * eb);
                }
                score *= std::sqrt(d);
            }
            if (score > bestScore) {
                bestScore = score;
                bestBox = j;
            }
        }
        picks.push_back(bestBox);
        used[bestBox] = true;
    }

    Palette palette;
    palette.reserve(kPaletteSize);
    for (const std::size_t p : picks) {
        PaletteColor c{stats[p].r, stats[p].g, stats[p].b};
        if (saturate) {
            // Moves each channel away from the colour's luma, which leaves greys as they are and
            // keeps the luma unless a channel is clamped. (0.6, 0.4, 0.4) has luma 0.46 and
            // becomes about (0.68, 0.36, 0.36).
            const float luma = lumaOf(c.r, c.g, c.b);
            c.r = std::clamp(luma + (c.r - luma) * kBoost, 0.0f, 1.0f);
            c.g = std::clamp(luma + (c.g - luma) * kBoost, 0.0f, 1.0f);
            c.b = std::clamp(luma + (c.b - luma) * kBoost, 0.0f, 1.0f);
        }
        palette.push_back(c);
    }
    return palette;
}

Palette AlbumColorExtractor::extractPalette(const ArtImage* image, bool saturate) {
    if (image == nullptr) return defaultPalette();
    Bitmap bitmap;
    if (!drawBitmap(*image, bitmap)) return defaultPalette();
    return paletteOfSamples(samplesOf(bitmap), saturate);
}

}  // namespace vorlind
