// A server's identity reply during the connection race, as outside text: parsing never
// crashes, a reply is accepted only from the machine it names, and never when it names
// none. The first byte splits the input into an expected identifier and the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/plex/connection_race.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t split = size > 0 ? data[0] % 48 : 0;
    const std::string rest =
        size > 1 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : std::string();
    const std::string expected = rest.substr(0, split);
    const std::string body = rest.substr(expected.size());

    const std::string machine = player::identityReplyMachine(body);
    const bool matches = player::identityReplyMatches(body, expected);
    if (matches != (!expected.empty() && machine == expected)) __builtin_trap();
    if (player::identityReplyMatches(body, "")) __builtin_trap();
    if (!machine.empty() && !player::identityReplyMatches(body, machine)) __builtin_trap();
    return 0;
}
