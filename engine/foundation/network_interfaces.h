#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One IPv4 address of one interface.
struct NetworkInterface {
    std::string name;        // empty when the system gives none
    std::string address;     // dotted decimal
    std::int32_t index = 0;  // if_nametoindex, 0 when unknown
    bool up = false;         // IFF_UP
    bool loopback = false;   // IFF_LOOPBACK or an address in 127.0.0.0/8

    bool operator==(const NetworkInterface&) const = default;
};

// Every IPv4 address of every interface, sorted by name, then address. Empty when the
// system's list cannot be read. Free of shared state: any thread may call these.
std::vector<NetworkInterface> listNetworkInterfaces();

// Addresses of entries that are up, not loopback and not link-local (169.254.x.x), sorted,
// without duplicates.
std::vector<std::string> listLocalIPv4();
std::vector<std::string> listLocalIPv4(const std::vector<NetworkInterface>& interfaces);

// The first of listLocalIPv4, or "unknown" when there is none.
std::string primaryLocalIPv4();
std::string primaryLocalIPv4(const std::vector<NetworkInterface>& interfaces);

}  // namespace platform
