#include "visualizer/engine/blur_sizes.h"

namespace visualizer {

namespace {

// Halving never goes below 16 texels.
uint32_t half(uint32_t x) {
    const uint32_t h = x / 2;
    return h < 17 ? 16 : h;
}

// Widths land on a multiple of 16 (rounded up only from a remainder of 13), heights on a
// multiple of 4.
TextureSize rounded(uint32_t w, uint32_t h) { return {(w + 3) / 16 * 16, (h + 3) / 4 * 4}; }

}  // namespace

BlurSizes blurTextureSizes(uint32_t renderWidth, uint32_t renderHeight) {
    // Every halving works on the unrounded previous level.
    std::array<uint32_t, 4> w{};
    std::array<uint32_t, 4> h{};
    w[0] = half(renderWidth);
    h[0] = half(renderHeight);
    for (int i = 1; i < 4; ++i) {
        w[i] = half(w[i - 1]);
        h[i] = half(h[i - 1]);
    }
    BlurSizes sizes;
    sizes.temp = {rounded(w[0], h[0]), rounded(w[2], h[2]), rounded(w[3], h[3])};
    sizes.result = {rounded(w[1], h[1]), rounded(w[2], h[2]), rounded(w[3], h[3])};
    // Level 1's vertical pass samples its first pass's target between each two columns, so
    // where the sizes halve exactly that target holds the two columns' mean at half the
    // width, for half the first pass's work (the renderer's first pass then blurs for it).
    if (sizes.temp[0].width == 2 * sizes.result[0].width &&
        renderWidth == 4 * sizes.result[0].width) {
        sizes.temp[0].width = sizes.result[0].width;
    }
    return sizes;
}

}  // namespace visualizer
