/*
 * Prepares the per-mesh constants that warpedUV reads for each vertex, and turns requested blur
 * ranges into usable ones with their encoding factors.
 */
#include "visualizer/engine/warp_rules.h"

#include <algorithm>
#include <cstring>

namespace visualizer {

WarpFrame makeWarpFrame(unsigned width, unsigned height, double warpTime, float warpScale,
                        float halfTexel) {
    WarpFrame frame;
    frame.width = static_cast<float>(width);
    frame.height = static_cast<float>(height);
    // Only the shorter side is scaled: 1920 x 1080 gives aspectX 1 and aspectY 0.5625.
    frame.aspectX = width < height ? frame.width / frame.height : 1.0f;
    frame.aspectY = height < width ? frame.height / frame.width : 1.0f;
    const float t = static_cast<float>(warpTime);
    frame.t = t;
    frame.s = 1.0f / warpScale;
    frame.f[0] = 11.68f + 4.0f * std::cos(1.413f * t + 10.0f);
    frame.f[1] = 8.77f + 3.0f * std::cos(1.113f * t + 7.0f);
    frame.f[2] = 10.54f + 3.0f * std::cos(1.233f * t + 3.0f);
    frame.f[3] = 11.49f + 4.0f * std::cos(0.933f * t + 5.0f);
    frame.halfTexel = halfTexel;
    return frame;
}

BlurRanges computeBlurRanges(float b1n, float b1x, float b2n, float b2x, float b3n, float b3x) {
    // Keeps every range about 0.1 wide or more, so the divisions below never meet zero: 0.50 to
    // 0.54 becomes 0.47 to 0.57.
    auto widen = [](float& lo, float& hi) {
        if (hi - lo < 0.1f) {
            const float mid = (lo + hi) * 0.5f;
            lo = mid - 0.05f;
            hi = mid + 0.05f;
        }
    };
    BlurRanges r;
    r.min[0] = b1n;
    r.max[0] = b1x;
    widen(r.min[0], r.max[0]);
    // Each level is confined to the already widened range before it. If the two do not overlap,
    // min exceeds max and widen rebuilds the range around their midpoint.
    r.min[1] = std::max(b2n, r.min[0]);
    r.max[1] = std::min(b2x, r.max[0]);
    widen(r.min[1], r.max[1]);
    r.min[2] = std::max(b3n, r.min[1]);
    r.max[2] = std::min(b3x, r.max[1]);
    widen(r.min[2], r.max[2]);
    const float r1 = r.max[0] - r.min[0];
    const float r2 = r.max[1] - r.min[1];
    const float r3 = r.max[2] - r.min[2];
    r.encodeScale[0] = 1.0f / r1;
    r.encodeBias[0] = -r.min[0] / r1;
    // The input is already encoded by level one as (x - min0) / r1; this scale and bias turn it
    // into (x - min1) / r2.
    r.encodeScale[1] = r1 / r2;
    r.encodeBias[1] = -(r.min[1] - r.min[0]) / r2;
    r.encodeScale[2] = r2 / r3;
    r.encodeBias[2] = -(r.min[2] - r.min[1]) / r3;
    return r;
}

bool samplesMainWithPoint(const char* text) {
    return text != nullptr && (std::strstr(text, "sampler_pw_main") != nullptr ||
                               std::strstr(text, "sampler_pc_main") != nullptr);
}

}  // namespace visualizer
