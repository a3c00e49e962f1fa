#pragma once

// The cost table: for each preset (by display name) a cost score from 0 to 100 and a linear
// model of its render time over pixel count (time = pixelCost x megapixels + fixedCost, in
// the table's own unit; only its ratios are used). The host supplies it as a text file of
// TAB-separated records.

#include <cstdint>
#include <istream>
#include <string>
#include <unordered_map>
#include <vector>

namespace visualizer {

struct PresetCostEntry {
    int32_t cost = 0;
    float pixelCost = 0.0f;
    float fixedCost = 0.0f;
};

struct PresetCostTable {
    std::unordered_map<std::string, PresetCostEntry> entries;
    // Fingerprint of the accepted lines; 0 for a table without entries.
    uint64_t tableId = 0;

    // Names whose cost is greater than the limit, in the map's order.
    std::vector<std::string> namesAbove(int32_t limit) const;
};

// Lines "cost\tpixelCost\tfixedCost\tname"; '#' lines, blank lines and malformed records
// are skipped, and a later record for a name replaces the earlier one.
PresetCostTable parseCostTable(std::istream& input);

// One record line, or false when the line is not an accepted record.
bool parseCostRecord(const std::string& line, std::string& name, PresetCostEntry& entry);

}  // namespace visualizer
