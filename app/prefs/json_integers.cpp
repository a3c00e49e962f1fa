/*
 * Reads JSON numbers as 64-bit signed integers and returns none instead of wrapping or
 * overflowing. Both entry points send floats through ofDouble and everything else through
 * ofInteger, differing only in what they do with a fraction.
 */
#include "app/prefs/json_integers.h"

#include <cmath>

namespace vorlind::json_integers {

namespace {

// 2^63 is the first double beyond the range.
constexpr double kInt64Limit = 9223372036854775808.0;

std::optional<std::int64_t> ofDouble(double d) {
    // The lower bound is inclusive because -2^63 fits. The upper one is exclusive, since casting
    // 2^63 would be undefined.
    if (!std::isfinite(d) || d < -kInt64Limit || d >= kInt64Limit) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> ofInteger(const nlohmann::json& v) {
    // Tested first because is_number_integer is also true for unsigned values, and those above
    // INT64_MAX must be refused.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> exact(const nlohmann::json& v) {
    if (!v.is_number_float()) return ofInteger(v);
    const double d = v.get<double>();
    // 3.0 passes and 3.5 does not. NaN is refused here too, as it never equals itself; infinity
    // passes and is stopped in ofDouble.
    if (std::trunc(d) != d) return std::nullopt;
    return ofDouble(d);
}

std::optional<std::int64_t> truncated(const nlohmann::json& v) {
    if (!v.is_number_float()) return ofInteger(v);
    return ofDouble(std::trunc(v.get<double>()));
}

}  // namespace vorlind::json_integers
