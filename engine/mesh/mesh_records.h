#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvane {

// The TCP port of the mesh link server, and the port assumed wherever a peer's is unknown.
inline constexpr int kMeshPort = 1998;

struct EqualizerBand {
    double frequency = 0;
    double gain = 0;
    double q = 0.7;
    std::int32_t filterType = 0;  // 0 peaking, 1 low shelf, 2 high shelf
    bool operator==(const EqualizerBand&) const = default;
};

struct EqualizerState {
    double gain = 0;
    std::vector<EqualizerBand> bands;
    bool enabled = false;
    bool operator==(const EqualizerState&) const = default;
};

struct NodeCapabilities {
    bool sinkOnly = false;
    bool hasEqualizer = false;
    bool operator==(const NodeCapabilities&) const = default;
};

struct NodeState {
    std::string version;
    std::int32_t volume = 50;
    std::string source;  // UUID of the node whose audio this node takes
    NodeCapabilities capabilities;
    EqualizerState equalizer;
    bool operator==(const NodeState&) const = default;
};

struct Address {
    std::string name;     // interface name, or "ws" for an address a live link confirmed
    std::string address;  // canonical numeric text (normalizeAddress)
    bool operator==(const Address&) const = default;
};

struct MeshPeer {
    std::string uuid;
    std::string name;
    std::vector<Address> addresses;  // confirmed ones first
    bool alive = true;
    NodeState state;
    std::string proxyUuid;
    std::int32_t companionPort = 0;  // 0: unknown
    bool operator==(const MeshPeer&) const = default;
};

// Writers. Objects come out with their keys in ascending order (the JSON library's order).
nlohmann::json toJson(const EqualizerBand& band);
nlohmann::json toJson(const EqualizerState& equalizer);
nlohmann::json toJson(const NodeCapabilities& capabilities);  // null when both flags are off
nlohmann::json toJson(const NodeState& state);
nlohmann::json toJson(const Address& address);
nlohmann::json toJson(const std::vector<Address>& addresses);

// Readers of what peers send. A value of the wrong JSON type throws the JSON library's
// type_error; so does a number that does not fit the field (a peer's 1e300 as a volume).
EqualizerBand bandFromJson(const nlohmann::json& json);
EqualizerState equalizerFromJson(const nlohmann::json& json);
NodeCapabilities capabilitiesFromJson(const nlohmann::json& json);
NodeState nodeStateFromJson(const nlohmann::json& json);
// Never throw.
std::string safeString(const nlohmann::json& json, const std::string& key,
                       const std::string& fallback = {});
Address addressFromJson(const nlohmann::json& json);
std::vector<Address> addressListFromJson(const nlohmann::json& json);

// Member readers shared by the servers' command handlers. A missing member (or a value that
// is not an object) gives the fallback; a present member of another type throws type_error.
// Integers: a floating-point value is truncated toward zero, a boolean gives 0 or 1, and a
// value outside the target range is a type error.
std::int32_t readInt32(const nlohmann::json& object, const char* key, std::int32_t fallback);
std::uint64_t readUint64(const nlohmann::json& object, const char* key, std::uint64_t fallback);
double readNumber(const nlohmann::json& object, const char* key, double fallback);
bool readBool(const nlohmann::json& object, const char* key, bool fallback);
std::string readString(const nlohmann::json& object, const char* key);
// The string elements of the array member `key`, in order; others are skipped.
std::vector<std::string> readStringList(const nlohmann::json& object, const char* key);

}  // namespace quorvane
