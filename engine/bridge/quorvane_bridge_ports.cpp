/*
 * Wires the companion's mesh commands to the node and works out where the companions of other
 * players can be reached. Ports are held in a cache keyed by host, where 0 marks an entry whose
 * lookup still runs. A lookup answers at once, if need be with the default port, and a race over
 * the device's connections corrects the entry later on the loop. The device list feeds the same
 * cache directly and also gives the node its discovery hints. The cache has no lock, so whatever
 * touches it has to run on the loop.
 */
#include <algorithm>

#include "engine/bridge/bridge_rules.h"
#include "engine/bridge/quorvane_bridge.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/mesh/normalize_address.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_product.h"

namespace player {

namespace {

constexpr const char* kTag = "QuorvaneBridge";

// A substring test, so a list such as "client,player" counts as a player too.
bool isPlayer(const PlexDevice& d) { return d.provides.find("player") != std::string::npos; }

}  // namespace

void QuorvaneBridge::setCompanion(PlexCompanion* companion) {
    companion_ = companion;
    if (companion_) {
        // The companion keeps its handler after this bridge is gone: every command checks
        // the bridge's liveness first.
        PlexCompanion::MeshCommandHandler handler;
        // The handler shares ownership of the flag, so the flag can still be read once the bridge
        // is gone; the raw this beside it may be used only after the flag has read true.
        auto alive = alive_;
        handler.setSinksForSource = [this, alive](const std::string& source,
                                                  const std::vector<std::string>& sinks) {
            if (!alive->load() || !node_) return;
            // Sinks for this node's own source go through setSinks, which also updates the sink
            // set and the routing here; for another source the node alone is told.
            if (source == node_->uuid())
                setSinks(sinks);
            else
                node_->setSinksForSource(source, sinks);
        };
        handler.setSinkVolume = [this, alive](const std::string& sink, int volume) {
            if (alive->load() && node_) node_->setSinkVolume(sink, volume);
        };
        handler.setSinkEqualizerEnabled = [this, alive](const std::string& sink, bool enabled) {
            if (alive->load() && node_) node_->setSinkEqualizerEnabled(sink, enabled);
        };
        handler.setSinkEqualizerGain = [this, alive](const std::string& sink, double gain) {
            if (alive->load() && node_) node_->setSinkEqualizerGain(sink, gain);
        };
        handler.setSinkEqualizerBands = [this, alive](
                                            const std::string& sink,
                                            const std::vector<PlexCompanion::EqBandParam>& bands) {
            if (!alive->load() || !node_) return;
            // The companion and the mesh each have their own band type, so the bands are copied
            // field by field and in order.
            std::vector<quorvane::EqualizerBand> converted;
            converted.reserve(bands.size());
            for (const auto& b : bands)
                converted.push_back({b.frequency, b.gain, b.q, b.filterType});
            node_->setSinkEqualizerBands(sink, converted);
        };
        companion_->meshCommands = std::move(handler);
    }
    // Without a node the port is not handed over here. A null companion skips this step, and
    // pushCompanionState then returns at once.
    if (node_ && companion_) node_->setCompanionPort(companion_->configSnapshot().port);
    pushCompanionState();
}

// Does not wait for the network: a miss returns the default port and may start a race whose result
// is found by a later lookup. Without a device registry the default is the answer and nothing is
// cached.
std::uint16_t QuorvaneBridge::lookupCompanionPort(const std::string& address) {
    PlexDeviceManager* registry = session_ ? session_->getDeviceManager() : nullptr;
    if (!registry) return kDefaultCompanionPort;
    const std::string key = quorvane::normalizeAddress(address);
    // A 0 entry is a race still running: the caller gets the default port, not 0, and no second
    // race starts for the same address.
    if (auto it = portCache_.find(key); it != portCache_.end())
        return it->second == 0 ? kDefaultCompanionPort : it->second;
    std::vector<PlexDevice> devices;
    for (const auto& d : registry->devices()) {
        if (!isPlayer(d)) continue;
        const bool match = std::any_of(
            d.connections.begin(), d.connections.end(),
            [&](const auto& c) { return c.local && c.uri.find(key) != std::string::npos; });
        if (match) devices.push_back(d);
    }
    // With no matching player nothing is cached, so the next lookup searches the device list
    // again. The 0 goes in before the race starts, so that it cannot overwrite a result.
    if (!devices.empty() && loop_) {
        portCache_[key] = 0;  // in flight
        EventLoop* loop = loop_;
        // The result is posted to the loop because the cache belongs to it. The flag is read again
        // there, since the bridge may go away between the post and the run.
        registry->racePlayerConnectionsAsync(
            devices, kRaceBudgetMs, [this, loop, key, alive = alive_](std::string uri) {
                if (!alive->load()) return;
                loop->post([this, key, uri, alive] {
                    if (!alive->load()) return;
                    const std::uint16_t port = companionPortFromUri(uri);
                    portCache_[key] = port;
                    logInfo(kTag, "Resolved companion port for %s → %u", key.c_str(),
                            static_cast<unsigned>(port));
                    // The lookup that began the race has already answered with the default, so the
                    // store is asked to check its ports again now that a result is cached.
                    if (store_) store_->recheckPeerPorts();
                });
            });
    }
    return kDefaultCompanionPort;
}

// Adds hosts not cached yet and corrects ports that changed; hosts that left the device list keep
// their entries.
void QuorvaneBridge::refreshPortCacheFromDevices() {
    if (!alive_->load() || !session_) return;
    PlexDeviceManager* registry = session_->getDeviceManager();
    if (!registry) return;
    for (const auto& d : registry->devices()) {
        if (!isPlayer(d)) continue;
        for (const auto& c : d.connections) {
            if (!c.local) continue;
            const auto hostPort = hostPortOfConnection(c.uri);
            if (!hostPort) continue;
            const auto& [host, port] = *hostPort;
            // With 32500 cached and 32501 in the device list, the entry becomes 32501. An entry of
            // 0 is left to the race that will fill it. Lookups search by normalized address, so a
            // host stored here is found only when it has that same form.
            auto it = portCache_.find(host);
            if (it == portCache_.end()) {
                portCache_[host] = port;
            } else if (it->second != 0 && it->second != port) {
                logInfo(kTag, "portCache_ %s: %u -> %u (from devices)", host.c_str(),
                        static_cast<unsigned>(it->second), static_cast<unsigned>(port));
                it->second = port;
            }
            // The first local connection that yields a host and port speaks for the device. Going
            // on could let two connections with one host and different ports overwrite each other
            // on each refresh.
            break;
        }
    }
}

void QuorvaneBridge::recheckPeerPorts() {
    refreshPortCacheFromDevices();
    if (store_) store_->recheckPeerPorts();
}

// The node is given a list in every case once node and session exist: with hints switched off, or
// without a registry, that list is empty.
void QuorvaneBridge::updateDiscoveryHintsFromDevices() {
    if (!node_ || !session_) return;
    std::vector<std::string> hints;
    PlexDeviceManager* registry = session_->getDeviceManager();
    if (session_->quorvaneUsesDiscoveryHints() && registry) {
        for (const auto& d : registry->devices()) {
            if (!isPlayer(d) || d.product != kPlexProductName) continue;
            for (const auto& c : d.connections) {
                if (!c.local) continue;
                const std::string host = hintHostOfConnection(c.uri);
                if (host.empty()) continue;
                // Several connections or devices may share a host; it is listed once, at the place
                // where it was first seen.
                if (std::find(hints.begin(), hints.end(), host) == hints.end())
                    hints.push_back(host);
            }
        }
    }
    node_->setDiscoveryHints(hints);
}

std::string QuorvaneBridge::companionUrlForUuid(const std::string& uuid) const {
    if (!node_ || uuid.empty()) return {};
    const auto peers = node_->peers();
    auto it = peers.find(uuid);
    if (it == peers.end() || it->second.addresses.empty() || it->second.companionPort < 1)
        return {};
    return "http://" + it->second.addresses.front().address + ":" +
           std::to_string(it->second.companionPort);
}

}  // namespace player
