#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/foundation/known_prefs.h"

namespace player {

// The stored value of a dotted key and whether one is stored.
using PrefReader = std::function<std::pair<nlohmann::json, bool>(const std::string& key)>;

// The self-describing schema a remote settings screen is drawn from: the listed rows by
// group in their fixed order, and the equaliser control. Pure over `reader`; any thread.
nlohmann::json buildPrefsSchema(const PrefReader& reader);
nlohmann::json prefSpecToJson(const PrefSpec& spec, const PrefReader& reader);
// The schema's compact text as last built, built again only when one of the stored values
// it was built from differs (a remote editor may fetch it as often as it likes, and building
// and writing it is the costly part; reading its values is not).
//
// Threads: one at a time.
class PrefsSchemaText {
public:
    const std::string& text(const PrefReader& reader);

private:
    std::vector<std::string> keys_;                        // read by the last build, in order
    std::vector<std::pair<nlohmann::json, bool>> values_;  // what they read
    std::string text_;
};

// "Player" -> "Playback", "Network" -> "Multiroom Audio", any other id as it is.
std::string groupLabel(const std::string& groupId);
nlohmann::json buildEqualizerControl(const PrefReader& reader);

// The equaliser control's own keys: editable beside the table's rows.
inline constexpr const char* kEqEnabledKey = "eq.enabled";
inline constexpr const char* kEqGainKey = "eq.gain";
inline constexpr const char* kEqBandsKey = "eq.bands";
inline constexpr int kEqMaxBands = 10;
inline constexpr double kEqPreampLimitDb = 24;

}  // namespace player
