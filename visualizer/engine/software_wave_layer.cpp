// The software additive wave layer: a polyline rasterised on the processor into a
// saturating colour buffer, uploaded and added to the target with one quad.

#include <algorithm>
#include <cmath>

#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

namespace {

float quantised(float c) {
    const float scaled = c * 255.0f;
    if (!(scaled > 0.0f)) return 0.0f;
    return std::min(std::trunc(scaled), 255.0f) / 255.0f;
}

}  // namespace

bool MilkDropEngine::renderSoftwareAdditiveWaveLayer(const Vertex* points, int count) {
    if (points == nullptr || count < 2 || renderWidth == 0 || renderHeight == 0) return false;
    Renderer& r = *renderer();
    const std::size_t pixels = static_cast<std::size_t>(renderWidth) * renderHeight;
    softwareWaveAccum.assign(3 * pixels, 0.0f);
    softwareWavePixels.assign(4 * pixels, 0);
    const long W = static_cast<long>(renderWidth);
    const long H = static_cast<long>(renderHeight);
    // A segment never steps further than a few crossings of the target: preset code can
    // produce huge or non-finite points, which are skipped rather than walked.
    const long maxSteps = 4 * std::max(W, H);
    auto plot = [&](long x, long y, const Vertex& c) {
        if (x < 0 || y < 0 || x >= W || y >= H) return;
        float* px = &softwareWaveAccum[3 * static_cast<std::size_t>(y * W + x)];
        const float alpha = quantised(c.a);
        px[0] = std::min(1.0f, px[0] + alpha * quantised(c.r));
        px[1] = std::min(1.0f, px[1] + alpha * quantised(c.g));
        px[2] = std::min(1.0f, px[2] + alpha * quantised(c.b));
    };
    auto toPixel = [](float coordinate, long size, long& out) {
        const float scaled = std::floor(coordinate * static_cast<float>(size));
        if (!std::isfinite(scaled) || std::fabs(scaled) > 1e7f) return false;
        out = static_cast<long>(scaled);
        return true;
    };
    for (int i = 1; i < count; ++i) {
        const Vertex& a = points[i - 1];
        const Vertex& b = points[i];
        long x0, y0, x1, y1;
        if (!toPixel(a.x, W, x0) || !toPixel(a.y, H, y0) || !toPixel(b.x, W, x1) ||
            !toPixel(b.y, H, y1)) {
            continue;
        }
        const long dx = x1 - x0;
        const long dy = y1 - y0;
        const long steps = std::max(std::labs(dx), std::labs(dy));
        if (steps > maxSteps) continue;
        if (steps == 0) {
            plot(x0, y0, a);
            continue;
        }
        for (long k = i == 1 ? 0 : 1; k <= steps; ++k) {
            const float t = static_cast<float>(k) / static_cast<float>(steps);
            const long x = static_cast<long>(std::floor(static_cast<float>(x0) + dx * t + 0.5f));
            const long y = static_cast<long>(std::floor(static_cast<float>(y0) + dy * t + 0.5f));
            const Vertex c{0,
                           0,
                           0,
                           0,
                           a.r + (b.r - a.r) * t,
                           a.g + (b.g - a.g) * t,
                           a.b + (b.b - a.b) * t,
                           a.a + (b.a - a.a) * t};
            plot(x, y, c);
        }
    }
    bool written = false;
    for (std::size_t p = 0; p < pixels; ++p) {
        const float* c = &softwareWaveAccum[3 * p];
        if (c[0] <= 0.0f && c[1] <= 0.0f && c[2] <= 0.0f) continue;
        for (int ch = 0; ch < 3; ++ch) {
            softwareWavePixels[4 * p + static_cast<std::size_t>(ch)] =
                static_cast<uint8_t>(std::min(255.0f, std::floor(c[ch] * 255.0f + 0.5f)));
        }
        softwareWavePixels[4 * p + 3] = 255;
        written = true;
    }
    if (!written) return true;
    if (softwareWaveTexture != 0 && r.textureExists(softwareWaveTexture)) {
        r.updateTexture(softwareWaveTexture, softwareWavePixels.data(), renderWidth, renderHeight);
    } else {
        softwareWaveTexture = r.createTextureFromData(softwareWavePixels.data(), renderWidth,
                                                      renderHeight, PixelFormat::RGBA8);
    }
    if (softwareWaveTexture == 0) return false;
    const uint32_t shader = r.getTexturedColorShader();
    r.bindShader(shader);
    r.setUniformTexture(shader, "texMain", softwareWaveTexture, 0, TextureAddressMode::Default);
    r.setBlendMode(BlendMode::Additive);
    const Vertex quad[4] = {{0, 0, 0, 0, 1, 1, 1, 1},
                            {1, 0, 1, 0, 1, 1, 1, 1},
                            {0, 1, 0, 1, 1, 1, 1, 1},
                            {1, 1, 1, 1, 1, 1, 1, 1}};
    static constexpr uint16_t kIndices[6] = {0, 1, 2, 2, 1, 3};
    r.drawMesh(quad, 4, kIndices, 6);
    return true;
}

}  // namespace visualizer
