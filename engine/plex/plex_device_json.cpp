/*
 * Converts devices between PlexDevice and JSON for both the resource listings and the cache file.
 * Reading is tolerant: a missing or mistyped member falls back to a default, and an unusable
 * connection is skipped without losing its device.
 */
#include "engine/plex/plex_device_json.h"

#include <nlohmann/json.hpp>

#include "engine/plex/plex_device_manager.h"

namespace player {

namespace {

// Strict about the type: the number 1 or the text "true" reads as false.
bool boolMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string jsonStr(const nlohmann::json& json, const char* key, const std::string& fallback) {
    if (!json.is_object()) return fallback;
    auto it = json.find(key);
    return (it != json.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

// `device` should be a JSON object; without a "connections" array the result is empty. The order
// of the list is kept, and the registry's change test depends on it.
std::vector<PlexConnection> readDeviceConnections(const nlohmann::json& device) {
    std::vector<PlexConnection> out;
    auto it = device.find("connections");
    if (it == device.end() || !it->is_array()) return out;
    for (const auto& c : *it) {
        if (!c.is_object()) continue;
        PlexConnection connection;
        connection.uri = jsonStr(c, "uri", "");
        if (connection.uri.empty() || !isAllowedConnectionUri(connection.uri)) continue;
        connection.local = boolMember(c, "local");
        connection.relay = boolMember(c, "relay");
        out.push_back(std::move(connection));
    }
    return out;
}

// Leaves out resolvedUri, defaultMusicSectionKey and discovered, which are this program's own
// state: a listing must not set them, so load reads them separately.
PlexDevice readDevice(const nlohmann::json& object) {
    PlexDevice d;
    d.name = jsonStr(object, "name", "");
    d.clientIdentifier = jsonStr(object, "clientIdentifier", "");
    d.product = jsonStr(object, "product", "");
    d.provides = jsonStr(object, "provides", "");
    d.accessToken = jsonStr(object, "accessToken", "");
    d.sourceTitle = jsonStr(object, "sourceTitle", "");
    d.owned = boolMember(object, "owned");
    d.service = boolMember(object, "service");
    d.connections = readDeviceConnections(object);
    return d;
}

// The result includes the access token in plain text, so whatever stores it must restrict who can
// read it.
nlohmann::json writeDevice(const PlexDevice& d) {
    nlohmann::json connections = nlohmann::json::array();
    for (const auto& c : d.connections) {
        connections.push_back({{"uri", c.uri}, {"local", c.local}, {"relay", c.relay}});
    }
    nlohmann::json out = {
        {"name", d.name},
        {"clientIdentifier", d.clientIdentifier},
        {"product", d.product},
        {"provides", d.provides},
        {"accessToken", d.accessToken},
        {"sourceTitle", d.sourceTitle},
        {"resolvedUri", d.resolvedUri},
        {"defaultMusicSectionKey", d.defaultMusicSectionKey},
        {"owned", d.owned},
        {"service", d.service},
        {"connections", std::move(connections)},
    };
    // Written just when true; load takes a missing member as false.
    if (d.discovered) out["discovered"] = true;
    return out;
}

}  // namespace player
