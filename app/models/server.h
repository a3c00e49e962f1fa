#pragma once

#include <string>

namespace vorlind {

// One server of the signed-in account, as the engine's device registry lists it.
struct Server {
    std::string name;
    std::string machineId;  // how the app names a server everywhere
    std::string sourceTitle;
    bool owned = false;
    bool service = false;  // a service source rather than a media server
    bool connected = false;

    bool operator==(const Server&) const = default;
};

}  // namespace vorlind
