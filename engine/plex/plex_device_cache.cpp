/*
 * Saves the device registry to a JSON file and loads it back at a later start, provided the same
 * account is signed in. A hash of the account token is stored beside the devices, and load refuses
 * a file whose hash differs. Both methods hold the registry's mutex just while they touch shared
 * state, and do the file work outside it.
 */
#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/foundation/file_util.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/sha256.h"
#include "engine/plex/plex_device_json.h"
#include "engine/plex/plex_device_manager.h"

namespace player {

namespace {

// No token gives an empty hash, which equals what load reads from a file without an "accountHash".
std::string accountHash(const std::string& token) {
    return token.empty() ? std::string() : sha256Hex(token);
}

}  // namespace

bool PlexDeviceManager::save() {
    nlohmann::json root;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = config_.cachePath;
        if (path.empty()) return false;
        nlohmann::json list = nlohmann::json::array();
        for (const auto& d : devices_) {
            // Placeholders are made up from a known address, so they are left for the next run to
            // create again.
            if (!d.placeholder) list.push_back(writeDevice(d));
        }
        root["devices"] = std::move(list);
        root["accountHash"] = accountHash(config_.authToken);
    }
    const std::string text = player::jsonText(root, 2) + "\n";
    // The file carries every server's access token: owner-only, and always a fresh file so
    // that it never inherits the mode of whatever stood at that name before.
    return atomicWriteFile(
        path, [&](FILE* f) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); },
        FileAccess::OwnerOnly);
}

bool PlexDeviceManager::load() {
    std::string path, token;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = config_.cachePath;
        token = config_.authToken;
    }
    if (path.empty()) return false;
    // Empty, missing and oversized (beyond kMaxReadFileBytes, 10 MiB) files all read as "".
    static_assert(kMaxReadFileBytes == kMaxCacheBytes);
    const std::string text = readFileContents(path);
    if (text.empty()) return false;
    const auto root = jsonParseRaw(text);
    nlohmann::json list;
    std::string stored;
    if (root.is_object()) {
        auto it = root.find("devices");
        list = (it != root.end() && it->is_array()) ? *it : nlohmann::json::array();
        stored = jsonStr(root, "accountHash", "");
    } else if (root.is_array()) {
        // A bare array has no hash, so `stored` stays empty and the list is accepted just when no
        // token is set.
        list = root;
    } else {
        return false;
    }
    if (stored != accountHash(token)) {
        logInfo("DeviceManager",
                "Device cache belongs to a different account — discarding to refetch");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Reached after the checks above, so a missing, malformed or foreign file leaves the registry
    // untouched.
    devices_.clear();
    for (const auto& element : list) {
        if (!element.is_object()) continue;
        auto d = readDevice(element);
        // Merges and lookups go by this identifier, so an entry without one could not be found
        // again.
        if (d.clientIdentifier.empty()) continue;
        d.resolvedUri = jsonStr(element, "resolvedUri", "");
        d.defaultMusicSectionKey = jsonStr(element, "defaultMusicSectionKey", "");
        auto discovered = element.find("discovered");
        d.discovered =
            discovered != element.end() && discovered->is_boolean() && discovered->get<bool>();
        devices_.push_back(std::move(d));
    }
    // False also when the file was valid but held no usable device; the registry is then empty.
    return !devices_.empty();
}

}  // namespace player
