#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlind::base64 {

// RFC 4648 base64 with padding, the text form of byte values in the user defaults file.
std::string encode(const std::vector<std::uint8_t>& bytes);
// Strict: padded to a multiple of four, no whitespace, no bits after the last byte; none for
// anything else.
std::optional<std::vector<std::uint8_t>> decode(const std::string& text);

}  // namespace vorlind::base64
