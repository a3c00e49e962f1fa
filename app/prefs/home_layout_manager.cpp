/*
 * Keeps one server's home layout in memory for editing and the layouts of all servers in the user
 * defaults. loadLayout picks the current server and has to come before edits that should last,
 * since save does nothing without one. Each edit changes a copy, assigns it to `layout` and calls
 * save, which writes the defaults, marks the change time, steps `version` and pushes. For the
 * cloud, makeCloudValue joins the layout in memory with the stored ones, and applyCloudValue
 * writes incoming layouts back server by server.
 */
#include "app/prefs/home_layout_manager.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/prefs/cloud_sync_rules.h"
#include "app/prefs/home_layout_codec.h"
#include "app/seam/user_defaults.h"

namespace vorlind {

std::shared_ptr<HomeLayoutManager> HomeLayoutManager::create(CloudPrefServices services) {
    return std::shared_ptr<HomeLayoutManager>(new HomeLayoutManager(std::move(services)));
}

std::shared_ptr<HomeLayoutManager> HomeLayoutManager::shared() {
    static std::mutex mutex;
    // The pointer is allocated and never deleted, so the store is not destroyed during static
    // teardown at exit.
    static auto* instance = new std::shared_ptr<HomeLayoutManager>();
    std::lock_guard<std::mutex> lock(mutex);
    if (!*instance) {
        // Without services the instance stays empty, and the next call tries again. The lock spans
        // the test and the creation, so two first callers cannot build two stores.
        if (auto services = sharedServices()) *instance = create(std::move(*services));
    }
    return *instance;
}

HomeLayoutManager::HomeLayoutManager(CloudPrefServices services)
    : CloudPrefStore(std::move(services),
                     SyncKeys{kPrefKey, kUpdatedAtKey, kInitialSyncKey, kLogTag, false, true}) {}

std::string HomeLayoutManager::serviceHubId(const std::string& identifier,
                                            const std::string& machineId) {
    return "service." + machineId + "." + identifier;
}

std::optional<HomeLayout> HomeLayoutManager::storedLayout(const std::string& machineId,
                                                          std::string* error) const {
    // A missing key returns before `error` is touched. loadLayout relies on this to tell a server
    // with no stored layout, which is silent, from an unreadable one, which is logged.
    const auto bytes = defaults().getBytes(kLayoutKeyPrefix + machineId);
    if (!bytes) return std::nullopt;
    std::string reason;
    // The last argument turns parse exceptions off, so bad text comes back as a discarded value.
    const auto doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    std::optional<HomeLayout> stored;
    if (doc.is_discarded()) {
        reason = "the data is not JSON";
    } else {
        stored = home_layout_codec::fromLocalJson(doc, reason);
    }
    if (!stored && error) *error = reason.empty() ? "unreadable" : reason;
    return stored;
}

bool HomeLayoutManager::writeLayout(const std::string& machineId, const HomeLayout& value,
                                    std::string& error) {
    // Encoding comes before the write, so a layout that cannot be encoded leaves the previously
    // stored bytes untouched.
    const auto text = home_layout_codec::encode(home_layout_codec::localJson(value), error);
    if (!text) return false;
    defaults().setBytes(kLayoutKeyPrefix + machineId,
                        std::vector<std::uint8_t>(text->begin(), text->end()));
    return true;
}

void HomeLayoutManager::loadLayout(const std::string& machineId) {
    // Set before `layout` changes, so code that reacts to the new layout already reads the
    // matching machine id. An empty id is stored as an empty string, not as none, which is why
    // save tests for both.
    currentMachineId_ = machineId;
    if (machineId.empty()) {
        layout = std::nullopt;
        return;
    }
    std::string error;
    auto stored = storedLayout(machineId, &error);
    if (!stored && !error.empty()) {
        log(LogLevel::Warn, "failed to decode layout for " + machineId + ": " + error);
    }
    layout = std::move(stored);
}

void HomeLayoutManager::save() {
    if (!currentMachineId_ || currentMachineId_->empty() || !layout.get()) return;
    std::string error;
    if (!writeLayout(*currentMachineId_, *layout.get(), error)) {
        log(LogLevel::Warn, "failed to encode layout: " + error);
    }
    markChangedNow();
    version = version.get() + 1;
    syncToCloud();
}

// `to` is the index the entry has after the move. Moving 0 to 2 in A, B, C first erases A, leaving
// B, C, then inserts at 2, giving B, C, A. Since `to` is below the old count, it is at most the
// end of the shortened list, a valid place to insert.
void HomeLayoutManager::moveEntry(std::int64_t from, std::int64_t to) {
    if (!layout.get()) return;
    HomeLayout edited = *layout.get();
    const auto count = static_cast<std::int64_t>(edited.entries.size());
    if (from < 0 || to < 0 || from >= count || to >= count || from == to) return;
    HomeLayoutEntry moved = std::move(edited.entries[from]);
    edited.entries.erase(edited.entries.begin() + from);
    edited.entries.insert(edited.entries.begin() + to, std::move(moved));
    for (std::size_t i = 0; i < edited.entries.size(); ++i)
        edited.entries[i].sortOrder = static_cast<std::int64_t>(i);
    layout = std::move(edited);
    save();
}

// Flips the first entry with this id. An unknown id changes nothing and saves nothing.
void HomeLayoutManager::toggleVisibility(const std::string& id) {
    if (!layout.get()) return;
    HomeLayout edited = *layout.get();
    for (HomeLayoutEntry& e : edited.entries) {
        if (e.id != id) continue;
        e.visible = !e.visible;
        layout = std::move(edited);
        save();
        return;
    }
}

// A hub that is already present is left as it is, even when the title or section key differs.
// `machineId` belongs to the hub and is not compared with the current server.
void HomeLayoutManager::addServiceHub(const std::string& identifier, const std::string& title,
                                      const std::string& machineId, const std::string& sectionKey) {
    const std::string id = serviceHubId(identifier, machineId);
    if (hasServiceHub(identifier, machineId)) return;
    HomeLayoutEntry entry;
    entry.id = id;
    entry.visible = true;
    entry.source = HubSource::Service;
    entry.title = title;
    entry.serviceMachineId = machineId;
    entry.serviceSectionKey = sectionKey;
    // With no layout loaded, the hub starts a new one. Its sort order is the count before it is
    // added, so a fourth entry gets 3.
    HomeLayout edited = layout.get().value_or(HomeLayout{});
    entry.sortOrder = static_cast<std::int64_t>(edited.entries.size());
    edited.entries.push_back(std::move(entry));
    layout = std::move(edited);
    save();
}

void HomeLayoutManager::removeEntry(const std::string& id) {
    if (!layout.get()) return;
    HomeLayout edited = *layout.get();
    for (auto it = edited.entries.begin(); it != edited.entries.end(); ++it) {
        if (it->id != id) continue;
        // Erasing invalidates the iterator, so the loop must not go on and the method returns
        // below. Renumbering closes the gap: removing the middle of 0, 1, 2 leaves 0, 1.
        edited.entries.erase(it);
        for (std::size_t i = 0; i < edited.entries.size(); ++i)
            edited.entries[i].sortOrder = static_cast<std::int64_t>(i);
        layout = std::move(edited);
        save();
        return;
    }
}

bool HomeLayoutManager::hasServiceHub(const std::string& identifier,
                                      const std::string& machineId) const {
    if (!layout.get()) return false;
    const std::string id = serviceHubId(identifier, machineId);
    for (const HomeLayoutEntry& e : layout.get()->entries) {
        if (e.id == id) return true;
    }
    return false;
}

nlohmann::json HomeLayoutManager::makeCloudValue() const {
    nlohmann::json servers = nlohmann::json::object();
    if (currentMachineId_ && layout.get())
        servers[*currentMachineId_] = home_layout_codec::cloudServerJson(*layout.get());
    const std::string prefix = kLayoutKeyPrefix;
    // The keys for the update time and the initial sync begin with the same prefix, so a listed
    // key need not hold a layout. Only those that decode to one are added.
    for (const std::string& key : defaults().keys(prefix)) {
        const std::string machineId = key.substr(prefix.size());
        // The current server's layout comes from memory, or not at all.
        if (currentMachineId_ && machineId == *currentMachineId_) continue;
        if (auto stored = storedLayout(machineId, nullptr))
            servers[machineId] = home_layout_codec::cloudServerJson(*stored);
    }
    return nlohmann::json{{"servers", std::move(servers)}};
}

// Servers the value does not name, or whose object cannot be read, keep their stored layouts.
// Nothing here calls save, so adopting a value does not itself mark a change or push.
void HomeLayoutManager::applyCloudValue(const nlohmann::json& value) {
    if (!value.is_object()) return;
    const auto servers = value.find("servers");
    if (servers == value.end() || !servers->is_object()) return;
    for (auto it = servers->begin(); it != servers->end(); ++it) {
        auto adopted = home_layout_codec::fromCloudServer(it.value());
        if (!adopted) continue;
        std::string ignored;
        writeLayout(it.key(), *adopted, ignored);
        // Comes after the write because the move empties `adopted`. Without this step the current
        // server would go on showing its old layout, and the next save would store that over the
        // adopted one.
        if (currentMachineId_ && it.key() == *currentMachineId_) layout = std::move(*adopted);
    }
}

// Looks only at the layout in memory. Layouts stored for other servers do not count.
bool HomeLayoutManager::hasLocalState() const { return layout.get().has_value(); }

std::string HomeLayoutManager::adoptionCounts(const nlohmann::json& value) const {
    return std::to_string(cloud_sync_rules::objectCount(value, "servers")) + " servers)";
}

// Steps even when the current server was not in the adopted value, since the stored layouts of
// others may have changed.
void HomeLayoutManager::didAdoptCloudValue() { version = version.get() + 1; }

}  // namespace vorlind
