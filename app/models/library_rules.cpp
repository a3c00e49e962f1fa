/*
 * Orders library sections, filters service servers and formats a log line, keeping no state
 * between calls.
 */
#include "app/models/library_rules.h"

#include <algorithm>

namespace vorlind::library_rules {

bool listedBefore(const Library& a, const Library& b) {
    if (a.owned != b.owned) return a.owned;
    // Source title plays no part for owned sections, so two on the same server compare equal and
    // their order rests on the stable sort.
    if (a.owned) return a.serverName < b.serverName;
    if (a.sourceTitle != b.sourceTitle) return a.sourceTitle < b.sourceTitle;
    return a.serverName < b.serverName;
}

void sortLibraries(std::vector<Library>& libraries) {
    std::stable_sort(libraries.begin(), libraries.end(), listedBefore);
}

std::vector<Server> serviceServersOf(const std::vector<Server>& servers) {
    std::vector<Server> out;
    std::copy_if(servers.begin(), servers.end(), std::back_inserter(out),
                 [](const Server& s) { return s.service; });
    return out;
}

std::string serverListLogLine(const std::string& what, const std::vector<Server>& all,
                              const std::vector<Server>& service) {
    std::string names;
    for (const Server& s : service) {
        if (!names.empty()) names += ", ";
        names += s.name;
    }
    // With no service servers the line ends in "0 service ()".
    return what + ": " + std::to_string(all.size()) + " total, " + std::to_string(service.size()) +
           " service (" + names + ")";
}

}  // namespace vorlind::library_rules
