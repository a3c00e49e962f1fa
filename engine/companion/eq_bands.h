#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace player {

// Splits at every ','; pieces are not trimmed; empty pieces between commas and a leading
// empty piece remain; a trailing comma adds no piece; an empty text gives an empty list.
std::vector<std::string> splitCsv(std::string_view text);

// A number as the band routes read it: leading blanks skipped, text after the number
// ignored; none when the piece holds no number or one that is not finite.
std::optional<double> leadingDouble(std::string_view text);

struct ParsedBand {
    double frequency = 0;
    double gain = 0;
    double q = 0;
    int32_t filterType = 0;
};

// Bands from "f,g,q,f,g,q,..." taken three at a time: a triple with a piece that is not a
// number is skipped, one or two pieces left over are ignored. `filters` (when given) sets
// the i-th band's type from its i-th integer, counted against the bands kept.
std::vector<ParsedBand> parseBands(std::string_view bands, const std::string* filters);

}  // namespace player
