#pragma once

#include <cstddef>

namespace player {

// One second-order section in direct form I, double precision:
//   y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2]
struct BiquadCoefficients {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

    // Butterworth low-pass (Q = 1/sqrt 2) by the bilinear transform.
    static BiquadCoefficients butterworthLowPass(double cutoffHz, double sampleRate);
};

// The memory of one section for one channel: the last two inputs and outputs.
struct BiquadState {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
};

// Filters n samples read `stride` apart from in into out (also `stride` apart); in and out
// may be the same buffer. Allocates nothing.
void biquadProcess(const BiquadCoefficients& c, BiquadState& s, const double* in, double* out,
                   size_t n, size_t stride = 1) noexcept;

}  // namespace player
