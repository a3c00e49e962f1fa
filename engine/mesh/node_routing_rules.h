#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/mesh/mesh_records.h"

namespace quorvane {

// Live audio always travels on this UDP port: sinks receive on it, sources send to it.
inline constexpr int kAudioPort = 5000;

// Where a source streams one sink's audio to.
struct AddrPort {
    std::string address;
    int port = kAudioPort;
    bool operator==(const AddrPort&) const = default;
};

// What one node knows of its own routing: whose audio it plays, whom it streams to, and
// whom it should stream to once they are reachable.
struct RoutingState {
    std::string ownUuid;
    std::string source;                           // empty: plays nothing itself
    std::map<std::string, AddrPort> sendTargets;  // sink UUID to destination
    std::set<std::string> wantedSinks;            // as a source, reachable or not
    bool restoredSource = false;                  // receiving from `source` was started
    bool operator==(const RoutingState&) const = default;
};

// One thing the node must do after a routing rule ran, in order.
struct RoutingEffect {
    enum class Kind {
        StopSending,     // every destination
        StopSendingTo,   // address, port
        StartSendingTo,  // address, port; `sink` names the sink
        StartReceiving,  // port
        StopReceiving,
        PublishState,    // the state (its source changed) to the mesh and the controllers
        SaveState,       // write the state file
        BroadcastSinks,  // "SetSinksForSource" with this node as source and `sinks`
    };
    RoutingEffect(Kind k, std::string addr = {}, int p = 0, std::string s = {},
                  std::vector<std::string> list = {})
        : kind(k), address(std::move(addr)), port(p), sink(std::move(s)), sinks(std::move(list)) {}
    Kind kind;
    std::string address;
    int port = 0;
    std::string sink;
    std::vector<std::string> sinks;
    bool operator==(const RoutingEffect&) const = default;
};

// The routing decision for "source streams to sinks", run on every node that learns the
// command. `peers` gives each linked node's addresses (the first is the one streamed to).
std::vector<RoutingEffect> decideRouting(RoutingState& state, const std::string& source,
                                         const std::vector<std::string>& sinks,
                                         const std::map<std::string, MeshPeer>& peers);

// Wanted sinks that now have a peer with an address get their send target (ascending UUID).
std::vector<RoutingEffect> resolvePendingSinks(RoutingState& state,
                                               const std::map<std::string, MeshPeer>& peers);

// A sink whose peer went away stops being streamed to but stays wanted, so that streaming
// resumes (at its new address, if it moved) when it links up again.
std::vector<RoutingEffect> dropSendTarget(RoutingState& state, const std::string& sink);

// True (and the flag set) when `uuid` is the saved source this node should resume receiving
// from now that it is seen.
bool armRestoredSource(RoutingState& state, const std::string& uuid);

// One node of a peer's "MeshUpdate" worth linking to.
struct GossipPeer {
    std::string uuid;
    std::string name;
    std::vector<Address> addresses;  // the first is dialled
};

// Addresses one gossiped node may bring, the one dialled first among them.
inline constexpr std::size_t kMaxGossipAddresses = 8;

// Nothing for entries naming no node, this node or a probe, with no addresses, or whose
// first address is not a numeric IP address (a peer cannot make this node resolve names)
// or is one of this machine's. Of the other addresses, the numeric ones that are not this
// machine's are kept, up to kMaxGossipAddresses in all.
std::optional<GossipPeer> gossipCandidate(const nlohmann::json& entry, const std::string& ownUuid,
                                          const std::function<bool(const std::string&)>& isLocal);

// Interface addresses the mesh announces and links over: IPv4, not loopback or link-local,
// not on a virtual bridge, tunnel or container interface.
bool isUsableInterfaceAddress(const std::string& interfaceName, const std::string& address);

// A random version-4 UUID in lower-case hexadecimal, from the kernel's random source.
std::string makeNodeUuid();

}  // namespace quorvane
