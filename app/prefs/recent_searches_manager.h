#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/prefs/cloud_pref_store.h"
#include "app/prefs/recent_search_item.h"

namespace vorlind {

// The user's recent searches, kept in the user defaults as JSON and mirrored to the cloud
// preference service under "recent-searches". The list is adopted whole (not shortened,
// not de-duplicated); the store has no change operation, so it pushes only at its first
// sync.
//
// Threads: main thread (CloudPrefStore).
class RecentSearchesManager final : public CloudPrefStore {
public:
    static constexpr const char* kItemsKey = "RecentSearches_Items";
    static constexpr const char* kUpdatedAtKey = "RecentSearches_UpdatedAt";
    static constexpr const char* kInitialSyncKey = "RecentSearches_InitialSyncDone";
    static constexpr const char* kPrefKey = "recent-searches";
    static constexpr const char* kLogTag = "RecentSync";

    static std::shared_ptr<RecentSearchesManager> create(CloudPrefServices services);
    // The process-wide store; null until the shared services are installed.
    static std::shared_ptr<RecentSearchesManager> shared();

    Published<std::vector<RecentSearchItem>> items{*this, {}};

    nlohmann::json makeCloudValue() const override;
    void applyCloudValue(const nlohmann::json& value) override;

protected:
    bool hasLocalState() const override;
    std::string adoptionCounts(const nlohmann::json& value) const override;

private:
    explicit RecentSearchesManager(CloudPrefServices services);
    void load();
    void store(const std::vector<RecentSearchItem>& list);
};

}  // namespace vorlind
