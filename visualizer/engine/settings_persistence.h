#pragma once

// The persistence callbacks of the quality controller and the adaptive scaler over the
// host's settings store (on Linux, the app's JSON user defaults): the calibration summary
// as one string value under a key the host names, and the scaler's per-preset steps under
// "AdaptiveScaler." + namespace + "." + profile + "." + preset name as an array of three
// integers (resolution step, mesh step, half rate as 0 or 1).

#include <string>

#include <nlohmann/json.hpp>

#include "visualizer/engine/adaptive_scaler.h"
#include "visualizer/engine/preset_quality_controller.h"

namespace visualizer {

// Typed values by key; null for a key that is not set. The callbacks built here call it
// from the render thread (frame measurements, preset changes) and from the host's
// threads, so an implementation serialises its own access.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual nlohmann::json value(const std::string& key) = 0;
    virtual void setValue(const std::string& key, const nlohmann::json& value) = 0;
};

// The store must outlive the callbacks.
PresetQualityPersistence calibrationPersistence(SettingsStore& store, std::string key);
AdaptiveScalerPersistence adaptiveScalerPersistence(SettingsStore& store, std::string keyNamespace);

std::string adaptiveScalerKey(const std::string& keyNamespace, const std::string& profile,
                              const std::string& presetName);
// The entry of a stored value: at least three integer elements.
bool adaptiveScalerEntryFrom(const nlohmann::json& value, AdaptiveScalerCacheEntry& entry);

}  // namespace visualizer
