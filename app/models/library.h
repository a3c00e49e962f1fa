#pragma once

#include <string>

namespace vorlind {

// One music library section of one server.
struct Library {
    std::string serverName;
    std::string machineId;   // the server's
    std::string sectionKey;  // what brisken_select_library takes
    std::string sectionTitle;
    std::string sourceTitle;
    bool owned = false;
    bool service = false;

    bool operator==(const Library&) const = default;
};

}  // namespace vorlind
