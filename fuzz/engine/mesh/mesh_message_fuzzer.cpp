#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/mesh/discovery_rules.h"
#include "engine/mesh/mesh_message.h"
#include "engine/mesh/mesh_records.h"
#include "engine/mesh/node_routing_rules.h"
#include "engine/mesh/normalize_address.h"

using namespace quorvane;

namespace {
// Every reader a received payload meets; a type error is an answer, anything else a fault.
template <typename F>
void tolerate(F&& read) {
    try {
        read();
    } catch (const nlohmann::json::type_error&) {
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)normalizeAddress(text);
    // Discovery datagrams are JSON from the same peers.
    if (auto announcement = parseAnnouncement(text)) {
        if (announcement->uuid.empty() || announcement->port < 1 || announcement->port > 65535)
            __builtin_trap();
    }
    Message message;
    if (!parseMessage(text, message)) return 0;
    const auto& payload = message.data;
    tolerate([&] {
        const NodeState state = nodeStateFromJson(payload);
        // What a node writes of a state it read, it reads back the same.
        if (nodeStateFromJson(nlohmann::json::parse(toJson(state).dump())) != state)
            __builtin_trap();
    });
    tolerate([&] { (void)bandFromJson(payload); });
    tolerate([&] { (void)equalizerFromJson(payload); });
    tolerate([&] { (void)capabilitiesFromJson(payload); });
    tolerate([&] { (void)readInt32(payload, "volume", 50); });
    tolerate([&] { (void)readUint64(payload, "t1", 0); });
    tolerate([&] { (void)readNumber(payload, "gain", 0); });
    tolerate([&] { (void)readBool(payload, "enabled", false); });
    tolerate([&] { (void)readString(payload, "sink"); });
    (void)readStringList(payload, "sinks");
    (void)addressListFromJson(payload);
    (void)safeString(payload, "source");
    // A "MeshUpdate" names nodes to link to: never this node, a probe or an address without
    // a numeric first entry.
    if (payload.is_array())
        for (const auto& entry : payload)
            if (auto peer = gossipCandidate(entry, "self", nullptr))
                if (peer->uuid.empty() || peer->uuid == "self" || peer->addresses.empty() ||
                    peer->addresses.front().address.empty())
                    __builtin_trap();
    return 0;
}
