#pragma once

// Learns on this machine how a preset's render time grows with its cost score, and turns
// that into a cost cutoff for a frame budget. The sampler watches the frames of the preset
// on screen, waits for a stable render size, takes the median of a run of frame times and
// corrects it to the reference size with the cost table's pixel model; the calibration
// keeps one smoothed time per preset, fits ln(time) = a ln(cost) + b through them by
// medians, moves its stored fit in small steps only, and keeps a three-line summary text.
//
// Both classes are owned by PresetQualityController, which calls them under its state
// lock; they take no lock themselves.

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "visualizer/engine/preset_cost_table.h"

namespace visualizer {

struct CalibrationFrame {
    std::string presetName;
    float frameMs = 0.0f;
    float currentMegapixels = 0.0f;
    float referenceMegapixels = 0.0f;
    bool detailIntact = false;
    bool atFullResolution = false;
    bool halfRate = false;
    bool acceptHalfRate = false;
    bool sampling = false;
};

struct PresetCostObservation {
    float frameMs = 0.0f;
    int32_t cost = 0;
    int32_t count = 0;
};

struct PresetCalibrationFit {
    float a = 0.0f;
    float b = 0.0f;
    int32_t points = 0;
    float spread = 0.0f;
    bool usable = false;
};

class PresetCalibration {
public:
    struct Point {
        float x = 0.0f;  // ln(cost)
        float y = 0.0f;  // ln(time)
    };

    static constexpr int32_t kMaxPresetCount = 60;
    // Auto's cutoff before anything is measured here: presets up to three times an empty
    // preset's frame (cost 20 on the table's scale), and the base of the ceiling a fit of few
    // presets may reach.
    static constexpr int32_t kNoFitCutoff = 60;
    static constexpr const char* kHeader = "# vorlind preset calibration v2 (summary only)\n";

    void observe(const std::string& name, int32_t cost, float frameMs);
    PresetCalibrationFit computeFit() const;
    void refit();
    int32_t cutoffFor(const PresetCalibrationFit& fit, float budgetMs, int32_t previous) const;
    int32_t previewCutoff(float budgetMs, int32_t previous) const;
    std::string serialize(int32_t cutoff, uint64_t tableId) const;
    // The cutoff to restore, or -1 (also when the text is rejected).
    int32_t deserialize(std::istream& input, uint64_t expectedTableId);

    // Observed presets plus the prior count, at most 60.
    int32_t presetCount() const;

    static float medianX(const std::vector<Point>& points, std::size_t from, std::size_t to);
    static float medianY(const std::vector<Point>& points, std::size_t from, std::size_t to);
    static float medianOf(std::vector<float>& values);

    std::map<std::string, PresetCostObservation> observations;
    int32_t priorCount = 0;
    bool discarded = false;
    PresetCalibrationFit fit;
};

// Sampler codes.
enum CalibrationCode : int32_t {
    kCalibrationTaken = 0,
    kCalibrationObserved = 1,
    kCalibrationOff = 2,
    kCalibrationNotInTable = 3,
    kCalibrationDetailReduced = 4,
    kCalibrationHalfRate = 5,
    kCalibrationNoPixelModel = 6,
    kCalibrationUnusable = 7,
};

class PresetCalibrationSampler {
public:
    static constexpr int32_t kSettleFrames = 40;
    static constexpr std::size_t kWindow = 48;

    int32_t onFrame(const CalibrationFrame& frame, const PresetCostTable& table,
                    PresetCalibration& calibration);
    // Empties the window; the preset name stays.
    void resetWindow();

    std::string presetName;
    int32_t stableFrames = 0;
    std::vector<float> samples;
    float lastMegapixels = 0.0f;
};

}  // namespace visualizer
