/*
 * Builds load and save closures over a SettingsStore, each holding the store by reference and its
 * key parts by value. Saving writes plain JSON; loading tests the JSON type before converting, so
 * an unset key or a value of another shape reads as nothing stored.
 */
#include "visualizer/engine/settings_persistence.h"

namespace visualizer {

PresetQualityPersistence calibrationPersistence(SettingsStore& store, std::string key) {
    PresetQualityPersistence p;
    p.load = [&store, key](std::string& text) {
        const nlohmann::json stored = store.value(key);
        // The null of an unset key is no string either, so the caller gets false and its text
        // stays as it was.
        if (!stored.is_string()) return false;
        text = stored.get<std::string>();
        return true;
    };
    p.save = [&store, key](const std::string& text) { store.setValue(key, text); };
    return p;
}

std::string adaptiveScalerKey(const std::string& keyNamespace, const std::string& profile,
                              const std::string& presetName) {
    return "AdaptiveScaler." + keyNamespace + "." + profile + "." + presetName;
}

bool adaptiveScalerEntryFrom(const nlohmann::json& value, AdaptiveScalerCacheEntry& entry) {
    if (!value.is_array() || value.size() < 3) return false;
    // All three elements are tested before the entry is written, so a rejected value such as [2,
    // 1, 1.0] or [2, 1, true] leaves it untouched. Elements after the third are ignored.
    for (std::size_t i = 0; i < 3; ++i) {
        if (!value[i].is_number_integer()) return false;
    }
    entry.resolutionStep = value[0].get<int>();
    entry.meshStep = value[1].get<int>();
    entry.halfRate = value[2].get<int>() != 0;
    return true;
}

AdaptiveScalerPersistence adaptiveScalerPersistence(SettingsStore& store,
                                                    std::string keyNamespace) {
    AdaptiveScalerPersistence p;
    p.load = [&store, keyNamespace](const std::string& profile, const std::string& presetName,
                                    AdaptiveScalerCacheEntry& entry) {
        return adaptiveScalerEntryFrom(
            store.value(adaptiveScalerKey(keyNamespace, profile, presetName)), entry);
    };
    p.save = [&store, keyNamespace](const std::string& profile, const std::string& presetName,
                                    const AdaptiveScalerCacheEntry& entry) {
        store.setValue(
            adaptiveScalerKey(keyNamespace, profile, presetName),
            nlohmann::json::array({entry.resolutionStep, entry.meshStep, entry.halfRate ? 1 : 0}));
    };
    return p;
}

}  // namespace visualizer
