/*
 * Allocates the shared value out of line, where nlohmann::json is a complete type.
 */
#include "engine/foundation/pref_json.h"

#include <nlohmann/json.hpp>

namespace player {

PrefJson::PrefJson() : value_(std::make_shared<const nlohmann::json>()) {}

PrefJson::PrefJson(nlohmann::json value)
    : value_(std::make_shared<const nlohmann::json>(std::move(value))) {}

}  // namespace player
