#pragma once

// Arithmetic rules shared by the tree evaluator and the register machine, so that both
// give the same value for every operator. Every conversion to an integer is total:
// NaN, infinities and values outside the target range become 0 (or an index that
// addresses nothing) instead of undefined behaviour.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace xev {

inline constexpr double kTruthEpsilon = 1e-300;
inline constexpr double kBoolEpsilon = 1e-5;
inline constexpr double kIndexBias = 0.0001;
inline constexpr int64_t kLoopCap = 1048576;

// Toward zero into a signed 64-bit integer; 0 when the value has no such integer.
inline int64_t trunc64(double x) noexcept {
    // 2^63 is exact as a double; everything strictly inside (-2^63, 2^63) converts.
    if (!(x > -9223372036854775808.0 && x < 9223372036854775808.0)) {
        return x == -9223372036854775808.0 ? INT64_MIN : 0;
    }
    return static_cast<int64_t>(x);
}

// Toward zero into a signed 32-bit integer; `fallback` when the value has none.
inline int64_t trunc32(double x, int64_t fallback) noexcept {
    if (!(x > -2147483649.0 && x < 2147483648.0)) return fallback;
    return static_cast<int32_t>(x);
}

// A language value as a memory index: x + 0.0001 toward zero as a signed 32-bit integer,
// read as unsigned, so negative values address nothing. Unrepresentable values address
// nothing as well.
inline uint32_t memIndex(double x) noexcept {
    return static_cast<uint32_t>(trunc32(x + kIndexBias, -1));
}

inline double boolValue(bool b) noexcept { return b ? 1.0 : 0.0; }

inline double divide(double x, double y) noexcept {
    return std::fabs(y) >= kTruthEpsilon ? x / y : 0.0;
}

inline double remainder64(double x, double y) noexcept {
    const int64_t n = trunc64(y);
    if (n == 0) return 0.0;
    if (n == -1) return 0.0;  // also covers INT64_MIN % -1, which would trap
    return static_cast<double>(trunc64(x) % n);
}

inline double bitOr(double x, double y) noexcept {
    return static_cast<double>(trunc64(x) | trunc64(y));
}

inline double bitAnd(double x, double y) noexcept {
    return static_cast<double>(trunc64(x) & trunc64(y));
}

inline double power(double x, double y) noexcept {
    if (std::fabs(x) >= kTruthEpsilon || y >= 0.0) {
        const double r = std::pow(x, y);
        return std::isnan(r) ? 0.0 : r;
    }
    return 0.0;
}

inline double negate(double x) noexcept { return -x; }

inline double guardedAsin(double x) noexcept { return std::fabs(x) > 1.0 ? 0.0 : std::asin(x); }
inline double guardedAcos(double x) noexcept { return std::fabs(x) > 1.0 ? 0.0 : std::acos(x); }
inline double guardedLog(double x) noexcept { return x <= 0.0 ? 0.0 : std::log(x); }
inline double guardedLog10(double x) noexcept { return x <= 0.0 ? 0.0 : std::log10(x); }

inline double sign(double x) noexcept {
    if (x == 0.0) return 0.0;
    return x < 0.0 ? -1.0 : 1.0;
}

inline double minimum(double x, double y) noexcept { return x < y ? x : y; }
inline double maximum(double x, double y) noexcept { return x > y ? x : y; }

inline double invsqrt(double x) noexcept {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits = 0x5FE6EB50C7B537A9ULL - (bits >> 1);
    double y0;
    std::memcpy(&y0, &bits, sizeof y0);
    const double r = ((y0 * y0) * (x * -0.5) + 1.5) * y0;
    return std::isnan(r) ? 0.0 : r;
}

inline double sigmoid(double x, double y) noexcept {
    const double t = std::exp((-x) * y) + 1.0;
    return t > kBoolEpsilon ? 1.0 / t : 0.0;
}

inline double equal(double x, double y) noexcept {
    return boolValue(std::fabs(x - y) < kTruthEpsilon);
}
inline double notEqual(double x, double y) noexcept {
    return boolValue(std::fabs(x - y) > kTruthEpsilon);
}
inline double logicalNot(double x) noexcept { return boolValue(std::fabs(x) < kTruthEpsilon); }
inline double band(double x, double y) noexcept {
    return boolValue(std::fabs(x) > kBoolEpsilon && std::fabs(y) > kBoolEpsilon);
}
inline double bor(double x, double y) noexcept {
    return boolValue(std::fabs(x) > kBoolEpsilon || std::fabs(y) > kBoolEpsilon);
}

// Loop counts: trunc64, capped; 0 or less means the body never runs.
inline int64_t loopCount(double x) noexcept {
    const int64_t n = trunc64(x);
    return n > kLoopCap ? kLoopCap : n;
}

}  // namespace xev
