#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/pref_json.h"

namespace player {

// The settings the engine publishes to remote editors: type, default, display texts,
// bounds, choices, dependency and flags of each key. The table describes what is kept in
// the preference store; it never reads or writes the store itself.

enum class PrefType : std::int32_t {
    Bool = 0,
    Int = 1,
    Double = 2,
    String = 3,
    Enum = 4,
    Bytes = 5,
};

// "bool", "int", "double", "string", "enum" or "bytes"; any other code gives "string".
const char* prefTypeName(PrefType type) noexcept;

struct EnumOption {
    PrefJson value{};
    const char* label = "";
    const char* detail = nullptr;  // longer explanation, may be absent
};

// The row applies only while the setting `key` compares with `value` as `op` says.
struct PrefDependency {
    const char* key = "";
    const char* op = "eq";
    PrefJson value{};
};

struct PrefSpec {
    const char* key = "";
    PrefType type = PrefType::String;
    PrefJson defaultValue{};
    const char* group = nullptr;
    const char* label = "";
    const char* description = "";
    const char* unit = nullptr;
    std::optional<double> min{};
    std::optional<double> max{};
    std::optional<double> step{};  // an editing hint, never enforced
    std::vector<EnumOption> options{};
    bool openEnum = false;  // options are suggestions; other values within min/max pass
    const char* sentinelLabel = nullptr;  // set when the row has a sentinel value
    PrefJson sentinel{};                  // exempt from min and max
    std::optional<PrefDependency> dependsOn{};
    // A secret value is never published (only whether one is set) and listings leave the
    // row out.
    bool secret = false;
    bool readOnly = false;
    bool advanced = false;
    bool internal = false;
    bool restartRequired = false;
    // Choices come at run time from "/api/prefs/options?name=<key>"; no static options.
    bool dynamicOptions = false;

    bool hasSentinel() const noexcept { return sentinelLabel != nullptr; }
};

// The 30 rows, group by group ("Audio", "Player", "Streaming", "Cache", "Network",
// "Companion", "Updates", "Plex"). Built once on first use, never changed; safe to call
// from any thread.
const std::vector<PrefSpec>& knownPrefs();

// The row whose key equals `key` exactly, or null.
const PrefSpec* findPref(const std::string& key) noexcept;

// Whether `key` names a secret row.
bool isSecretPref(const std::string& key) noexcept;

// The rows a listing may show: every row but the secret ones, in table order.
std::vector<const PrefSpec*> listedPrefs();

using PrefDefaultLookup = std::function<std::pair<nlohmann::json, bool>(const std::string& key)>;

// Gives (default value, true) for a key of the table, (null, false) for any other key.
PrefDefaultLookup createPrefDefaultLookup();

}  // namespace player
