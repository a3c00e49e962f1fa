/*
 * Turns the system's address list into sorted NetworkInterface entries, then narrows them step by
 * step: listNetworkInterfaces() gathers, listLocalIPv4() filters, and primaryLocalIPv4() takes the
 * front. The overloads that take a list do the work on data already at hand, while those without
 * arguments read the system afresh on each call.
 */
#include "engine/foundation/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <algorithm>

namespace platform {

std::vector<NetworkInterface> listNetworkInterfaces() {
    std::vector<NetworkInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        NetworkInterface entry;
        entry.name = it->ifa_name ? it->ifa_name : "";
        entry.address = text;
        entry.index = entry.name.empty()
                          ? 0
                          : static_cast<std::int32_t>(::if_nametoindex(entry.name.c_str()));
        entry.up = (it->ifa_flags & IFF_UP) != 0;
        entry.loopback = entry.address.rfind("127.", 0) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0;
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    // The fixed order lets two listings be compared with ==, as the network monitor does, whatever
    // order the system reports.
    std::sort(out.begin(), out.end(), [](const NetworkInterface& a, const NetworkInterface& b) {
        return a.name != b.name ? a.name < b.name : a.address < b.address;
    });
    return out;
}

std::vector<std::string> listLocalIPv4(const std::vector<NetworkInterface>& interfaces) {
    std::vector<std::string> out;
    for (const auto& entry : interfaces) {
        if (!entry.up || entry.loopback || entry.address.rfind("169.254.", 0) == 0) continue;
        out.push_back(entry.address);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> listLocalIPv4() { return listLocalIPv4(listNetworkInterfaces()); }

std::string primaryLocalIPv4(const std::vector<NetworkInterface>& interfaces) {
    const auto local = listLocalIPv4(interfaces);
    return local.empty() ? std::string("unknown") : local.front();
}

std::string primaryLocalIPv4() { return primaryLocalIPv4(listNetworkInterfaces()); }

}  // namespace platform
