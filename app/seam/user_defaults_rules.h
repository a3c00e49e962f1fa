#pragma once

// How a stored JSON value reads as each type of the user defaults. Numbers and flags read
// as one another (a flag stored by one writer is an integer to another, as the platform's
// user defaults allow); texts, byte values and documents read only as themselves. A value
// that cannot be read as the type asked for reads as absent, like a missing key.

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/seam/base64.h"

namespace vorlind::defaults_rules {

// Byte values are stored as an object with this one member holding their base64 text.
inline constexpr const char* kBytesMember = "$base64";

inline std::optional<bool> readBool(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    return std::nullopt;
}

inline std::optional<std::int64_t> readInt(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        // 2^63 is the first double beyond the range.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

inline std::optional<std::uint64_t> readUnsigned(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d) || d < 0.0 || d >= 18446744073709551616.0) return std::nullopt;
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

inline std::optional<double> readDouble(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

inline std::optional<std::string> readString(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

inline nlohmann::json bytesValue(const std::vector<std::uint8_t>& bytes) {
    return nlohmann::json{{kBytesMember, base64::encode(bytes)}};
}

inline std::optional<std::vector<std::uint8_t>> readBytes(const nlohmann::json& v) {
    if (!v.is_object() || v.size() != 1) return std::nullopt;
    auto it = v.find(kBytesMember);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return base64::decode(it->get<std::string>());
}

}  // namespace vorlind::defaults_rules
