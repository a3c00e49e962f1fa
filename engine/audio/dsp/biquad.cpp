/*
 * Designs a low-pass section and runs one over strided samples, keeping its history in the
 * caller's state so that consecutive blocks join without a break.
 */
#include "engine/audio/dsp/biquad.h"

#include <cmath>

namespace player {

BiquadCoefficients BiquadCoefficients::butterworthLowPass(double cutoffHz, double sampleRate) {
    const double w0 = 2.0 * M_PI * cutoffHz / sampleRate;
    const double alpha = std::sin(w0) / std::sqrt(2.0);
    const double cw = std::cos(w0);
    const double n = 1.0 + alpha;
    BiquadCoefficients c;
    // The gain at 0 Hz is exactly 1: b0 + b1 + b2 and 1 + a1 + a2 both come to 2(1 - cw) / n.
    c.b0 = (1.0 - cw) / 2.0 / n;
    c.b1 = (1.0 - cw) / n;
    c.b2 = c.b0;
    c.a1 = -2.0 * cw / n;
    c.a2 = (1.0 - alpha) / n;
    return c;
}

void biquadProcess(const BiquadCoefficients& c, BiquadState& s, const double* in, double* out,
                   size_t n, size_t stride) noexcept {
    double x1 = s.x1, x2 = s.x2, y1 = s.y1, y2 = s.y2;
    for (size_t i = 0; i < n; ++i) {
        const double x = in[i * stride];
        const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        out[i * stride] = y;
    }
    s.x1 = x1;
    s.x2 = x2;
    s.y1 = y1;
    s.y2 = y2;
}

}  // namespace player
