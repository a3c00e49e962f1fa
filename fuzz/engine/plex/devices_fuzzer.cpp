// The account service's resources reply and the saved devices.json as outside text: parsing
// never crashes, every listed device has an identifier, and a device written and read back
// writes the same again.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/plex/plex_device_json.h"
#include "engine/plex/plex_device_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto payload = player::PlexDeviceManager::parseResourcesPayload(text);
    for (const auto& device : payload.devices) {
        if (device.clientIdentifier.empty()) __builtin_trap();
        if (!payload.ids.count(device.clientIdentifier)) __builtin_trap();
    }

    const nlohmann::json doc = player::jsonParseRaw(text);
    const nlohmann::json* list = &doc;
    if (doc.is_object() && doc.contains("devices")) list = &doc["devices"];
    if (!list->is_array()) return 0;
    for (const auto& entry : *list) {
        const player::PlexDevice device = player::readDevice(entry);
        const nlohmann::json once = player::writeDevice(device);
        const nlohmann::json twice = player::writeDevice(player::readDevice(once));
        if (once != twice) __builtin_trap();
    }
    return 0;
}
