#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vorlind {
class UserDefaults;
}

// What the engine model pushes into a new engine from the user's saved settings at
// connection. A key that is absent makes no call (the engine keeps its own value); a stored
// value outside what its engine call takes is skipped as if it were absent (the settings
// window never stores one), since clamping it would apply a value the user never chose.
namespace vorlind::settings_restore_rules {

// The saved values, as the user defaults hold them (none: absent or of another type).
struct StoredSettings {
    std::optional<int64_t> sampleRateMode;   // BriskenSampleRateMode
    std::optional<int64_t> fixedSampleRate;  // BriskenFixedSampleRate
    std::optional<int64_t> resamplerQuality;
    std::optional<int64_t> dsdFilterCutoff;
    std::optional<std::string> playerName;
    std::optional<bool> loudnessLeveling;
    std::optional<bool> exclusiveMode;
    std::optional<bool> sweetFades;
    std::optional<double> sweetFadeMaxSec;
    std::optional<int64_t> pauseFadeMs;
    std::optional<int64_t> resumeFadeMs;
    std::optional<int64_t> seekFadeMs;
    std::optional<int64_t> dacSettlingDelayMs;
    std::optional<int64_t> ovraBufferMs;
};

// The engine calls to make, in this order; none: no call.
struct RestorePlan {
    std::optional<std::pair<uint8_t, uint32_t>> sampleRateMode;  // mode, rate
    std::optional<uint8_t> resamplerQuality;
    std::optional<uint8_t> dsdFilterCutoff;
    std::optional<std::string> playerName;
    // No name saved: the engine's own name is read and saved under BriskenPlayerName.
    bool adoptEngineName = false;
    std::optional<bool> loudnessLeveling;
    std::optional<bool> exclusiveMode;
    std::optional<bool> sweetFades;
    std::optional<uint32_t> sweetFadeMaxMs;
    std::optional<uint32_t> pauseFadeMs;
    std::optional<uint32_t> resumeFadeMs;
    std::optional<uint32_t> seekFadeMs;
    std::optional<uint32_t> dacSettlingDelayMs;
    std::optional<int32_t> ovraBufferMs;

    bool operator==(const RestorePlan&) const = default;
};

StoredSettings readStoredSettings(const UserDefaults& defaults);
RestorePlan planRestore(const StoredSettings& stored);

}  // namespace vorlind::settings_restore_rules
