/*
 * Turns cost-table text into a map from preset name to entry, plus a fingerprint of the records it
 * accepted. Each line is cut at its first three tabs and checked field by field, and the caller's
 * name and entry are written only once every check has passed. The fingerprint takes in accepted
 * lines in file order, so moving a record changes it, while editing a '#' line does not.
 */
#include "visualizer/engine/preset_cost_table.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace visualizer {

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// The whole field converts as strtod reads it; an empty field reads as 0.
bool parseModelField(const std::string& field, float& out) {
    if (field.empty()) {
        out = 0.0f;
        return true;
    }
    const char* begin = field.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    // strtod stops at the first character it cannot use, so "1.5x" ends early and is refused.
    if (end != begin + field.size()) return false;
    if (std::isnan(value) || value < 0.0) return false;
    out = static_cast<float>(value);
    return true;
}

}  // namespace

bool parseCostRecord(const std::string& line, std::string& name, PresetCostEntry& entry) {
    const std::size_t t1 = line.find('\t');
    if (t1 == std::string::npos) return false;
    const std::size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) return false;
    // Only the first three tabs separate fields; any later tab belongs to the name.
    const std::size_t t3 = line.find('\t', t2 + 1);
    if (t3 == std::string::npos) return false;

    const std::string costField = line.substr(0, t1);
    if (costField.empty()) return false;
    char* end = nullptr;
    // strtol leaves errno alone on success, so an old ERANGE would reject a good number.
    errno = 0;
    const long cost = std::strtol(costField.c_str(), &end, 10);
    if (end != costField.c_str() + costField.size() || errno == ERANGE) return false;
    if (cost < 0 || cost > 100) return false;

    PresetCostEntry parsed;
    parsed.cost = static_cast<int32_t>(cost);
    if (!parseModelField(line.substr(t1 + 1, t2 - t1 - 1), parsed.pixelCost)) return false;
    if (!parseModelField(line.substr(t2 + 1, t3 - t2 - 1), parsed.fixedCost)) return false;
    std::string parsedName = line.substr(t3 + 1);
    if (parsedName.empty()) return false;
    name = std::move(parsedName);
    entry = parsed;
    return true;
}

PresetCostTable parseCostTable(std::istream& input) {
    PresetCostTable table;
    uint64_t fingerprint = kFnvOffset;
    std::string line;
    while (std::getline(input, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::string name;
        PresetCostEntry entry;
        if (!parseCostRecord(line, name, entry)) continue;
        for (const char c : line) {
            // The cast keeps bytes above 127 from sign-extending into the upper bits.
            fingerprint ^= static_cast<unsigned char>(c);
            fingerprint *= kFnvPrime;
        }
        // Marks the record's end, so the same bytes divided differently between lines hash
        // differently. A record that a later one replaces still counts.
        fingerprint = fingerprint * 31u + 1u;
        table.entries[name] = entry;
    }
    table.tableId = table.entries.empty() ? 0 : fingerprint;
    return table;
}

std::vector<std::string> PresetCostTable::namesAbove(int32_t limit) const {
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries) {
        if (entry.cost > limit) names.push_back(name);
    }
    return names;
}

}  // namespace visualizer
