#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/companion/xml_element.h"

namespace player {

// What the resources reply tells a controller about this player.
struct ResourcesInfo {
    std::string clientName;
    std::string clientIdentifier;
    std::string platform;
    std::string version;
};
std::string buildResourcesDocument(const ResourcesInfo& info);

// The current server item, as the timeline shows it.
struct TimelineItem {
    std::string ratingKey;
    std::string playQueueItemId;
    std::string playQueueId;
    std::string machineIdentifier;
    std::shared_ptr<const nlohmann::json> metadata;
};

// Everything one timeline document is built from, read once from the controller and the
// companion's own values.
struct TimelineSnapshot {
    std::string state = "stopped";
    uint8_t volume = 100;
    uint8_t shuffle = 0;
    uint8_t repeat = 0;
    bool hasItem = false;
    uint32_t timeMs = 0;
    uint32_t durationMs = 0;
    TimelineItem item;
    std::string serverUrl;  // the current browser's; empty without one
};

std::string buildTimelineDocument(const TimelineSnapshot& snapshot, uint32_t commandID,
                                  bool includeMetadata);

// A JSON object's scalar members as attributes, in ascending key order.
void emitJsonAttrs(XmlElement& element, const nlohmann::json& value);

// protocol, address and port of a server URL ("http", "", "32400" by default).
struct ServerAddress {
    std::string protocol = "http";
    std::string address;
    std::string port = "32400";
};
ServerAddress serverAddressOf(const std::string& serverUrl);

}  // namespace player
