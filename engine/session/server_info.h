#pragma once

#include <cstdint>
#include <string>

namespace player {

// One server of the account as the host lists it.
struct ServerInfo {
    std::string name;
    std::string machineId;
    std::string sourceTitle;  // the owner's name for a shared server
    bool owned = false;
    bool connected = false;
    bool service = false;
};

// One music library section of the session's current server.
struct LibraryInfo {
    std::string serverName;
    std::string key;
    std::string title;
    std::string sourceTitle;
    bool owned = true;
};

// The server the session last knew (restored, resolved or connected) and its address.
struct SavedServer {
    std::string machineId;
    std::string url;
};

}  // namespace player
