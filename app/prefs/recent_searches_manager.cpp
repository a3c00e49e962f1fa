/*
 * Keeps the list of recent searches in the user defaults and exchanges it with the cloud. create()
 * fills items from the stored bytes before it hands out the store. A cloud value passes through
 * the same all-or-nothing reader, is stored and then put in items; the other way, makeCloudValue
 * wraps the current list in an object.
 */
#include "app/prefs/recent_searches_manager.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/seam/user_defaults.h"

namespace vorlind {

namespace {

// The array as UTF-8 bytes; none when a text in it is not UTF-8.
std::optional<std::string> encoded(const std::vector<RecentSearchItem>& list) {
    // dump() throws on text that is not valid UTF-8; here that becomes an empty result, which
    // store() and makeCloudValue() each handle in their own way.
    try {
        return recentSearchItemsJson(list).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::shared_ptr<RecentSearchesManager> RecentSearchesManager::create(CloudPrefServices services) {
    std::shared_ptr<RecentSearchesManager> store(new RecentSearchesManager(std::move(services)));
    store->load();
    return store;
}

std::shared_ptr<RecentSearchesManager> RecentSearchesManager::shared() {
    static std::mutex mutex;
    // The holder is never deleted, so static teardown at exit does not release the store through
    // it.
    static auto* instance = new std::shared_ptr<RecentSearchesManager>();
    std::lock_guard<std::mutex> lock(mutex);
    if (!*instance) {
        // While there are no services the holder stays null, so a later call tries again.
        if (auto services = sharedServices()) *instance = create(std::move(*services));
    }
    return *instance;
}

RecentSearchesManager::RecentSearchesManager(CloudPrefServices services)
    : CloudPrefStore(std::move(services),
                     SyncKeys{kPrefKey, kUpdatedAtKey, kInitialSyncKey, kLogTag, true, false}) {}

void RecentSearchesManager::load() {
    const auto bytes = defaults().getBytes(kItemsKey);
    if (!bytes) return;
    // With exceptions off, broken bytes give a discarded value. That is not an array, so the
    // reader refuses it and items keeps its empty start value.
    const auto doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (auto list = recentSearchItemsFromJson(doc)) items = std::move(*list);
}

void RecentSearchesManager::store(const std::vector<RecentSearchItem>& list) {
    // A list that cannot be encoded leaves the bytes stored earlier in place.
    if (const auto text = encoded(list))
        defaults().setBytes(kItemsKey, std::vector<std::uint8_t>(text->begin(), text->end()));
}

nlohmann::json RecentSearchesManager::makeCloudValue() const {
    if (!encoded(items.get())) return nlohmann::json{{"items", nlohmann::json::array()}};
    return nlohmann::json{{"items", recentSearchItemsJson(items.get())}};
}

void RecentSearchesManager::applyCloudValue(const nlohmann::json& value) {
    if (!value.is_object()) return;
    const auto it = value.find("items");
    if (it == value.end() || !it->is_array()) return;
    auto list = recentSearchItemsFromJson(*it);
    if (!list) return;
    // Must come before the next line, which moves the list away.
    store(*list);
    items = std::move(*list);
}

bool RecentSearchesManager::hasLocalState() const { return !items.get().empty(); }

std::string RecentSearchesManager::adoptionCounts(const nlohmann::json& value) const {
    std::size_t count = 0;
    if (value.is_object()) {
        const auto it = value.find("items");
        if (it != value.end() && it->is_array()) {
            // One element that is not an object makes the count 0: three objects give "3 items)",
            // two objects and a number give "0 items)". The text closes a bracket it does not
            // open.
            bool objects = true;
            for (const auto& e : *it) objects = objects && e.is_object();
            count = objects ? it->size() : 0;
        }
    }
    return std::to_string(count) + " items)";
}

}  // namespace vorlind
