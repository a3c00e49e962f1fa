/*
 * Checks a posted preference value against its table row in two independent steps.
 * valueOfPrefType() decides whether the JSON type fits and converts where that is allowed;
 * clampPrefValue() brings a value into the row's limits. The second does not repeat the first: a
 * text sent for an int row passes through it unchanged.
 */
#include "engine/foundation/pref_value_check.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "engine/foundation/known_prefs.h"
#include "engine/foundation/pref_output_device_uid.h"

namespace player {

namespace {

// An integer is returned as it is; 2.9 becomes 2 and -2.7 becomes -2. The 9.0e18 limit lies below
// the int64 maximum of about 9.22e18, so the cast cannot overflow.
std::optional<nlohmann::json> wholeNumber(const nlohmann::json& value) {
    if (value.is_number_integer()) return value;
    if (!value.is_number_float()) return std::nullopt;
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    // As the typed getters read it.
    return nlohmann::json(static_cast<std::int64_t>(std::trunc(d)));
}

}  // namespace

bool isTextPref(const PrefSpec& row) {
    return row.type == PrefType::String ||
           (row.type == PrefType::Enum && row.defaultValue.get().is_string());
}

std::optional<nlohmann::json> valueOfPrefType(const PrefSpec& row, const nlohmann::json& value) {
    if (isTextPref(row)) return value.is_string() ? std::optional(value) : std::nullopt;
    switch (row.type) {
        case PrefType::Bool:
            if (value.is_boolean()) return value;
            // The 0 and 1 of a switch.
            if (value.is_number_integer() && (value == 0 || value == 1))
                return nlohmann::json(value == 1);
            // A floating 1.0 also ends here, as it is not a JSON integer.
            return std::nullopt;
        case PrefType::Double:
            if (value.is_number() && std::isfinite(value.get<double>())) return value;
            return std::nullopt;
        case PrefType::Int:
        case PrefType::Bytes:
        case PrefType::Enum:
        case PrefType::String:
            break;
    }
    // An enum row has no type of its own, so the kind of its default decides. Int and bytes rows,
    // and enums with an integer default, fall through to wholeNumber().
    const nlohmann::json& kind = row.defaultValue.get();
    if (row.type == PrefType::Enum && kind.is_boolean())
        return value.is_boolean() ? std::optional(value) : std::nullopt;
    if (row.type == PrefType::Enum && kind.is_number_float())
        return value.is_number() && std::isfinite(value.get<double>()) ? std::optional(value)
                                                                       : std::nullopt;
    return wholeNumber(value);
}

nlohmann::json clampPrefValue(const std::string& key, const nlohmann::json& value, bool* clamped) {
    bool changed = false;
    // The lambda gives every early return one exit, so `clamped` is written in a single place.
    const auto result = [&]() -> nlohmann::json {
        const PrefSpec* row = findPref(key);
        if (!row) return value;

        if (key == "audio.outputDeviceUid" && value.is_string()) {
            std::string normal = normalizeOutputDeviceUid(value.get_ref<const std::string&>());
            if (normal == value.get_ref<const std::string&>()) return value;
            changed = true;
            return normal;
        }

        if (row->type == PrefType::Enum && !row->openEnum && !row->dynamicOptions &&
            !row->options.empty()) {
            for (const EnumOption& option : row->options) {
                // JSON equality compares numbers across types, so 1.0 matches an option 1 and
                // keeps its own type.
                if (option.value.get() == value) return value;
            }
            changed = true;
            return row->defaultValue.get();
        }

        // The sentinel may lie outside the limits. With min 0 and sentinel -1 on an int row, -1 is
        // kept while -2 becomes 0.
        if (value.is_number() && !(row->hasSentinel() && row->sentinel.get() == value)) {
            const double v = value.get<double>();
            // NaN must be caught first: it passes both limit tests, yet differs from itself, and
            // would reach the integer cast, where it has no defined result.
            if (std::isnan(v)) {
                changed = true;
                return row->defaultValue.get();
            }
            double c = v;
            if (row->min && c < *row->min) c = *row->min;
            if (row->max && c > *row->max) c = *row->max;
            if (c != v) {
                changed = true;
                if (row->type == PrefType::Double) return c;
                return static_cast<std::int64_t>(std::trunc(c));
            }
        }
        return value;
    }();
    if (clamped) *clamped = changed;
    return result;
}

}  // namespace player
