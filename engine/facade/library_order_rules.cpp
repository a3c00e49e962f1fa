/*
 * Orders libraries and servers by comparing one field at a time, a later field counting only when
 * the earlier ones tie.
 */
#include "engine/facade/library_order_rules.h"

#include <algorithm>

namespace player {

void sortLibraries(std::vector<DiscoveredLib>& libs) {
    std::stable_sort(libs.begin(), libs.end(), [](const DiscoveredLib& a, const DiscoveredLib& b) {
        if (a.owned != b.owned) return a.owned;
        // Ownership is equal on both sides here, so testing one is enough; owned entries skip the
        // source title.
        if (!a.owned && a.sourceTitle != b.sourceTitle) return a.sourceTitle < b.sourceTitle;
        return a.serverName < b.serverName;
    });
}

std::vector<PlexDevice> serversInOrder(const std::vector<PlexDevice>& devices) {
    std::vector<PlexDevice> out;
    for (const auto& d : devices)
        if (d.provides.find("server") != std::string::npos) out.push_back(d);
    std::stable_sort(out.begin(), out.end(), [](const PlexDevice& a, const PlexDevice& b) {
        if (a.owned != b.owned) return a.owned;
        return a.name < b.name;
    });
    return out;
}

}  // namespace player
