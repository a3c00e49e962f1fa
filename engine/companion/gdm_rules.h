#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/plex/plex_device.h"

namespace player {

// The search datagram: "M-SEARCH * HTTP/1.1" and an empty line (23 bytes).
inline constexpr std::string_view kGdmQuery = "M-SEARCH * HTTP/1.1\r\n\r\n";

// What this player announces in its answer.
struct GdmIdentity {
    uint16_t httpPort = 0;
    std::string clientIdentifier;
    std::string name;
    std::string version;
};

// The answer block, CR LF lines ended by an empty line.
std::string buildGdmAnswer(const GdmIdentity& identity);

// Whether a datagram is a search this player answers: one that begins with the search line
// "M-SEARCH * HTTP/1.", whatever follows. Anything else (stray bytes, answers of other
// players) gets no answer, so the port is no reflector.
bool isGdmQuery(std::string_view datagram);

// The value of the header line `name` (matched at a line start, ASCII case ignored): after
// the colon blanks are skipped, the value runs to CR, LF or the end (trailing blanks kept).
// Empty when there is no such line.
std::string gdmHeaderValue(std::string_view text, std::string_view name);

// A player's answer as a registry entry, or none when it is no player's answer, names no
// port of 1 to 65535 in plain digits, has no identifier, or is this player's own. The
// connection points at the sender's own address, whatever the answer says.
std::optional<PlexDevice> parseGdmAnswer(std::string_view text, const std::string& senderAddress,
                                         const std::string& ownIdentifier);

}  // namespace player
