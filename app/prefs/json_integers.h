#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace vorlind::json_integers {

// A whole number within 64 bits: a JSON integer, or a number with no fraction. The stores'
// files and the service both write counts and times as whichever the writer had.
std::optional<std::int64_t> exact(const nlohmann::json& v);

// A number of any kind, truncated toward zero, within 64 bits.
std::optional<std::int64_t> truncated(const nlohmann::json& v);

}  // namespace vorlind::json_integers
