// The host's cost table file and the stored calibration text: any bytes are read without a
// crash, and a text the calibration writes reads back to the cutoff it was written with.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "visualizer/engine/preset_calibration.h"
#include "visualizer/engine/preset_cost_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream tableInput(text);
    const visualizer::PresetCostTable table = visualizer::parseCostTable(tableInput);
    for (const auto& [name, entry] : table.entries) {
        if (name.empty() || entry.cost < 0 || entry.cost > 100 || !(entry.pixelCost >= 0.0f) ||
            !(entry.fixedCost >= 0.0f)) {
            std::abort();
        }
    }

    visualizer::PresetCalibration calibration;
    std::istringstream calibrationInput(text);
    const int32_t cutoff = calibration.deserialize(calibrationInput, table.tableId);
    if (cutoff < -1 || cutoff > 100) std::abort();
    if (cutoff >= 0) {
        const std::string again = calibration.serialize(cutoff, table.tableId);
        visualizer::PresetCalibration back;
        std::istringstream in(again);
        if (back.deserialize(in, table.tableId) != cutoff) std::abort();
    }
    return 0;
}
