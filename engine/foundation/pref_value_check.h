#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace player {

// Brings a value posted for `key` within what its row of the known-preference table
// allows. An unknown key passes unchanged. The output device id is normalised; a closed
// enum (static options, neither open nor dynamic) accepts only one of its options and
// gives the row's default for anything else; a number other than the row's sentinel is
// clamped into min and max, a double row keeping the clamped double and every other row
// getting it truncated to an integer. A value within limits keeps its JSON type.
// `clamped`, when given, tells whether the result differs from the input.
nlohmann::json clampPrefValue(const std::string& key, const nlohmann::json& value,
                              bool* clamped = nullptr);

}  // namespace player
