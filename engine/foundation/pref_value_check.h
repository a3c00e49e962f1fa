#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace player {

struct PrefSpec;

// Whether the row stores text (a string row, or choices that are texts): what a remote
// editor sends for it is the text as it came.
bool isTextPref(const PrefSpec& row);

// `value` as the row's type stores it, or nothing when it is of another type: a bool row
// takes a boolean (or 0 or 1), an int or bytes row an integer (a finite number is truncated
// toward zero, as the typed getters read it), a double row a finite number, a text row a
// string, and a row of other choices a value of its default's kind.
std::optional<nlohmann::json> valueOfPrefType(const PrefSpec& row, const nlohmann::json& value);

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
