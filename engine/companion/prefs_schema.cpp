/*
 * Describes the player's preferences as one JSON document that a settings page can be drawn from.
 * Current values come through a PrefReader, which returns a value and whether it was found;
 * defaults fill the gaps. buildPrefsSchema gathers the specs by group and adds the equalizer as a
 * control of its own. PrefsSchemaText caches the resulting text and rebuilds it when a value read
 * for it has changed.
 */
#include "engine/companion/prefs_schema.h"

#include <nlohmann/json.hpp>

namespace player {

namespace {

using nlohmann::json;

// Sets the order of the groups in the document and also selects them: a spec whose group is not
// listed here does not appear in the schema.
constexpr const char* kGroupOrder[] = {"Audio",   "Player",    "Streaming", "Cache",
                                       "Network", "Companion", "Updates",   "Plex"};

// Treats null and empty text alike, so optional fields are left out rather than sent empty.
bool has(const char* text) { return text != nullptr && *text != '\0'; }

// An unset reader reports nothing as found, so the schema can be built from defaults alone.
std::pair<json, bool> read(const PrefReader& reader, const std::string& key) {
    if (!reader) return {json(), false};
    return reader(key);
}

}  // namespace

// Changes just the displayed name. The id stays as it is, and specs are matched by id.
std::string groupLabel(const std::string& groupId) {
    if (groupId == "Player") return "Playback";
    if (groupId == "Network") return "Multiroom Audio";
    return groupId;
}

// Optional fields and flags are written only when present or true, so a reader of the JSON must
// take a missing flag as false.
json prefSpecToJson(const PrefSpec& spec, const PrefReader& reader) {
    json o = json::object();
    o["key"] = spec.key;
    o["type"] = prefTypeName(spec.type);
    if (has(spec.label)) o["label"] = spec.label;
    if (has(spec.group)) o["group"] = spec.group;
    if (has(spec.description)) o["description"] = spec.description;
    if (has(spec.unit)) o["unit"] = spec.unit;
    o["default"] = spec.defaultValue.get();
    const auto [value, found] = read(reader, spec.key);
    // A secret's stored value is replaced by hasValue, which is false for a missing key, null or
    // an empty string.
    if (spec.secret) {
        o["hasValue"] =
            found && !value.is_null() && !(value.is_string() && value.get<std::string>().empty());
    } else {
        // A stored null counts as found and is sent as null; the default is used only when the key
        // was not found.
        o["value"] = found ? value : spec.defaultValue.get();
    }
    if (spec.min) o["min"] = *spec.min;
    if (spec.max) o["max"] = *spec.max;
    if (spec.step) o["step"] = *spec.step;
    if (!spec.options.empty()) {
        json options = json::array();
        for (const auto& option : spec.options) {
            json entry = {{"value", option.value.get()}, {"label", option.label}};
            if (has(option.detail)) entry["detail"] = option.detail;
            options.push_back(std::move(entry));
        }
        o["options"] = std::move(options);
    }
    if (spec.openEnum) o["openEnum"] = true;
    if (spec.hasSentinel())
        o["sentinel"] = {{"value", spec.sentinel.get()}, {"label", spec.sentinelLabel}};
    if (spec.dependsOn)
        o["dependsOn"] = {{"key", spec.dependsOn->key},
                          {"op", spec.dependsOn->op},
                          {"value", spec.dependsOn->value.get()}};
    if (spec.secret) o["secret"] = true;
    if (spec.readOnly) o["readOnly"] = true;
    if (spec.advanced) o["advanced"] = true;
    if (spec.internal) o["internal"] = true;
    if (spec.restartRequired) o["restartRequired"] = true;
    if (spec.dynamicOptions) {
        o["dynamicOptions"] = true;
        // The key is appended without URL encoding, so it must hold only characters that are valid
        // in a query.
        o["optionsEndpoint"] = std::string("/api/prefs/options?name=") + spec.key;
    }
    return o;
}

// Combines three stored preferences, the switch, the preamp gain and the bands, into one control,
// with the limits and routes needed to edit it.
json buildEqualizerControl(const PrefReader& reader) {
    static constexpr double kFiveBands[] = {60, 250, 1000, 4000, 12000};
    static constexpr double kTenBands[] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    json o = json::object();
    o["label"] = "Equalizer";
    o["group"] = "Audio";
    const auto [enabled, enabledFound] = read(reader, kEqEnabledKey);
    o["enabled"] = {{"key", kEqEnabledKey}, {"value", enabledFound ? enabled : json(false)}};
    const auto [gain, gainFound] = read(reader, kEqGainKey);
    o["preampDb"] = {{"key", kEqGainKey}, {"value", gainFound ? gain : json(0)},
                     {"unit", "dB"},      {"min", -24},
                     {"max", 24},         {"step", 0.5}};
    const auto [stored, bandsFound] = read(reader, kEqBandsKey);
    // An empty array counts as nothing stored. The control then shows five bands at 60, 250, 1000,
    // 4000 and 12000 Hz, each with gain 0.
    const bool useStored = bandsFound && stored.is_array() && !stored.empty();
    const std::size_t count =
        useStored ? std::min<std::size_t>(stored.size(), kEqMaxBands) : std::size(kFiveBands);
    json bands = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        double frequency = i < 5 ? kFiveBands[i] : kTenBands[i];
        double bandGain = 0;
        double q = 1.41;
        std::string filter = "peaking";
        // Fields are taken one by one: a stored {"gain":3,"q":"x"} gives gain 3 but keeps q at
        // 1.41. An entry that is not an object still takes up a band, filled with defaults.
        if (useStored && stored[i].is_object()) {
            const json& b = stored[i];
            if (b.contains("frequency") && b["frequency"].is_number())
                frequency = b["frequency"].get<double>();
            if (b.contains("gain") && b["gain"].is_number()) bandGain = b["gain"].get<double>();
            if (b.contains("q") && b["q"].is_number()) q = b["q"].get<double>();
            if (b.contains("filter") && b["filter"].is_string())
                filter = b["filter"].get<std::string>();
        }
        bands.push_back({{"index", i},
                         {"filter", filter},
                         {"frequency", frequency},
                         {"freqMin", 20},
                         {"freqMax", 20000},
                         {"gain", bandGain},
                         {"gainMin", -12},
                         {"gainMax", 12},
                         {"gainStep", 0.5},
                         {"q", q},
                         {"qMin", 0.1},
                         {"qMax", 6}});
    }
    o["bands"] = std::move(bands);
    o["bandCount"] = count;
    o["minBandCount"] = 1;
    o["maxBandCount"] = kEqMaxBands;
    o["filterOptions"] = json::array({{{"value", "peaking"}, {"label", "Peaking"}},
                                      {{"value", "lowshelf"}, {"label", "Low shelf"}},
                                      {{"value", "highshelf"}, {"label", "High shelf"}}});
    o["dependsOn"] = {{"key", kEqEnabledKey}, {"op", "eq"}, {"value", true}};
    o["routes"] = {
        {"enabled", "/player/playback/setEqualizerEnabled?enabled=0|1"},
        {"preamp", "/player/playback/setEqualizerGain?gain=<dB>"},
        {"bands", "/player/playback/setEqualizerBands?bands=<f,g,q,...xN>&filters=<t,...xN>"}};
    return o;
}

json buildPrefsSchema(const PrefReader& reader) {
    json groups = json::array();
    for (const char* id : kGroupOrder) {
        json rows = json::array();
        for (const PrefSpec& spec : knownPrefs()) {
            // Secrets are skipped here, so the hasValue branch of prefSpecToJson is not reached
            // through this function.
            if (spec.secret || spec.group == nullptr || std::string(spec.group) != id) continue;
            rows.push_back(prefSpecToJson(spec, reader));
        }
        // A group that holds nothing but secrets is dropped instead of being shown empty.
        if (rows.empty()) continue;
        groups.push_back({{"id", id}, {"label", groupLabel(id)}, {"prefs", std::move(rows)}});
    }
    return {{"version", 1},
            {"groups", std::move(groups)},
            {"equalizer", buildEqualizerControl(reader)}};
}

// Returns the cached text while each recorded key still reads the same value. Unlike the builders,
// it calls reader directly, so reader must be set. The reference points at a member that a later
// call may rewrite, so calls must not overlap with each other or with use of the result.
const std::string& PrefsSchemaText::text(const PrefReader& reader) {
    // No recorded keys means nothing has been built yet, which forces the first build.
    bool same = !keys_.empty();
    // The pairs include the found flag, so storing a value equal to the default still triggers a
    // rebuild.
    for (std::size_t i = 0; same && i < keys_.size(); ++i) same = reader(keys_[i]) == values_[i];
    if (same) return text_;
    keys_.clear();
    values_.clear();
    // Passes each read through and notes it, so the list of keys to compare follows what the
    // builders really read. Secrets are not read, so changing one does not rebuild the text.
    const PrefReader recording = [&](const std::string& key) {
        std::pair<json, bool> value = reader(key);
        keys_.push_back(key);
        values_.push_back(value);
        return value;
    };
    // Invalid UTF-8 in a stored value is written as the replacement character; with the default
    // handler, dump would throw.
    text_ = buildPrefsSchema(recording).dump(-1, ' ', false, json::error_handler_t::replace);
    return text_;
}

}  // namespace player
