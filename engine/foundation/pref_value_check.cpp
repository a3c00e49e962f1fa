#include "engine/foundation/pref_value_check.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "engine/foundation/known_prefs.h"
#include "engine/foundation/pref_output_device_uid.h"

namespace player {

nlohmann::json clampPrefValue(const std::string& key, const nlohmann::json& value, bool* clamped) {
    bool changed = false;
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
                if (option.value.get() == value) return value;
            }
            changed = true;
            return row->defaultValue.get();
        }

        if (value.is_number() && !(row->hasSentinel() && row->sentinel.get() == value)) {
            const double v = value.get<double>();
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
