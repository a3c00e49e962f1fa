#pragma once

#include <string_view>

namespace visualizer {

// True when a sorts before b in the deck's name order: letters without regard to case
// (bytes 0x80 and up before ASCII), runs of digits by value, and of equal values the run
// with more leading zeros first. A strict weak ordering, so it can drive std::sort.
bool naturalCompare(std::string_view a, std::string_view b);

}  // namespace visualizer
