#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

namespace ovra {

// A period start's timing error moves the timing loop by at most this many times the
// typical error, and the typical error is never taken below the floor (a loopback wire
// with period starts on time to the microsecond would otherwise leave no room at all).
constexpr double kTimingOutlierFactor = 4.0;
constexpr double kMinTypicalTimingErrorS = 50e-6;
constexpr double kTypicalTimingErrorSmoothing = 1.0 / 16;

struct BoundedTimingError {
    double used = 0.0;     // what the loop takes in, seconds
    double typical = 0.0;  // the typical error after this one
};

// One datagram held up (the sender preempted between stamping and sending one copy, a
// burst on the network) would pull the measured period, and the ratio with it, for
// seconds; a bound on the error keeps it to a small step. A lasting change is taken in
// anyway: each bounded error widens the typical error, so the bound doubles within a few
// periods.
constexpr BoundedTimingError bound_timing_error(double err, double typical) {
    const double limit = kTimingOutlierFactor * std::max(typical, kMinTypicalTimingErrorS);
    const double used = std::clamp(err, -limit, limit);
    const double magnitude = used < 0 ? -used : used;
    return {used, typical + (magnitude - typical) * kTypicalTimingErrorSmoothing};
}

// A straight line through the period starts the timing loop took in while tracking: x the
// periods since the first, y its seconds since the first (outliers cut to their bound). Its
// slope is the sender's period measured over the whole time; the loop's own estimate while
// it is wide follows the last few period starts, and frozen into the narrow loop at the
// lock it would stay that far off for tens of seconds.
constexpr int kMinPeriodFitPoints = 16;

struct PeriodFit {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;

    constexpr void add(double x, double y) {
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    // Empty with too few points or no spread in x.
    constexpr std::optional<double> slope() const {
        if (n < kMinPeriodFitPoints) return std::nullopt;
        const double d = n * sxx - sx * sx;
        if (d <= 0) return std::nullopt;
        return (n * sxy - sx * sy) / d;
    }
};

}  // namespace ovra
