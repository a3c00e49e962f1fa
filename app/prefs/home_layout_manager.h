#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/prefs/cloud_pref_store.h"
#include "app/prefs/home_layout.h"

namespace vorlind {

// The home hub layouts of the user's servers: the current server's layout in memory, every
// server's layout in the user defaults ("HomeLayout_" + machine id, as local JSON bytes),
// and all of them mirrored to the cloud preference service under "home-layout". Every
// saved edit is pushed at once.
//
// Threads: main thread (CloudPrefStore).
class HomeLayoutManager final : public CloudPrefStore {
public:
    static constexpr const char* kLayoutKeyPrefix = "HomeLayout_";
    static constexpr const char* kUpdatedAtKey = "HomeLayout_UpdatedAt";
    static constexpr const char* kInitialSyncKey = "HomeLayout_InitialSyncDone";
    static constexpr const char* kPrefKey = "home-layout";
    static constexpr const char* kLogTag = "HomeLayout";

    // Reads nothing: no layout, version 0, no current server.
    static std::shared_ptr<HomeLayoutManager> create(CloudPrefServices services);
    // The process-wide store; null until the shared services are installed.
    static std::shared_ptr<HomeLayoutManager> shared();

    // "service." + machine id + "." + identifier.
    static std::string serviceHubId(const std::string& identifier, const std::string& machineId);

    Published<std::optional<HomeLayout>> layout{*this, std::nullopt};
    // Counts saved changes and cloud adoptions; observers re-read layouts when it steps.
    Published<std::int64_t> version{*this, 0};
    const std::optional<std::string>& currentMachineId() const { return currentMachineId_; }

    // Makes `machineId` the current server and shows its stored layout (none when empty,
    // absent or unreadable); saves and pushes nothing.
    void loadLayout(const std::string& machineId);
    // Stores the loaded layout, marks the change time, steps `version` and pushes; nothing
    // without a current server and a loaded layout.
    void save();
    void moveEntry(std::int64_t from, std::int64_t to);
    void toggleVisibility(const std::string& id);
    void addServiceHub(const std::string& identifier, const std::string& title,
                       const std::string& machineId, const std::string& sectionKey);
    void removeEntry(const std::string& id);
    bool hasServiceHub(const std::string& identifier, const std::string& machineId) const;

    nlohmann::json makeCloudValue() const override;
    void applyCloudValue(const nlohmann::json& value) override;

protected:
    bool hasLocalState() const override;
    std::string adoptionCounts(const nlohmann::json& value) const override;
    void didAdoptCloudValue() override;

private:
    explicit HomeLayoutManager(CloudPrefServices services);
    std::optional<HomeLayout> storedLayout(const std::string& machineId, std::string* error) const;
    // Writes a layout under its server's key; false (with the reason) when it cannot be
    // written as JSON.
    bool writeLayout(const std::string& machineId, const HomeLayout& layout, std::string& error);

    std::optional<std::string> currentMachineId_;
};

}  // namespace vorlind
