#pragma once

#include <string>

namespace player {

// A server found to work by a search.
struct ServerResult {
    std::string machineIdentifier;  // empty when none was found
    std::string uri;
    std::string accessToken;
    bool owned = false;
};

// One server that answered a search for every reachable server.
struct ReachableServer {
    std::string machineIdentifier;
    std::string name;
    std::string uri;
    std::string accessToken;
    std::string sourceTitle;
    bool owned = false;
    bool service = false;
};

}  // namespace player
