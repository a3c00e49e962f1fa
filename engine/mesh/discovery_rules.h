#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mesh/mesh_records.h"

namespace quorvane {

// One node's multicast announcement as a receiver reads it.
struct DiscoveryAnnouncement {
    std::string uuid;
    std::string name;
    int port = kMeshPort;
    int companionPort = 0;
    std::vector<Address> addresses;
};

// The compact announcement datagram of a node.
std::string buildAnnouncement(const std::string& uuid, const std::string& name, int meshPort,
                              int companionPort, const std::vector<Address>& addresses);

// Nothing when the datagram is not one strict JSON announcement with a string
// "data"."node"."uuid", or a port is mistyped or out of range (mesh port 1-65535, companion
// port 0-65535). Never throws.
std::optional<DiscoveryAnnouncement> parseAnnouncement(std::string_view datagram);

// The nodes heard, and when each counts as found again or lost.
//
// Threads: one thread at a time (its owner's loop thread).
class DiscoveryTable {
public:
    using Clock = std::chrono::steady_clock;
    struct KnownNode {
        std::string name;
        int port = kMeshPort;
        std::vector<Address> addresses;
        Clock::time_point lastSeen;
        bool alive = true;
        int companionPort = 0;
    };

    // Records the announcement; true when it is to be reported: a new node, one that comes
    // back, or one whose companion port changed to a port (not to 0).
    bool apply(const DiscoveryAnnouncement& announcement, Clock::time_point now);
    // Marks as lost the alive nodes silent for more than `lostAfter`; their UUIDs in order.
    std::vector<std::string> expire(Clock::time_point now, Clock::duration lostAfter);
    const std::map<std::string, KnownNode>& nodes() const { return nodes_; }
    void clear() { nodes_.clear(); }

private:
    std::map<std::string, KnownNode> nodes_;
};

}  // namespace quorvane
