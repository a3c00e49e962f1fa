#pragma once

#include <string>

namespace player {

// One music library of one server of the account.
struct DiscoveredLib {
    std::string serverName;
    std::string machineId;
    std::string sectionKey;
    std::string sectionTitle;
    std::string sourceTitle;  // the owner's name for a shared server
    bool owned = false;
    bool service = false;

    bool operator==(const DiscoveredLib&) const = default;
};

}  // namespace player
