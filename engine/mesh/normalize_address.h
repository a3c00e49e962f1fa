#pragma once

#include <string>

namespace quorvane {

// The canonical form of address text that the mesh stores and compares: an IPv4-mapped IPv6
// address (::ffff:10.0.0.5, also in brackets or with a port) becomes its dotted IPv4 text;
// every other text comes back unchanged.
std::string normalizeAddress(const std::string& text);

}  // namespace quorvane
