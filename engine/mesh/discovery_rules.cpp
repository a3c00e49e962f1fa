/*
 * Writes and reads the JSON announcement by which nodes find each other, and keeps a table of the
 * nodes heard, keyed by UUID. A parsed announcement goes to apply, while expire looks for nodes
 * that have fallen silent; both return what should be reported. The current time is passed in, and
 * both calls must use the same clock.
 */
#include "engine/mesh/discovery_rules.h"
#include "engine/foundation/json_util.h"

#include <nlohmann/json.hpp>

namespace quorvane {

using nlohmann::json;

std::string buildAnnouncement(const std::string& uuid, const std::string& name, int meshPort,
                              int companionPort, const std::vector<Address>& addresses) {
    // The nesting must match parseAnnouncement: the name at the top, the ports in "data", the UUID
    // and addresses in "data"."node".
    json node = json::object();
    node["addresses"] = toJson(addresses);
    node["uuid"] = uuid;
    node["version"] = 1;
    json data = json::object();
    data["companionPort"] = companionPort;
    data["node"] = std::move(node);
    data["port"] = meshPort;
    data["proto"] = "tcp";
    json root = json::object();
    root["available"] = true;
    root["data"] = std::move(data);
    root["interval"] = 1000;
    root["name"] = name;
    // Invalid UTF-8, for instance in a name, is written as the replacement character; the default
    // handler would throw.
    return root.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<DiscoveryAnnouncement> parseAnnouncement(std::string_view datagram) {
    try {
        const json root = player::jsonParseOutside(datagram);
        if (!root.is_object()) return std::nullopt;
        auto data = root.find("data");
        if (data == root.end() || !data->is_object()) return std::nullopt;
        auto node = data->find("node");
        if (node == data->end() || !node->is_object()) return std::nullopt;
        auto uuid = node->find("uuid");
        if (uuid == node->end() || !uuid->is_string()) return std::nullopt;
        DiscoveryAnnouncement out;
        out.uuid = uuid->get<std::string>();
        if (out.uuid.empty()) return std::nullopt;  // no node to link to
        out.name = safeString(root, "name");
        // A missing name is accepted, a name of another type is not.
        if (auto it = root.find("name"); it != root.end() && !it->is_string()) return std::nullopt;
        out.port = readInt32(*data, "port", kMeshPort);
        out.companionPort = readInt32(*data, "companionPort", 0);
        if (out.port < 1 || out.port > 65535) return std::nullopt;
        if (out.companionPort < 0 || out.companionPort > 65535) return std::nullopt;
        if (auto it = node->find("addresses"); it != node->end() && it->is_array())
            out.addresses = addressListFromJson(*it);
        return out;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

bool DiscoveryTable::apply(const DiscoveryAnnouncement& a, Clock::time_point now) {
    auto it = nodes_.find(a.uuid);
    if (it == nodes_.end()) {
        nodes_.emplace(a.uuid, KnownNode{a.name, a.port, a.addresses, now, true, a.companionPort});
        return true;
    }
    KnownNode& known = it->second;
    const bool cameBack = !known.alive;
    // Compared before the stored port is overwritten. Going from 5000 to 0 is not reported, but
    // the 0 is stored, so a return to 5000 is.
    const bool newCompanionPort = a.companionPort >= 1 && a.companionPort != known.companionPort;
    // A new name, mesh port or address list is stored without being reported by itself.
    known.name = a.name;
    known.port = a.port;
    known.addresses = a.addresses;
    known.companionPort = a.companionPort;
    known.lastSeen = now;
    known.alive = true;
    return cameBack || newCompanionPort;
}

std::vector<std::string> DiscoveryTable::expire(Clock::time_point now, Clock::duration lostAfter) {
    std::vector<std::string> lost;
    for (auto& [uuid, node] : nodes_) {
        // Silence of exactly lostAfter still counts as alive. Clearing the flag reports each loss
        // once, and the entry stays so that apply can recognise a comeback.
        if (node.alive && now - node.lastSeen > lostAfter) {
            node.alive = false;
            lost.push_back(uuid);
        }
    }
    return lost;
}

}  // namespace quorvane
