/*
 * Holds loved and hated preset names and the presets linked to each track, and converts them
 * between memory, the user defaults and the cloud value. create builds an empty store and then
 * loads it, so callers get one already filled from the defaults. Loading and adopting a cloud
 * value use the same checks, and each of the three parts is judged separately. Adoption changes
 * memory and defaults together, so a later load gives the same contents.
 */
#include "app/prefs/preset_preferences.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/prefs/cloud_sync_rules.h"
#include "app/seam/user_defaults.h"

namespace vorlind {

namespace {

// One element that is not a string refuses the whole list, so no partial list reaches a caller. An
// empty array is valid and gives an empty list, not none.
std::optional<std::vector<std::string>> stringArray(const nlohmann::json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// One track with a bad list refuses all the links. The names of each track keep their order and
// repeats.
std::optional<PresetPreferences::TrackLinks> linksOf(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    PresetPreferences::TrackLinks links;
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto names = stringArray(it.value());
        if (!names) return std::nullopt;
        links.emplace(it.key(), std::move(*names));
    }
    return links;
}

nlohmann::json linksJson(const PresetPreferences::TrackLinks& links) {
    // An explicit object makes an empty map write {}. A default value would be null, which linksOf
    // refuses.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [track, names] : links) out[track] = names;
    return out;
}

}  // namespace

std::shared_ptr<PresetPreferences> PresetPreferences::create(CloudPrefServices services) {
    std::shared_ptr<PresetPreferences> store(new PresetPreferences(std::move(services)));
    store->load();
    return store;
}

std::shared_ptr<PresetPreferences> PresetPreferences::shared() {
    static std::mutex mutex;
    static auto* instance = new std::shared_ptr<PresetPreferences>();
    std::lock_guard<std::mutex> lock(mutex);
    if (!*instance) {
        // While the services are missing the instance stays null, and each later call tries again
        // under the lock.
        if (auto services = sharedServices()) *instance = create(std::move(*services));
    }
    return *instance;
}

PresetPreferences::PresetPreferences(CloudPrefServices services)
    : CloudPrefStore(std::move(services),
                     SyncKeys{kPrefKey, kUpdatedAtKey, kInitialSyncKey, kLogTag, true, false}) {}

// A part that is missing or malformed is skipped and stays empty, without holding back the others.
// Repeated names in a stored list collapse in the set.
void PresetPreferences::load() {
    nlohmann::json stored;
    if (defaults().getJson(kLovedKey, stored)) {
        if (auto names = stringArray(stored))
            lovedPresets = std::set<std::string>(names->begin(), names->end());
    }
    if (defaults().getJson(kHatedKey, stored)) {
        if (auto names = stringArray(stored))
            hatedPresets = std::set<std::string>(names->begin(), names->end());
    }
    if (defaults().getJson(kLinksKey, stored)) {
        if (auto links = linksOf(stored)) trackLinks = std::move(*links);
    }
}

// The lists are built from the sets, so they come out sorted and without repeats whatever order
// the defaults hold. Equal sets therefore give equal lists.
nlohmann::json PresetPreferences::makeCloudValue() const {
    // Sets iterate in byte order, which for UTF-8 is code point order.
    const std::vector<std::string> loved(lovedPresets.get().begin(), lovedPresets.get().end());
    const std::vector<std::string> hated(hatedPresets.get().begin(), hatedPresets.get().end());
    return nlohmann::json{
        {kLovedMember, loved}, {kHatedMember, hated}, {kLinksMember, linksJson(trackLinks)}};
}

// A missing or malformed part leaves both its memory and its stored copy alone. With {"loved": [],
// "hated": 5} the loved set is cleared, because an empty array is valid, while the hated set stays
// as it was.
void PresetPreferences::applyCloudValue(const nlohmann::json& value) {
    if (!value.is_object()) return;
    if (const auto it = value.find(kLovedMember); it != value.end()) {
        if (auto names = stringArray(*it)) {
            lovedPresets = std::set<std::string>(names->begin(), names->end());
            defaults().setJson(kLovedKey, *it);  // as received: order and repeats kept
        }
    }
    if (const auto it = value.find(kHatedMember); it != value.end()) {
        if (auto names = stringArray(*it)) {
            hatedPresets = std::set<std::string>(names->begin(), names->end());
            defaults().setJson(kHatedKey, *it);
        }
    }
    if (const auto it = value.find(kLinksMember); it != value.end()) {
        if (auto links = linksOf(*it)) {
            trackLinks = std::move(*links);
            defaults().setJson(kLinksKey, *it);
        }
    }
}

// Judges by contents, so a store whose defaults hold only empty lists counts as having no local
// state.
bool PresetPreferences::hasLocalState() const {
    return !lovedPresets.get().empty() || !hatedPresets.get().empty() || !trackLinks.get().empty();
}

// Counts come from the incoming value, not from the sets. The text closes a parenthesis it does
// not open, so whatever precedes it has to supply the opening one.
std::string PresetPreferences::adoptionCounts(const nlohmann::json& value) const {
    using cloud_sync_rules::arrayCount;
    return std::to_string(arrayCount(value, kLovedMember)) + " loved, " +
           std::to_string(arrayCount(value, kHatedMember)) + " hated, " +
           std::to_string(cloud_sync_rules::objectCount(value, kLinksMember)) + " links)";
}

}  // namespace vorlind
