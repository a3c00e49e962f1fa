/*
 * Keeps the registry of known devices and reconciles it with the account's listings and with
 * network discovery. A fetch posts one or two requests, gathers their results, then evicts devices
 * that a valid listing no longer names, merges those it does name, and schedules a save if
 * anything changed. Discovered devices go through the same merge after a filter that protects
 * listed ones. The registry is guarded by mutex_, which is not recursive, so methods that lock it,
 * such as save, must be called without it held. Callbacks on the HTTP loop check a shared flag
 * before they use the manager.
 */
#include "engine/plex/plex_device_manager.h"

#include <nlohmann/json.hpp>

#include "engine/foundation/http_event_loop.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/plex/plex_auth.h"
#include "engine/plex/plex_device_block_on.h"
#include "engine/plex/plex_device_json.h"

namespace player {

namespace {

constexpr const char* kTag = "DeviceManager";

// Compares position by position, so the same addresses in another order count as a change. The
// local and relay flags are not compared.
bool sameConnectionUris(const std::vector<PlexConnection>& a,
                        const std::vector<PlexConnection>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].uri != b[i].uri) return false;
    }
    return true;
}

}  // namespace

// The flag is held by shared pointer so that callbacks can still read it after the manager is
// gone.
PlexDeviceManager::PlexDeviceManager(const Config& config)
    : config_(config), alive_(std::make_shared<std::atomic<bool>>(true)) {}

// Callbacks that check the flag from now on return without touching the manager.
PlexDeviceManager::~PlexDeviceManager() { alive_->store(false); }

// Affects requests built and caches saved afterwards; the devices already in the registry stay
// until clearAll or a fetch removes them.
void PlexDeviceManager::setAuthToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.authToken = token;
}

// Copies the settings under the lock and builds from the copies. The order matters:
// applyCloudResults takes index 0 as the account listing and index 1 as the cloud listing.
std::vector<platform::HttpRequest> PlexDeviceManager::buildCloudRequests() const {
    std::string token, clientId, version, deviceName, platformName, cloudBase, accountBase;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        token = config_.authToken;
        clientId = config_.clientIdentifier;
        version = config_.version;
        deviceName = config_.deviceName;
        platformName = config_.platform;
        cloudBase = config_.cloudBaseUrl;
        accountBase = config_.accountBaseUrl;
    }
    std::vector<platform::HttpRequest> out;
    platform::HttpRequest account;
    account.url = accountBase + "/api/v2/resources?includeHttps=1&includeRelay=1&includeIPv6=0";
    account.timeoutMs = kAccountTimeoutMs;
    account.timeoutMode = platform::HttpTimeoutMode::Total;
    account.headers = {{"X-Plex-Token", token},
                       {"X-Plex-Client-Identifier", clientId},
                       {"X-Plex-Product", kPlexProductName},
                       {"X-Plex-Version", version},
                       {"X-Plex-Device-Name", deviceName},
                       {"X-Plex-Platform", platformName},
                       {"Accept", "application/json"}};
    out.push_back(std::move(account));
    // Without a cloud base URL there is one request, and the fetch then works from the account
    // listing alone.
    if (!cloudBase.empty()) {
        platform::HttpRequest cloud;
        cloud.url = cloudBase + "/api/v2/resources";
        cloud.timeoutMs = kCloudTimeoutMs;
        cloud.timeoutMode = platform::HttpTimeoutMode::Total;
        cloud.headers = {{"X-Plex-Token", token}, {"Accept", "application/json"}};
        out.push_back(std::move(cloud));
    }
    return out;
}

void PlexDeviceManager::fetchDevicesFromCloudAsync(std::function<void(int)> done) {
    const auto started = Clock::now();
    auto requests = buildCloudRequests();
    const bool hasCloudList = requests.size() > 1;
    auto* loop = config_.httpLoop;
    if (loop == nullptr) {
        // Here the callback runs on the caller's thread, before this method returns.
        if (done) done(-1);
        return;
    }
    struct Gather {
        std::vector<platform::FetchResult> slots;
        std::atomic<int> countdown{0};
        std::function<void(int)> done;
    };
    auto gather = std::make_shared<Gather>();
    // Sized before anything is posted, so the vector never reallocates while callbacks write to
    // their own slots.
    gather->slots.resize(requests.size());
    // Set to the full number before the first post; counting up while posting would let an early
    // reply finish the fetch too soon.
    gather->countdown.store(static_cast<int>(requests.size()));
    gather->done = std::move(done);
    auto alive = alive_;
    auto finishOne = [this, alive, gather, hasCloudList, started] {
        // Once the manager is destroyed the results are dropped and `done` is not called.
        if (!alive->load()) return;
        // fetch_sub returns the value before the subtraction: of two replies the first sees 2 and
        // leaves, the second sees 1 and applies both results.
        if (gather->countdown.fetch_sub(1) != 1) return;
        const int result = applyCloudResults(gather->slots, hasCloudList, started);
        if (gather->done) gather->done(result);
    };
    for (size_t i = 0; i < requests.size(); ++i) {
        loop->post(
            requests[i],
            [gather, i, finishOne](const platform::HttpResponse& response,
                                   const std::string& body) {
                auto& slot = gather->slots[i];
                slot.ok = true;
                slot.status = response.statusCode;
                slot.body = body;
                finishOne();
            },
            [gather, i, finishOne](const std::string& error, int code) {
                auto& slot = gather->slots[i];
                slot.status = code;
                slot.error = error;
                finishOne();
            });
    }
}

// Gives -1 without a loop, on the loop's own thread and on a timeout. After a timeout the fetch
// goes on and may still update the registry.
int PlexDeviceManager::fetchDevicesFromCloud() {
    auto value = blockOn<int>(
        config_.httpLoop, "fetchDevicesFromCloud", kFetchWaitMs,
        [this](std::function<void(int)> done) { fetchDevicesFromCloudAsync(std::move(done)); });
    return value ? *value : -1;
}

// Returns the size of the registry on success, the negated HTTP status for an error reply (503
// gives -503), and -1 when there was no reply or no valid list. An account failure returns before
// anything is changed, even if the cloud listing arrived.
int PlexDeviceManager::applyCloudResults(const std::vector<platform::FetchResult>& results,
                                         bool hasCloudList, Clock::time_point started) {
    if (results.empty()) return -1;
    const auto& account = results[0];
    if (account.status == 401) return -401;
    if (account.status == 0) return -1;
    if (account.status < 200 || account.status > 299) return -account.status;
    if (!account.ok) return -1;

    auto accountList = parseResourcesPayload(account.body);
    if (!accountList.valid) {
        logWarn(kTag,
                "Account service resources reply (status %d, %zu bytes) is not a resource list; "
                "ignored rather "
                "than reconciled against",
                account.status, account.body.size());
    }
    // Starts out invalid, so a failed cloud request neither evicts nor merges service devices.
    ResourcesPayload cloudList;
    if (hasCloudList && results.size() > 1 && results[1].ok && results[1].status >= 200 &&
        results[1].status <= 299) {
        cloudList = parseResourcesPayload(results[1].body);
    }
    const size_t accountCount = accountList.devices.size();
    const size_t cloudCount = cloudList.devices.size();
    bool changed = false;
    if (accountList.valid) {
        // Eviction needs a valid list, since a garbled reply would have no ids and empty the
        // registry; a valid but empty array does remove these devices. The scope tests `service`
        // alone, so each listing evicts from its own part.
        changed |=
            evictDevicesNotIn([](const PlexDevice& d) { return !d.service; }, accountList.ids) > 0;
        changed |= mergeDevices(accountList.devices);
    }
    if (cloudList.valid) {
        changed |=
            evictDevicesNotIn([](const PlexDevice& d) { return d.service; }, cloudList.ids) > 0;
        changed |= mergeDevices(cloudList.devices);
    }
    if (changed) persistDeferred();
    size_t total;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        total = devices_.size();
    }
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (hasCloudList) {
        logInfo(kTag, "Fetched %zu account devices, %zu cloud devices; %zu in registry (%lld ms)",
                accountCount, cloudCount, total, ms);
    } else {
        logInfo(kTag, "Fetched %zu account devices; %zu in registry (%lld ms)", accountCount, total,
                ms);
    }
    // Counts the whole registry, including devices from the cloud listing and from discovery, not
    // just what this reply named.
    return accountList.valid ? static_cast<int>(total) : -1;
}

PlexDeviceManager::ResourcesPayload PlexDeviceManager::parseResourcesPayload(
    const std::string& body) {
    ResourcesPayload out;
    const auto root = jsonParseRaw(body);
    if (!root.is_array()) return out;
    out.valid = true;
    for (const auto& element : root) {
        if (!element.is_object()) continue;
        auto device = readDevice(element);
        if (device.clientIdentifier.empty()) continue;
        // The id is recorded before the connections are looked at. A listed device without a
        // usable address is therefore not evicted, but it is not merged either, so its entry keeps
        // the addresses it had.
        out.ids.insert(device.clientIdentifier);
        if (!device.connections.empty()) out.devices.push_back(std::move(device));
    }
    return out;
}

// Takes the lock itself and calls `scope` while holding it, so `scope` must not call back into the
// manager.
size_t PlexDeviceManager::evictDevicesNotIn(const std::function<bool(const PlexDevice&)>& scope,
                                            const std::unordered_set<std::string>& ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t before = devices_.size();
    std::erase_if(devices_, [&](const PlexDevice& d) {
        return scope(d) && ids.count(d.clientIdentifier) == 0;
    });
    return before - devices_.size();
}

// The caller must hold mutex_. Elements of `incoming` are moved from and should not be used
// afterwards. If an identifier occurs twice, the second element updates the entry the first one
// made.
bool PlexDeviceManager::mergeLocked(std::vector<PlexDevice>& incoming) {
    bool changed = false;
    for (auto& in : incoming) {
        PlexDevice* entry = findDevice(in.clientIdentifier);
        if (entry == nullptr) {
            devices_.push_back(std::move(in));
            changed = true;
            continue;
        }
        // Must come before the moves below, which empty the incoming fields.
        const bool same = entry->name == in.name && entry->provides == in.provides &&
                          entry->accessToken == in.accessToken && entry->owned == in.owned &&
                          entry->product == in.product &&
                          sameConnectionUris(entry->connections, in.connections) &&
                          entry->discovered == in.discovered;
        changed |= !same;
        // Copied so it can be checked against the new connections further down.
        const std::string resolved = entry->resolvedUri;
        // A real description has arrived, so the entry may be saved from now on.
        entry->placeholder = false;
        entry->discovered = in.discovered;
        entry->name = std::move(in.name);
        entry->provides = std::move(in.provides);
        entry->accessToken = std::move(in.accessToken);
        entry->owned = in.owned;
        // An empty product does not wipe out one already known.
        if (!in.product.empty()) entry->product = std::move(in.product);
        entry->connections = std::move(in.connections);
        bool keep = false;
        for (const auto& c : entry->connections) keep |= c.uri == resolved;
        // The chosen address survives just while the device still lists it. If the race chose the
        // first of two addresses and the new list holds the second alone, the choice is cleared.
        if (!keep) entry->resolvedUri.clear();
    }
    return changed;
}

bool PlexDeviceManager::mergeDevices(std::vector<PlexDevice>& incoming) {
    std::lock_guard<std::mutex> lock(mutex_);
    return mergeLocked(incoming);
}

// Returns true when the merge changed the registry, and then saves before returning, on the
// caller's thread.
bool PlexDeviceManager::mergeDiscoveredDevices(std::vector<PlexDevice> devices) {
    if (devices.empty()) return false;
    const int handedIn = static_cast<int>(devices.size());
    bool changed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Discovery is unauthenticated: anyone on the network can announce anything, so it
        // may describe only devices no account listing has described.
        std::vector<PlexDevice> accepted;
        for (auto& d : devices) {
            if (d.clientIdentifier.empty()) continue;
            const PlexDevice* known = findDevice(d.clientIdentifier);
            if (known != nullptr && !known->discovered && !known->placeholder) continue;
            // These devices did not pass through readDevice, which does the same filtering for
            // listings.
            std::erase_if(d.connections,
                          [](const PlexConnection& c) { return !isAllowedConnectionUri(c.uri); });
            // Set here whatever the caller passed, because this mark is what lets a later
            // discovery update the entry.
            d.discovered = true;
            d.placeholder = false;
            accepted.push_back(std::move(d));
        }
        changed = mergeLocked(accepted);
    }
    if (!changed) return false;
    // Called after the lock is released, because save takes it again.
    save();
    logDebug(kTag, "mergeDiscoveredDevices: merged %d (changed)", handedIn);
    return true;
}

// Moves the file write to the loop as a separate task; without a loop it saves at once. The
// registry is read when the task runs, so later changes are included.
void PlexDeviceManager::persistDeferred() {
    auto* loop = config_.httpLoop;
    if (loop == nullptr) {
        save();
        return;
    }
    auto alive = alive_;
    loop->postTask([this, alive] {
        if (alive->load()) save();
    });
}

// Removes the cache file as well, so that the next load does not bring the devices back.
void PlexDeviceManager::clearAll() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.clear();
        path = config_.cachePath;
    }
    if (!path.empty()) ::remove(path.c_str());
}

// The caller must hold mutex_. The pointer leads into devices_, so adding or removing an entry may
// invalidate it; mergeLocked looks up afresh for each element.
PlexDevice* PlexDeviceManager::findDevice(const std::string& clientIdentifier) {
    for (auto& d : devices_) {
        if (d.clientIdentifier == clientIdentifier) return &d;
    }
    return nullptr;
}

const PlexDevice* PlexDeviceManager::findDevice(const std::string& clientIdentifier) const {
    for (const auto& d : devices_) {
        if (d.clientIdentifier == clientIdentifier) return &d;
    }
    return nullptr;
}

// Returns a copy, so the caller can go through it without the lock while the registry changes.
std::vector<PlexDevice> PlexDeviceManager::devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
}

}  // namespace player
