#pragma once

// The cost filter: holds the cost table and a cost limit (a number the host picks, or Auto:
// the cutoff the calibration predicts for a 33 ms frame budget), feeds the calibration the
// per-frame measurements and hands its summary text to the host through two callbacks.
// It does not touch the deck: the caller gives excludedNames() to the deck's blacklist.
//
// Threads: onFrame and resetSampler come from the render thread, everything else from the
// host's threads; stateMutex serialises them all. The save callback runs after stateMutex
// is released, under saveMutex, with copies taken under the state lock, so two saves never
// overlap and the state is free while the host stores.

#include <cstdint>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <vector>

#include "visualizer/engine/preset_calibration.h"
#include "visualizer/engine/preset_cost_table.h"

namespace visualizer {

struct PresetQualityPersistence {
    // Fills the text and returns true when one is stored.
    std::function<bool(std::string&)> load;
    std::function<void(const std::string&)> save;
};

struct CalibrationAttachResult {
    bool loaded = false;
    bool discarded = false;
    int32_t observedCount = 0;
    bool usable = false;
    float a = 0.0f;
    float b = 0.0f;
    int32_t lastCutoff = -1;
};

struct PresetLimitResult {
    int32_t limit = 0;
    bool autoMode = false;
    int32_t cutoff = 0;
    int32_t previousCutoff = 0;
    int32_t calibratedPresets = 0;  // presets the calibration has observed
    float a = 0.0f;
    float b = 0.0f;
    float spread = 0.0f;
};

class PresetQualityController {
public:
    static constexpr float kAutoBudgetMs = 33.0f;
    static constexpr int32_t kSaveEvery = 8;

    bool loadCostTable(std::istream& input);
    CalibrationAttachResult attachCalibration(PresetQualityPersistence persistence);
    // Negative: Auto.
    PresetLimitResult setLimit(int32_t value);
    std::vector<std::string> excludedNames();
    bool isOffered(const std::string& name);
    int32_t offeredCountAt(int32_t limit, int32_t total);
    int32_t offeredCount(int32_t total);
    int32_t previewAutoCutoff();
    int32_t calibrationCount();
    std::size_t costEntryCount();
    int32_t onFrame(const CalibrationFrame& frame);
    void flush();
    void resetSampler();

    int32_t limit();
    bool autoMode();
    int32_t lastAutoCutoff();

    // Without stateMutex; nothing happens for an empty callback or text.
    void writeCalibration(const std::function<void(const std::string&)>& save,
                          const std::string& text);

private:
    int32_t offeredCountAtLocked(int32_t limit, int32_t total) const;

    std::mutex stateMutex;
    std::mutex saveMutex;
    PresetCostTable costTable;
    PresetCalibration calibration;
    PresetCalibrationSampler sampler;
    PresetQualityPersistence persistence;
    int32_t limit_ = 100;
    bool autoMode_ = false;
    int32_t lastAutoCutoff_ = PresetCalibration::kNoFitCutoff;
    int32_t observationsSinceSave = 0;
};

}  // namespace visualizer
