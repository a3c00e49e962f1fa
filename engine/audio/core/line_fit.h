#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace player {

// A least-squares line through n points, and how far its slope can be trusted.
struct LineFit {
    double slope = 0;
    double slopeError = 0;  // the slope's standard error, from the scatter about the line
    bool ok = false;        // fewer than three points, or all at one x: no line

    // The slope, taken as `prior` where the points cannot tell it from that: the difference
    // shrinks by how much of it the scatter could explain, to nothing within two standard
    // errors. A few seconds of late readings tilt a line by tens of ppm; a clock that really
    // runs that far off shows the same tilt with a small error.
    double believed(double prior) const {
        const double d = slope - prior;
        if (d == 0) return slope;
        const double keep = 1 - 4 * slopeError * slopeError / (d * d);
        return prior + d * std::max(0.0, keep);
    }
};

// x(i) and y(i) give the i-th point, i in [0, n).
template <class X, class Y>
LineFit fitLine(size_t n, X x, Y y) {
    LineFit fit;
    if (n < 3) return fit;
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) mx += x(i), my += y(i);
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        sxx += (x(i) - mx) * (x(i) - mx);
        sxy += (x(i) - mx) * (y(i) - my);
    }
    if (sxx <= 0) return fit;
    fit.slope = sxy / sxx;
    double ss = 0;
    for (size_t i = 0; i < n; ++i) {
        const double r = y(i) - my - fit.slope * (x(i) - mx);
        ss += r * r;
    }
    fit.slopeError = std::sqrt(ss / static_cast<double>(n - 2) / sxx);
    fit.ok = true;
    return fit;
}

}  // namespace player
