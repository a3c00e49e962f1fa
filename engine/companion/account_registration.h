#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/http_types.h"

namespace player {

// What a registration with the Plex account service says about this player.
struct RegistrationInfo {
    std::string baseUrl;  // the account service, without a trailing '/'
    std::string clientIdentifier;
    std::string clientName;
    std::string version;
    std::string platform;
    std::string device;
    std::string token;
    uint16_t port = 0;
};

inline constexpr uint32_t kRegistrationTimeoutMs = 30000;

// PUT <base>/devices/<id>?Connection%5B%5D%5Buri%5D=<uri>&...&X-Plex-Device-Name=<name>, one
// connection per local address in order; the token goes in its header only. Pure.
platform::HttpRequest buildRegistrationRequest(const RegistrationInfo& info,
                                               const std::vector<std::string>& localIps);

}  // namespace player
