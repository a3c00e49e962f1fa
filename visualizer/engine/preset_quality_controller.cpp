/*
 * Decides which presets are offered by comparing their table cost with limit_, which the host sets
 * or the calibration predicts. Frames pass through the sampler into the calibration, but its fit
 * reaches limit_ only when setLimit gets a negative value, so measuring alone leaves the limit as
 * it was. Saved calibrations are tied to the cost table's id, so the table has to be loaded before
 * attachCalibration.
 */
#include "visualizer/engine/preset_quality_controller.h"

#include <sstream>

namespace visualizer {

// Parsing runs before the lock, so a slow stream does not hold up onFrame. The new table replaces
// the old one even when it is empty and false is returned.
bool PresetQualityController::loadCostTable(std::istream& input) {
    PresetCostTable table = parseCostTable(input);
    std::lock_guard<std::mutex> lock(stateMutex);
    costTable = std::move(table);
    return !costTable.entries.empty();
}

CalibrationAttachResult PresetQualityController::attachCalibration(
    PresetQualityPersistence callbacks) {
    std::lock_guard<std::mutex> lock(stateMutex);
    persistence = std::move(callbacks);
    CalibrationAttachResult result;
    if (!persistence.load) return result;
    std::string text;
    // The load callback runs with stateMutex held, so it must not call back into this controller.
    if (!persistence.load(text) || text.empty()) return result;
    result.loaded = true;
    std::istringstream in(text);
    result.lastCutoff = calibration.deserialize(in, costTable.tableId);
    // A negative cutoff keeps the earlier one; limit_ is not touched here, even in Auto.
    if (result.lastCutoff >= 0) lastAutoCutoff_ = result.lastCutoff;
    result.discarded = calibration.discarded;
    result.observedCount = static_cast<int32_t>(calibration.observations.size());
    result.usable = calibration.fit.usable;
    result.a = calibration.fit.a;
    result.b = calibration.fit.b;
    return result;
}

PresetLimitResult PresetQualityController::setLimit(int32_t value) {
    PresetLimitResult result;
    std::function<void(const std::string&)> save;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Zero is a fixed limit; only negative values select Auto. A fixed limit leaves
        // lastAutoCutoff_ alone, and with save and text still empty nothing is written.
        autoMode_ = value < 0;
        result.previousCutoff = lastAutoCutoff_;
        if (value >= 0) {
            limit_ = value;
        } else {
            calibration.refit();
            const int32_t cutoff =
                calibration.cutoffFor(calibration.fit, kAutoBudgetMs, lastAutoCutoff_);
            lastAutoCutoff_ = limit_ = cutoff;
            if (costTable.tableId != 0) {
                text = calibration.serialize(cutoff, costTable.tableId);
                save = persistence.save;
            }
            observationsSinceSave = 0;
        }
        result.limit = limit_;
        result.autoMode = autoMode_;
        result.cutoff = lastAutoCutoff_;
        result.calibratedPresets = calibration.presetCount();
        result.a = calibration.fit.a;
        result.b = calibration.fit.b;
        result.spread = calibration.fit.spread;
    }
    writeCalibration(save, text);
    return result;
}

std::vector<std::string> PresetQualityController::excludedNames() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (costTable.entries.empty()) return {};
    return costTable.namesAbove(limit_);
}

bool PresetQualityController::isOffered(const std::string& name) {
    std::lock_guard<std::mutex> lock(stateMutex);
    const auto found = costTable.entries.find(name);
    // A preset missing from the table is offered, and so is one that costs exactly the limit.
    return found == costTable.entries.end() || found->second.cost <= limit_;
}

// The caller holds stateMutex, which is not recursive, so this must not lock it again. A total of
// 200 with 30 names above the cutoff gives 170.
int32_t PresetQualityController::offeredCountAtLocked(int32_t at, int32_t total) const {
    if (costTable.entries.empty()) return total;
    return total - static_cast<int32_t>(costTable.namesAbove(at).size());
}

int32_t PresetQualityController::offeredCountAt(int32_t at, int32_t total) {
    std::lock_guard<std::mutex> lock(stateMutex);
    return offeredCountAtLocked(at, total);
}

int32_t PresetQualityController::offeredCount(int32_t total) {
    std::lock_guard<std::mutex> lock(stateMutex);
    return offeredCountAtLocked(limit_, total);
}

int32_t PresetQualityController::previewAutoCutoff() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return calibration.previewCutoff(kAutoBudgetMs, lastAutoCutoff_);
}

int32_t PresetQualityController::calibrationCount() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return calibration.presetCount();
}

std::size_t PresetQualityController::costEntryCount() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return costTable.entries.size();
}

int32_t PresetQualityController::onFrame(const CalibrationFrame& frame) {
    std::function<void(const std::string&)> save;
    std::string text;
    int32_t code = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        code = sampler.onFrame(frame, costTable, calibration);
        if (code != kCalibrationObserved) return code;
        const int32_t before = observationsSinceSave++;
        // The count before this observation is compared: the eighth sees 7, which is not below 7,
        // and saves. While the table id is 0 nothing is saved and the count keeps growing.
        if (before < kSaveEvery - 1 || costTable.tableId == 0) return code;
        calibration.refit();
        text = calibration.serialize(lastAutoCutoff_, costTable.tableId);
        save = persistence.save;
        observationsSinceSave = 0;
    }
    writeCalibration(save, text);
    return code;
}

// Saves whatever the count is, even with nothing new observed, and restarts the count towards
// onFrame's next save.
void PresetQualityController::flush() {
    std::function<void(const std::string&)> save;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!persistence.save || costTable.tableId == 0) return;
        calibration.refit();
        text = calibration.serialize(lastAutoCutoff_, costTable.tableId);
        save = persistence.save;
        observationsSinceSave = 0;
    }
    writeCalibration(save, text);
}

void PresetQualityController::resetSampler() {
    std::lock_guard<std::mutex> lock(stateMutex);
    sampler.presetName.clear();
    sampler.resetWindow();
}

int32_t PresetQualityController::limit() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return limit_;
}

bool PresetQualityController::autoMode() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return autoMode_;
}

int32_t PresetQualityController::lastAutoCutoff() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return lastAutoCutoff_;
}

void PresetQualityController::writeCalibration(const std::function<void(const std::string&)>& save,
                                               const std::string& text) {
    if (!save || text.empty()) return;
    // Held during the callback, so a save callback must not itself cause another save on the same
    // thread.
    std::lock_guard<std::mutex> lock(saveMutex);
    save(text);
}

}  // namespace visualizer
