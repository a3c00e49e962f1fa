/*
 * Walks each segment of the polyline pixel by pixel, adding its alpha-weighted colour to a float
 * buffer that is zeroed every frame. The buffer then becomes RGBA bytes, goes into a texture kept
 * between frames, and is added to the bound target with one full quad.
 */
#include "visualizer/engine/software_wave_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace visualizer {

namespace {

// Truncates to a step of 1/255: 0.5 gives 127/255. The negated test also turns NaN into 0, and
// anything above 1 ends as 1.
float quantised(float c) {
    const float scaled = c * 255.0f;
    if (!(scaled > 0.0f)) return 0.0f;
    return std::min(std::trunc(scaled), 255.0f) / 255.0f;
}

}  // namespace

bool SoftwareWaveLayer::draw(Renderer& r, uint32_t width, uint32_t height, const Vertex* points,
                             int count) {
    if (points == nullptr || count < 2 || width == 0 || height == 0) return false;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    accum_.assign(3 * pixels, 0.0f);
    pixels_.assign(4 * pixels, 0);
    const long W = static_cast<long>(width);
    const long H = static_cast<long>(height);
    // A segment never steps further than a few crossings of the target: preset code can
    // produce huge or non-finite points, which are skipped rather than walked.
    const long maxSteps = 4 * std::max(W, H);
    auto plot = [&](long x, long y, const Vertex& c) {
        if (x < 0 || y < 0 || x >= W || y >= H) return;
        float* px = &accum_[3 * static_cast<std::size_t>(y * W + x)];
        const float alpha = quantised(c.a);
        // Alpha is applied here, so overlapping points brighten a pixel until each channel stops
        // at 1.
        px[0] = std::min(1.0f, px[0] + alpha * quantised(c.r));
        px[1] = std::min(1.0f, px[1] + alpha * quantised(c.g));
        px[2] = std::min(1.0f, px[2] + alpha * quantised(c.b));
    };
    auto toPixel = [](float coordinate, long size, long& out) {
        // Floor, not truncation: -0.001 on a width of 100 gives -1, which plot rejects, where
        // truncation would light column 0.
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
        // One step per pixel of the longer axis leaves no gaps: (0,0) to (4,2) takes 4 steps
        // through (1,1), (2,1) and (3,2).
        const long steps = std::max(std::labs(dx), std::labs(dy));
        if (steps > maxSteps) continue;
        // Both ends share a pixel, so t below would be 0/0 on the first segment, and a later one
        // would draw nothing.
        if (steps == 0) {
            plot(x0, y0, a);
            continue;
        }
        // Later segments skip their first pixel, which the segment before has already added as its
        // end; adding it twice would brighten the joints.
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
        const float* c = &accum_[3 * p];
        if (c[0] <= 0.0f && c[1] <= 0.0f && c[2] <= 0.0f) continue;
        for (int ch = 0; ch < 3; ++ch) {
            pixels_[4 * p + static_cast<std::size_t>(ch)] =
                static_cast<uint8_t>(std::min(255.0f, std::floor(c[ch] * 255.0f + 0.5f)));
        }
        pixels_[4 * p + 3] = 255;
        written = true;
    }
    // A wave that is black or wholly off the target still returns true, but leaves the texture,
    // shader and blend mode alone.
    if (!written) return true;
    // The id outlives the frame, so the renderer is asked whether it still has the texture before
    // it is updated.
    if (texture_ != 0 && r.textureExists(texture_)) {
        r.updateTexture(texture_, pixels_.data(), width, height);
    } else {
        texture_ = r.createTextureFromData(pixels_.data(), width, height, PixelFormat::RGBA8);
    }
    if (texture_ == 0) return false;
    const uint32_t shader = r.getTexturedColorShader();
    r.bindShader(shader);
    r.setUniformTexture(shader, "texMain", texture_, 0, TextureAddressMode::Default);
    r.setBlendMode(BlendMode::Additive);
    const Vertex quad[4] = {{0, 0, 0, 0, 1, 1, 1, 1},
                            {1, 0, 1, 0, 1, 1, 1, 1},
                            {0, 1, 0, 1, 1, 1, 1, 1},
                            {1, 1, 1, 1, 1, 1, 1, 1}};
    static constexpr uint16_t kIndices[6] = {0, 1, 2, 2, 1, 3};
    r.drawMesh(quad, 4, kIndices, 6);
    return true;
}

void SoftwareWaveLayer::destroy(Renderer& r) {
    if (texture_ != 0) r.destroyTexture(texture_);
    // With the id at 0, a second call does nothing and the next draw makes a new texture.
    texture_ = 0;
}

}  // namespace visualizer
