#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/companion/gdm_rules.h"

namespace {

bool within(std::string_view whole, const std::string& piece) {
    return piece.empty() || whole.find(piece) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A datagram is answered exactly when it begins with the search line, whatever follows.
    if (player::isGdmQuery(text) != (text.substr(0, 18) == "M-SEARCH * HTTP/1.")) __builtin_trap();
    for (const char* name : {"Content-Type", "Port", "Resource-Identifier", "Name", "Product"}) {
        const std::string value = player::gdmHeaderValue(text, name);
        if (!within(text, value) || value.find_first_of("\r\n") != std::string::npos)
            __builtin_trap();
    }
    const auto device = player::parseGdmAnswer(text, "10.1.2.3", "own-id");
    if (device) {
        // The connection names the sender and a port in range, whatever the answer says.
        if (device->connections.size() != 1 || device->clientIdentifier.empty() ||
            device->clientIdentifier == "own-id")
            __builtin_trap();
        const std::string& uri = device->connections[0].uri;
        const std::string prefix = "http://10.1.2.3:";
        if (uri.rfind(prefix, 0) != 0) __builtin_trap();
        const std::string port = uri.substr(prefix.size());
        if (port.empty() || port.size() > 5 || port[0] == '0' ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
            __builtin_trap();
    }
    // An answer built from outside text (a name without line breaks) reads back the same.
    std::string name(text.substr(0, text.find_first_of("\r\n")));
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
    const std::string answer = player::buildGdmAnswer({32500, "peer-id", name, "1.0"});
    const auto back = player::parseGdmAnswer(answer, "10.1.2.3", "own-id");
    if (!back || back->name != name || back->connections[0].uri != "http://10.1.2.3:32500")
        __builtin_trap();
    return 0;
}
