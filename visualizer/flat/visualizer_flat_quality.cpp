// The preset-quality functions of the flat interface: the cost table, the limit and the
// calibration, with the deck's blacklist following the limit.

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "engine/foundation/logger.h"
#include "visualizer/flat/keyed_text_store.h"
#include "visualizer/flat/visualizer_handle.h"

namespace {

constexpr const char* kTag = "Viz";

}  // namespace

extern "C" {

// Returns false for a null argument or a file that cannot be opened, and in both cases the
// controller is not touched, so whatever table it held stays in force. Once the file opens, the
// result is the controller's own verdict on the contents.
bool visualizer_load_preset_costs(VisualizerEngine* h, const char* path) {
    if (h == nullptr || path == nullptr) return false;
    std::ifstream input(path, std::ios::binary);
    if (!input.is_open()) {
        logInfo(kTag, "preset costs: %s missing — filtering disabled", path);
        return false;
    }
    const bool loaded = h->qualityController.loadCostTable(input);
    // Logged whether or not the load succeeded; the count is what the controller holds after the
    // attempt.
    logInfo(kTag, "preset costs: %zu entries from %s", h->qualityController.costEntryCount(), path);
    return loaded;
}

void visualizer_attach_preset_calibration(VisualizerEngine* h, const char* key) {
    if (h == nullptr || key == nullptr) return;
    // Both callbacks share this store through their captured pointers, so it lives as long as
    // either callback does and needs no owner in the handle.
    auto store =
        std::make_shared<visualizer::KeyedTextStore>(visualizer::KeyedTextStore::defaultPath());
    // Copied because the callbacks outlive this call, while the caller's key pointer need not.
    const std::string name = key;
    visualizer::PresetQualityPersistence persistence;
    persistence.load = [store, name](std::string& text) { return store->load(name, text); };
    persistence.save = [store, name](const std::string& text) { store->save(name, text); };
    const visualizer::CalibrationAttachResult result =
        h->qualityController.attachCalibration(std::move(persistence));
    // Nothing stored and nothing rejected means there is no news to log. A discarded record goes
    // on to write both messages below.
    if (!result.loaded && !result.discarded) return;
    if (result.discarded) {
        logInfo(kTag, "preset calibration: discarded — recorded against a different cost table");
    }
    logInfo(kTag, "preset calibration: %d presets, fit %s (a=%.3f b=%.3f), last cutoff %d",
            result.observedCount, result.usable ? "usable" : "not yet usable",
            static_cast<double>(result.a), static_cast<double>(result.b), result.lastCutoff);
}

// Applies the limit, rebuilds the deck's blacklist from it and returns how many presets remain.
// Without an engine it returns 0 before reaching the controller, so the limit is not remembered
// and must be set again once the engine exists.
int visualizer_set_preset_cost_limit(VisualizerEngine* h, int limit) {
    if (h == nullptr || !h->engine) return 0;
    const visualizer::PresetLimitResult result = h->qualityController.setLimit(limit);
    if (result.autoMode) {
        logInfo(kTag,
                "preset quality Auto: cutoff %d (was %d) from %d presets, a=%.3f b=%.3f "
                "spread=%.2f, budget %.0fms",
                result.cutoff, result.previousCutoff, result.calibratedPresets,
                static_cast<double>(result.a), static_cast<double>(result.b),
                static_cast<double>(result.spread),
                static_cast<double>(visualizer::PresetQualityController::kAutoBudgetMs));
    }
    const int total = h->engine->navigation().deck().presetCount();
    // With no cost entries there is nothing to filter by: the deck's blacklist is left as it is
    // and the full count is returned.
    if (h->qualityController.costEntryCount() == 0) return total;
    // Has to follow setLimit above, so that the names reflect the new limit, or the cutoff chosen
    // in auto mode.
    const std::vector<std::string> excluded = h->qualityController.excludedNames();
    h->engine->navigation().deck().setBlacklist(excluded);
    // With 500 presets and 120 excluded names this gives 380. The names are not matched against
    // the deck here, so the list can be longer than the deck; 120 names against 100 presets would
    // give -20, which is clamped to 0.
    const int kept = std::max(0, total - static_cast<int>(excluded.size()));
    logInfo(kTag, "preset cost limit %d%s: keeping %d of %d (%zu filtered)", result.limit,
            result.autoMode ? " (auto)" : "", kept, total, excluded.size());
    return kept;
}

int visualizer_get_auto_preset_cost_limit(VisualizerEngine* h) {
    return h == nullptr ? visualizer::PresetCalibration::kNoFitCutoff
                        : h->qualityController.previewAutoCutoff();
}

// A null handle filters nothing, so the caller's total comes straight back.
int visualizer_get_preset_offered_count_at(VisualizerEngine* h, int limit, int total) {
    return h == nullptr ? total : h->qualityController.offeredCountAt(limit, total);
}

int visualizer_get_preset_offered_count(VisualizerEngine* h, int total) {
    return h == nullptr ? total : h->qualityController.offeredCount(total);
}

// Reports at most 60: a count of 45 is returned as 45, a count of 75 as 60.
int visualizer_get_preset_calibration_count(VisualizerEngine* h) {
    return h == nullptr ? 0 : std::min(60, h->qualityController.calibrationCount());
}

// Anything that cannot be judged counts as offered. The order of the tests matters, as it keeps a
// null handle or name from reaching the controller.
bool visualizer_is_preset_offered(VisualizerEngine* h, const char* name) {
    return h == nullptr || name == nullptr || h->qualityController.isOffered(name);
}

// Turns the scaler's present state into one calibration sample. It only reads the scaler, so call
// it while those values still describe the frame that frameMs measured.
void visualizer_record_calibration_frame(VisualizerEngine* h, AdaptiveScaler* s,
                                         const char* presetName, bool countAtHalfRate,
                                         bool sampling, float frameMs) {
    if (h == nullptr || s == nullptr || presetName == nullptr) return;
    // Bounds the index into scaleSteps_ to at most 8, and also serves as the step that counts as
    // full resolution below.
    const int cappedStep = std::min(s->maxResolutionStep(), 8);
    const float c = visualizer::AdaptiveScaler::scaleSteps_[cappedStep];
    visualizer::CalibrationFrame frame;
    frame.presetName = presetName;
    frame.frameMs = frameMs;
    // The cast makes the multiplication floating-point, so large sizes cannot wrap as an integer
    // product would. A 1280 by 720 drawable gives 0.9216.
    frame.currentMegapixels = static_cast<float>(static_cast<double>(s->drawableWidth()) *
                                                 s->drawableHeight() / 1'000'000.0);
    // The scale applies to both sides, hence c twice: 1920 by 1080 at c = 0.5 gives 2.0736 * 0.25
    // = 0.5184 megapixels.
    frame.referenceMegapixels = static_cast<float>(static_cast<double>(s->nativeWidth()) *
                                                   s->nativeHeight() * c * c / 1'000'000.0);
    frame.detailIntact = s->shapeLimit() == 0 && s->meshStep() > 0;
    // Stricter than detailIntact: the frame must also run at full rate and sit exactly on the
    // capped step.
    frame.atFullResolution =
        frame.detailIntact && !s->halfRate() && s->resolutionStep() == cappedStep;
    frame.halfRate = s->halfRate();
    frame.acceptHalfRate = countAtHalfRate;
    frame.sampling = sampling;
    h->qualityController.onFrame(frame);
}

void visualizer_flush_preset_calibration(VisualizerEngine* h) {
    if (h != nullptr) h->qualityController.flush();
}

void visualizer_reset_preset_calibration_window(VisualizerEngine* h) {
    if (h != nullptr) h->qualityController.resetSampler();
}

}  // extern "C"
