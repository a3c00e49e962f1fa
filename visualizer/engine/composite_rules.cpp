/*
 * Works out the numbers behind the composite and the tint without drawing or keeping state. The
 * grid builder fills the caller's vectors with positions, texture coordinates and polar
 * coordinates, then joins them into triangles. The hue colours come in two steps: four corner
 * colours for a moment, then a blend of them at each position. The Lab statistics stand apart and
 * reduce a list of colours to a mean and a spread per channel.
 */
#include "visualizer/engine/composite_rules.h"

#include <algorithm>
#include <cmath>

namespace visualizer {

namespace {

constexpr float kPi = 3.14159265358979323846f;

// Maps 0..1 onto 0..1 with a cubic that is flat in the middle, so grid lines crowd around the
// centre: 0.25 gives 0.4375, 0.5 gives 0.5 and 0.75 gives 0.5625.
float density(float t) {
    if (t > 0.5f) {
        const float s = 2.0f * t - 1.0f;
        return 0.5f + 0.5f * s * s * s;
    }
    const float s = 1.0f - 2.0f * t;
    return 0.5f * (1.0f - s * s * s);
}

}  // namespace

void buildCompositeGridFor(uint32_t width, uint32_t height, bool halfTexelOffset, GridEdges edges,
                           std::vector<CompositeVertex>& vertices, std::vector<uint16_t>& indices) {
    const float W = static_cast<float>(width);
    const float H = static_cast<float>(height);
    vertices.assign(kCompositeColumns * kCompositeRows, CompositeVertex{});
    indices.clear();
    indices.reserve(kCompositeIndices);
    const float hx = halfTexelOffset && width != 0 ? 0.5f / W : 0.0f;
    const float hy = halfTexelOffset && height != 0 ? 0.5f / H : 0.0f;
    // The longer side keeps factor 1 and the shorter one shrinks, so angles and distances are
    // measured in square units. Dividing by n makes the radius 1 in the corners: at 1600 x 800, ay
    // is 0.5, n is about 1.118, and the middle of the right edge gets about 0.894.
    const float ax = height > width ? W / H : 1.0f;
    const float ay = width > height ? H / W : 1.0f;
    const float n = std::sqrt(ax * ax + ay * ay);
    for (int i = 0; i < kCompositeRows; ++i) {
        // Rows 11 and 12 both give 11 / 22, and columns 15 and 16 both give 15 / 30, so each pair
        // lies on the same centre line but can hold different angles.
        const float V = density(static_cast<float>(i >= 12 ? i - 1 : i) / 22.0f);
        for (int j = 0; j < kCompositeColumns; ++j) {
            const float U = density(static_cast<float>(j >= 16 ? j - 1 : j) / 30.0f);
            CompositeVertex& v = vertices[static_cast<std::size_t>(i * kCompositeColumns + j)];
            v.x = U - hx;
            v.y = V - hy;
            v.u = U;
            v.v = V;
            v.r = v.g = v.b = v.a = 1.0f;
            const float px = (2.0f * U - 1.0f) * ax;
            const float py = (2.0f * V - 1.0f) * ay;
            v.rad = n == 0.0f ? 0.0f : std::sqrt(px * px + py * py) / n;
            float ang = std::atan2(py, px);
            if (ang < 0.0f) ang += 2.0f * kPi;
            // On the centre lines the angle is set by hand for the side each vertex serves. Right
            // of the centre, row 11 closes the upper half at 2 pi and row 12 opens the lower half
            // at 0; a shared vertex would make the angle sweep the whole circle within one cell.
            // The four centre vertices take the diagonal of their own quadrant.
            if (j == 15 || j == 16) {
                if (i <= 10) {
                    ang = 1.5f * kPi;
                } else if (i == 11) {
                    ang = j == 15 ? 1.25f * kPi : 1.75f * kPi;
                } else if (i == 12) {
                    ang = j == 15 ? 0.75f * kPi : 0.25f * kPi;
                } else {
                    ang = 0.5f * kPi;
                }
            } else if (i == 11) {
                ang = j < 15 ? kPi : 2.0f * kPi;
            } else if (i == 12) {
                ang = j < 15 ? kPi : 0.0f;
            }
            v.ang = ang;
        }
    }
    if (edges != GridEdges::Off) {
        // Only positions move here, not texture coordinates. With the half-texel shift the last
        // column would end at 1 - hx; Expand puts it at 1, while Epsilon moves it a single float
        // step. Without the shift it is at 1 already.
        const float right = edges == GridEdges::Epsilon ? std::nextafter(1.0f - hx, 1.0f) : 1.0f;
        const float bottom = edges == GridEdges::Epsilon ? std::nextafter(1.0f - hy, 1.0f) : 1.0f;
        for (int i = 0; i < kCompositeRows; ++i) {
            vertices[static_cast<std::size_t>(i * kCompositeColumns + kCompositeColumns - 1)].x =
                right;
        }
        for (int j = 0; j < kCompositeColumns; ++j) {
            vertices[static_cast<std::size_t>((kCompositeRows - 1) * kCompositeColumns + j)].y =
                bottom;
        }
    }
    for (int y = 0; y < kCompositeRows - 1; ++y) {
        // The cells between the doubled lines have no area and are left out, which leaves 22 x 30
        // cells of six indices: 3,960.
        if (y == 11) continue;
        for (int x = 0; x < kCompositeColumns - 1; ++x) {
            if (x == 15) continue;
            const int b = kCompositeColumns * y;
            // Chooses the cell's diagonal by quadrant. When true it runs from top left to bottom
            // right, as in the top right and bottom left quadrants; the cell at x 16, y 12 is the
            // one exception to its quadrant. Cell 0, 0 gives 32, 0, 1 and 1, 33, 32.
            const bool first = ((x < 16) != (y < 12)) != (x == 16 && y == 12);
            const int tri[6] = {first ? b + x : b + x + 32,      first ? b + x + 1 : b + x,
                                first ? b + x + 33 : b + x + 1,  first ? b + x + 33 : b + x + 1,
                                first ? b + x + 32 : b + x + 33, first ? b + x : b + x + 32};
            for (int index : tri) indices.push_back(static_cast<uint16_t>(index));
        }
    }
}

HueCorners hueCornerColors(double time, const std::array<float, 4>& randStart) {
    HueCorners corners{};
    const double T = time * 30.0;
    for (int k = 0; k < 4; ++k) {
        float c[3] = {
            0.6f + 0.3f * std::sin(static_cast<float>(0.0143 * T + 3.0 + 21.0 * k + randStart[3])),
            0.6f + 0.3f * std::sin(static_cast<float>(0.0107 * T + 1.0 + 13.0 * k + randStart[1])),
            0.6f + 0.3f * std::sin(static_cast<float>(0.0129 * T + 6.0 + 9.0 * k + randStart[2])),
        };
        // The largest channel must be taken before the loop overwrites them. Raw channels lie
        // between 0.3 and 0.9, so 0.9, 0.6, 0.3 become 1, about 0.833 and about 0.667: pale tints,
        // not dark ones.
        const float m = std::max({c[0], c[1], c[2]});
        for (float& value : c) {
            if (m > 0.0f) value = 0.5f + 0.5f * value / m;
        }
        corners[static_cast<std::size_t>(k)] = {c[0], c[1], c[2]};
    }
    return corners;
}

std::array<float, 3> gridHueColor(const HueCorners& corners, float x, float y) {
    std::array<float, 3> out{};
    for (std::size_t ch = 0; ch < 3; ++ch) {
        out[ch] = corners[0][ch] * (1 - x) * (1 - y) + corners[1][ch] * x * (1 - y) +
                  corners[2][ch] * (1 - x) * y + corners[3][ch] * x * y;
    }
    return out;
}

// Converts each colour from sRGB to linear light, to XYZ relative to the white point, and to Lab,
// and gathers sums and squares in one pass. A null pointer leaves the result untouched, as an
// empty list does.
void computeLabStats(const float* rgb, int count, LabStats& out) {
    if (rgb == nullptr || count <= 0) return;
    auto linear = [](float c) {
        return c > 0.04045f ? std::pow((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f;
    };
    auto f = [](float t) { return t > 0.008856f ? std::cbrt(t) : t * 7.787f + 0.13793103f; };
    float sum[3] = {}, squares[3] = {};
    for (int i = 0; i < count; ++i) {
        const float R = linear(rgb[3 * i]);
        const float G = linear(rgb[3 * i + 1]);
        const float B = linear(rgb[3 * i + 2]);
        const float X = ((R * 0.4124564f + G * 0.3575761f) + B * 0.1804375f) / 0.95047f;
        const float Y = (R * 0.2126729f + G * 0.7151522f) + B * 0.072175f;
        const float Z = ((R * 0.0193339f + G * 0.119192f) + B * 0.9503041f) / 1.08883f;
        const float lab[3] = {f(Y) * 116.0f - 16.0f, (f(X) - f(Y)) * 500.0f,
                              (f(Y) - f(Z)) * 200.0f};
        for (int c = 0; c < 3; ++c) {
            sum[c] += lab[c];
            squares[c] += lab[c] * lab[c];
        }
    }
    float mean[3], sd[3];
    for (int c = 0; c < 3; ++c) {
        mean[c] = sum[c] / static_cast<float>(count);
        // The floor keeps rounding from putting a negative number under the root and keeps the
        // deviation at 0.01 or more, even for a single colour.
        sd[c] =
            std::sqrt(std::max(1e-4f, squares[c] / static_cast<float>(count) - mean[c] * mean[c]));
    }
    out = {mean[0], mean[1], mean[2], sd[0], sd[1], sd[2]};
}

}  // namespace visualizer
