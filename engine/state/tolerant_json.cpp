/*
 * Reads one member of a JSON object as an integer, an id string or a flag, accepting several JSON
 * types for each. The three readers find the member through one helper, then branch on its stored
 * type. Numbers of every kind go through one conversion that clamps to the target type instead of
 * overflowing.
 */
#include "engine/state/tolerant_json.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace player::lyrics_detail {

namespace {

// The pointer refers into `object` and lasts only as long as that member does. A member holding
// JSON null still gives a pointer; the callers' type checks turn it away.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Casting a double outside the target's range is undefined, so the ends saturate.
template <typename Int>
Int truncated(double value) {
    // NaN fails both comparisons below and would reach the cast.
    if (std::isnan(value)) return 0;
    const double t = std::trunc(value);
    if (t <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    // The comparison must include equality: the largest int64 becomes 2^63 as a double, one past
    // the range, and casting that would be undefined.
    if (t >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(t);
}

template <typename Int>
Int numberAs(const nlohmann::json& v) {
    // This test comes first because is_number_integer is also true for unsigned values, and
    // reading one above 2^63 - 1 as int64 would make it negative. As int32, 4294967295 gives
    // 2147483647.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        const auto max = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
        return u > max ? std::numeric_limits<Int>::max() : static_cast<Int>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
            return std::numeric_limits<Int>::min();
        if (i > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
            return std::numeric_limits<Int>::max();
        return static_cast<Int>(i);
    }
    return truncated<Int>(v.get<double>());
}

// atoi's reading (leading white space, optional sign, digits) without its undefined
// behaviour on overflow: long runs of digits saturate.
std::int32_t leadingInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // One sign at most is taken, so "-+5" stops at the plus and reads as 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Past 2^32 the result is bound to saturate, so further digits cannot matter and `value`
        // stays far from int64 overflow. "99999999999" stops after ten digits and gives
        // 2147483647.
        if (value > std::int64_t{1} << 32) break;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::int32_t jsonInt(const nlohmann::json& object, const std::string& key, std::int32_t fallback) {
    const nlohmann::json* v = member(object, key);
    if (!v) return fallback;
    if (v->is_number()) return numberAs<std::int32_t>(*v);
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_string()) {
        const auto& text = v->get_ref<const std::string&>();
        return text.empty() ? fallback : leadingInt(text);
    }
    return fallback;
}

std::string jsonIdString(const nlohmann::json& object, const std::string& key) {
    const nlohmann::json* v = member(object, key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_unsigned()) return std::to_string(numberAs<std::int64_t>(*v));
    // Going through an integer writes 12345.0 as "12345", without the decimals std::to_string
    // gives a double.
    if (v->is_number()) return std::to_string(numberAs<std::int64_t>(*v));
    return {};
}

bool jsonFlag(const nlohmann::json& object, const std::string& key) {
    const nlohmann::json* v = member(object, key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return numberAs<std::int32_t>(*v) != 0;
    if (v->is_string()) {
        const auto& text = v->get_ref<const std::string&>();
        return text == "1" || text == "true";
    }
    return false;
}

}  // namespace player::lyrics_detail
