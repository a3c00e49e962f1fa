/*
 * Picks a server id in a fixed order: the preferred one, else the saved hint, else whatever the
 * registry's search finds. A preferred id ends the choice, so its failure does not fall through to
 * the hint or the search. A hinted or found address is stored in the registry, and the caller gets
 * only the id.
 */
#include "engine/session/source_resolution.h"

#include "engine/foundation/logger.h"
#include "engine/plex/plex_device_manager.h"

namespace player {

namespace {
constexpr const char* kSourceTag = "Session";
constexpr unsigned kPreferredRaceMs = 10000;
constexpr unsigned kWorkingServerMs = 15000;
constexpr int kAccountRejected = -401;

bool knownDevice(const PlexDeviceManager& registry, const std::string& id) {
    for (const auto& d : registry.devices())
        if (d.clientIdentifier == id) return true;
    return false;
}

SourceResolution resolvePreferred(const SourceChoice& choice, PlexDeviceManager& registry) {
    const std::string& id = choice.preferredMachineId;
    // The saved address serves only when it belongs to the preferred server and the registry has
    // none, so it does not replace a resolved one.
    if (registry.resolvedUri(id).empty() && choice.hintMachineId == id && !choice.hintUrl.empty())
        registry.setResolvedUri(id, choice.hintUrl);
    if (!registry.resolvedUri(id).empty() || registry.isService(id)) return {id, false};
    // A device list that was never fetched (a first start, a cleared cache) knows no server
    // yet: the account's list is asked for before the preferred one is called unknown.
    if (!knownDevice(registry, id)) {
        if (registry.fetchDevicesFromCloud() == kAccountRejected) return {"", true};
        if (registry.isService(id)) return {id, false};
    }
    if (!knownDevice(registry, id)) {
        logError(kSourceTag, "Preferred source %s is unknown", id.c_str());
        return {};
    }
    // An unreachable server is still returned: the id stands as the choice even without an
    // address.
    if (registry.findBestConnection(id, kPreferredRaceMs).empty())
        logWarn(kSourceTag,
                "Preferred source %s settled with no reachable connection — album art has no "
                "URL until one resolves",
                id.c_str());
    return {id, false};
}

}  // namespace

SourceResolution resolveSource(const SourceChoice& choice, PlexDeviceManager& registry) {
    if (!choice.signedIn) return {};
    if (!choice.preferredMachineId.empty()) return resolvePreferred(choice, registry);
    // The saved address is adopted without a probe here, which spares the search.
    if (!choice.hintUrl.empty() && !choice.hintMachineId.empty()) {
        registry.setResolvedUri(choice.hintMachineId, choice.hintUrl);
        return {choice.hintMachineId, false};
    }
    // Only when the first search finds nothing is the device list fetched, and the search is then
    // run once more.
    ServerResult found = registry.findWorkingServer(kWorkingServerMs);
    if (found.uri.empty()) {
        if (registry.fetchDevicesFromCloud() == kAccountRejected) return {"", true};
        found = registry.findWorkingServer(kWorkingServerMs);
        if (found.uri.empty()) return {};
    }
    registry.setResolvedUri(found.machineIdentifier, found.uri);
    return {found.machineIdentifier, false};
}

namespace source_rules {

// The bound is inclusive: after a failure at 1000, 30999 is too early and 31000 is due.
bool sourceRetryDue(int64_t nowMs, int64_t failedAtMs) {
    return nowMs - failedAtMs >= kSourceRetryMs;
}

}  // namespace source_rules
}  // namespace player
