#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/prefs/cloud_pref_store.h"

namespace vorlind {

// The user's verdicts on visualizer presets: loved and hated preset names and links from a
// track's URI to preset names, kept in the user defaults and mirrored to the cloud
// preference service under "visualizer-presets". The store has no change operation of its
// own, so it pushes only at its first sync.
//
// Threads: main thread (CloudPrefStore).
class PresetPreferences final : public CloudPrefStore {
public:
    using TrackLinks = std::map<std::string, std::vector<std::string>>;

    static constexpr const char* kLovedKey = "PresetPreferences_Loved";
    static constexpr const char* kHatedKey = "PresetPreferences_Hated";
    static constexpr const char* kLinksKey = "PresetPreferences_TrackLinks";
    static constexpr const char* kUpdatedAtKey = "PresetPreferences_UpdatedAt";
    static constexpr const char* kInitialSyncKey = "PresetPreferences_InitialSyncDone";
    static constexpr const char* kPrefKey = "visualizer-presets";
    static constexpr const char* kLogTag = "PresetSync";
    // Members of the cloud value.
    static constexpr const char* kLovedMember = "loved";
    static constexpr const char* kHatedMember = "hated";
    static constexpr const char* kLinksMember = "track_links";

    // A store loaded from the user defaults.
    static std::shared_ptr<PresetPreferences> create(CloudPrefServices services);
    // The process-wide store, built on first use from the installed shared services; null
    // until they are installed.
    static std::shared_ptr<PresetPreferences> shared();

    Published<std::set<std::string>> lovedPresets{*this, {}};
    Published<std::set<std::string>> hatedPresets{*this, {}};
    Published<TrackLinks> trackLinks{*this, {}};

    nlohmann::json makeCloudValue() const override;
    void applyCloudValue(const nlohmann::json& value) override;

protected:
    bool hasLocalState() const override;
    std::string adoptionCounts(const nlohmann::json& value) const override;

private:
    explicit PresetPreferences(CloudPrefServices services);
    void load();
};

}  // namespace vorlind
