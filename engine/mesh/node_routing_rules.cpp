/*
 * Decides who streams to whom, as edits to a RoutingState plus a list of effects. These functions
 * do no streaming or saving themselves: the state is already changed when they return, and the
 * caller has to carry out the effects in order. decideRouting handles a command and records the
 * wanted sinks; resolvePendingSinks and dropSendTarget then move sinks into and out of sendTargets
 * as peers come and go, and armRestoredSource picks up a saved source. The remaining functions
 * screen gossiped peers and interface addresses and make node UUIDs.
 */
#include "engine/mesh/node_routing_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "engine/mesh/mesh_log.h"
#include "engine/mesh/normalize_address.h"
#include "engine/mesh/random_bytes.h"

namespace quorvane {

using Kind = RoutingEffect::Kind;

namespace {

// Non-null only for a peer with at least one address, so callers may take addresses.front()
// without a check. The alive flag is not consulted.
const MeshPeer* findReachable(const std::map<std::string, MeshPeer>& peers,
                              const std::string& uuid) {
    auto it = peers.find(uuid);
    if (it == peers.end() || it->second.addresses.empty()) return nullptr;
    return &it->second;
}

std::vector<std::string> targetSinks(const RoutingState& state) {
    std::vector<std::string> out;
    for (const auto& [sink, target] : state.sendTargets) out.push_back(sink);
    return out;  // ascending: the map's order
}

// Accepts bare addresses only: host names, brackets and ports all fail. The buffer has the 16
// bytes of the larger, IPv6 result.
bool isNumericAddress(const std::string& text) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

// Three cases: this node is the source, it is among the sinks, or it is neither. In the last case
// the command matters only if this node was playing that source until now.
std::vector<RoutingEffect> decideRouting(RoutingState& state, const std::string& source,
                                         const std::vector<std::string>& sinks,
                                         const std::map<std::string, MeshPeer>& peers) {
    std::vector<RoutingEffect> effects;
    const std::string& self = state.ownUuid;
    const bool includesSelf = std::find(sinks.begin(), sinks.end(), self) != sinks.end();

    if (source == self) {
        if (sinks.empty()) {
            state.sendTargets.clear();
            state.wantedSinks.clear();
            effects.emplace_back(Kind::StopSending);
        } else {
            state.wantedSinks.clear();
            // This node is never a network target of its own; whether it plays its own audio is
            // settled through state.source below.
            for (const auto& sink : sinks)
                if (sink != self) state.wantedSinks.insert(sink);
            // Works on the difference, so sinks in both lists stream on undisturbed. With targets
            // A and B and new sinks B and C, it stops A, leaves B alone and starts C. The stop
            // uses the stored address, since the peer may have moved or gone.
            for (auto it = state.sendTargets.begin(); it != state.sendTargets.end();) {
                if (state.wantedSinks.count(it->first) != 0) {
                    ++it;
                    continue;
                }
                effects.push_back(
                    {Kind::StopSendingTo, it->second.address, it->second.port, it->first});
                it = state.sendTargets.erase(it);
            }
            for (const auto& sink : state.wantedSinks) {
                // An existing target keeps its address even if the peer now lists another;
                // dropSendTarget has to remove it before a new one is taken.
                if (state.sendTargets.count(sink) != 0) continue;
                const MeshPeer* peer = findReachable(peers, sink);
                if (peer == nullptr) continue;  // resolved when it links up
                const AddrPort target{peer->addresses.front().address, kAudioPort};
                state.sendTargets[sink] = target;
                effects.push_back({Kind::StartSendingTo, target.address, target.port, sink});
            }
        }
        const bool othersSource = !state.source.empty() && state.source != self;
        std::string next;
        // An empty list or one naming this node means playing its own audio. Otherwise a node that
        // follows another source keeps following it, and one that does not ends up with an empty
        // source.
        if (sinks.empty() || includesSelf)
            next = self;
        else if (othersSource)
            next = state.source;
        if (next != state.source) {
            state.source = next;
            effects.emplace_back(Kind::PublishState);
            effects.emplace_back(Kind::SaveState);
            if (othersSource && next == self) {
                state.restoredSource = false;
                effects.emplace_back(Kind::StopReceiving);
            }
        }
        return effects;
    }

    // A command must name its source: an empty one would stop or start receiving from
    // nobody.
    if (source.empty()) return effects;

    if (includesSelf) {
        const bool already = state.source == source;
        state.source = source;
        effects.emplace_back(Kind::PublishState);
        // A repeated command only publishes the state again; saving and starting to receive are
        // for a changed source.
        if (already) return effects;
        effects.emplace_back(Kind::SaveState);
        state.restoredSource = true;
        effects.emplace_back(Kind::StartReceiving, std::string(), kAudioPort);
        // Following another source does not end this node's own streaming, so its current sinks
        // are announced again. Wanted sinks without a target are not in that list.
        if (!state.sendTargets.empty()) {
            RoutingEffect relay(Kind::BroadcastSinks);
            relay.sinks = targetSinks(state);
            effects.push_back(std::move(relay));
        }
        return effects;
    }

    // The followed source no longer lists this node. It returns to its own audio, or to playing
    // nothing if it is still streaming to others.
    if (state.source == source) {
        state.source = state.sendTargets.empty() ? self : std::string();
        effects.emplace_back(Kind::PublishState);
        effects.emplace_back(Kind::SaveState);
        state.restoredSource = false;
        effects.emplace_back(Kind::StopReceiving);
    }
    return effects;
}

std::vector<RoutingEffect> resolvePendingSinks(RoutingState& state,
                                               const std::map<std::string, MeshPeer>& peers) {
    std::vector<RoutingEffect> effects;
    for (const auto& sink : state.wantedSinks) {
        // Makes repeated calls harmless: a sink that already has a target yields no second start.
        if (state.sendTargets.count(sink) != 0) continue;
        const MeshPeer* peer = findReachable(peers, sink);
        if (peer == nullptr) continue;
        const AddrPort target{peer->addresses.front().address, kAudioPort};
        state.sendTargets[sink] = target;
        effects.push_back({Kind::StartSendingTo, target.address, target.port, sink});
    }
    return effects;
}

std::vector<RoutingEffect> dropSendTarget(RoutingState& state, const std::string& sink) {
    auto it = state.sendTargets.find(sink);
    if (it == state.sendTargets.end()) return {};
    // Address and port are copied into the effect before the erase below invalidates the iterator.
    // A sink without a target has already returned no effects.
    std::vector<RoutingEffect> effects{
        {Kind::StopSendingTo, it->second.address, it->second.port, sink}};
    state.sendTargets.erase(it);
    return effects;
}

// True only once per reception: further sightings of the same source return false until
// decideRouting clears the flag on stopping.
bool armRestoredSource(RoutingState& state, const std::string& uuid) {
    if (state.restoredSource || state.source.empty() || state.source == state.ownUuid) return false;
    if (uuid != state.source) return false;
    state.restoredSource = true;
    return true;
}

std::optional<GossipPeer> gossipCandidate(const nlohmann::json& entry, const std::string& ownUuid,
                                          const std::function<bool(const std::string&)>& isLocal) {
    if (!entry.is_object()) return std::nullopt;
    GossipPeer peer;
    peer.uuid = safeString(entry, "uuid");
    if (peer.uuid.empty() || peer.uuid == ownUuid || peer.uuid.rfind("probe-", 0) == 0)
        return std::nullopt;
    auto it = entry.find("addresses");
    if (it == entry.end() || !it->is_array()) return std::nullopt;
    const std::vector<Address> named = addressListFromJson(*it);
    for (const Address& a : named) {
        if (peer.addresses.size() == kMaxGossipAddresses) break;
        Address kept = a;
        kept.address = normalizeAddress(a.address);
        const bool usable = isNumericAddress(kept.address) && !(isLocal && isLocal(kept.address));
        if (peer.addresses.empty() && !usable) return std::nullopt;
        if (usable) peer.addresses.push_back(std::move(kept));
    }
    if (peer.addresses.empty()) return std::nullopt;
    peer.name = safeString(entry, "name");
    return peer;
}

bool isUsableInterfaceAddress(const std::string& interfaceName, const std::string& address) {
    static const char* const kSkipped[] = {"bridge", "vmnet", "utun",  "awdl", "llw",
                                           "docker", "veth",  "virbr", "br-",  "vnet"};
    // Matches at the start of the name only: "br-" skips "br-12ab" but not "br0".
    for (const char* prefix : kSkipped)
        if (interfaceName.rfind(prefix, 0) == 0) return false;
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    // Comparing text is enough because inet_pton has accepted only complete dotted addresses by
    // now.
    return address.rfind("127.", 0) != 0 && address.rfind("169.254.", 0) != 0;
}

std::string makeNodeUuid() {
    std::uint32_t draw[4];
    randomBytes(reinterpret_cast<std::uint8_t*>(draw), sizeof draw);
    const std::uint32_t a = draw[0], b = draw[1], c = draw[2], d = draw[3];
    char text[40];
    // The masks set the version digit to 4 and the variant digit to 8, 9, a or b. With b =
    // 0x1234ABCD the second and third groups are 1234 and 4bcd; the top bits of c & 0xFFFF stay
    // random.
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", a, b >> 16,
                  (b & 0x0FFFu) | 0x4000u, ((c >> 16) & 0x3FFFu) | 0x8000u, c & 0xFFFFu, d);
    return text;
}

}  // namespace quorvane
