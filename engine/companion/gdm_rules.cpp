/*
 * Builds and reads the text blocks that players exchange when they look for each other on the
 * local network. One side recognises a search and writes the answer; the other turns such an
 * answer into a device entry, taking its fields through the header lookup. The functions keep no
 * state, so both directions can run on different threads at once.
 */
#include "engine/companion/gdm_rules.h"

#include "engine/plex/plex_product.h"

namespace player {

namespace {

// Maps A to Z only, whatever the locale; bytes of UTF-8 sequences pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

std::string buildGdmAnswer(const GdmIdentity& id) {
    std::string out;
    // Room for a usual answer in one allocation; longer names still fit, as the string grows.
    out.reserve(320);
    out += "HTTP/1.0 200 OK\r\n";
    out += "Content-Type: plex/media-player\r\n";
    out += "Port: " + std::to_string(id.httpPort) + "\r\n";
    out += "Protocol: plex\r\n";
    out += "Resource-Identifier: " + id.clientIdentifier + "\r\n";
    out += "Name: " + id.name + "\r\n";
    out += "Version: " + id.version + "\r\n";
    out += std::string("Product: ") + kPlexProductName + "\r\n";
    out += "Protocol-Version: 1\r\n";
    out += "Protocol-Capabilities: timeline,playback,playqueues,playqueues-creation\r\n";
    out += "Device-Class: speaker\r\n";
    out += "\r\n";
    return out;
}

bool isGdmQuery(std::string_view d) {
    // Controllers differ in what follows the search line (header lines, bare line feeds, no
    // line ending at all); the search line alone says that a controller is looking.
    constexpr std::string_view kLine = "M-SEARCH * HTTP/1.";
    // substr() stops at the end of a short datagram, so one of 5 bytes, or none, compares unequal
    // instead of reading past its end.
    return d.substr(0, kLine.size()) == kLine;
}

std::string gdmHeaderValue(std::string_view text, std::string_view name) {
    // A match must start a line: the text counts as beginning after a line feed.
    std::size_t lineStart = 0;
    // The bound includes text.size(): after a final line feed the last line is empty, matches
    // nothing and ends the loop through the missing line feed.
    while (lineStart <= text.size()) {
        const std::string_view line = text.substr(lineStart);
        // The line must be longer than the name, so the character after it exists. Asking for a
        // colon there keeps "Protocol" from matching "Protocol-Version: 1", where a hyphen
        // follows.
        if (line.size() > name.size() && sameAscii(line.substr(0, name.size()), name) &&
            line[name.size()] == ':') {
            std::size_t i = name.size() + 1;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            // For "Port: 32500" the value starts at index 6. If only blanks follow the colon, the
            // start equals the line's length and the result is empty.
            const std::size_t end = line.find_first_of("\r\n", i);
            return std::string(line.substr(i, end == std::string_view::npos ? end : end - i));
        }
        const std::size_t lf = text.find('\n', lineStart);
        if (lf == std::string_view::npos) break;
        lineStart = lf + 1;
    }
    return {};
}

std::optional<PlexDevice> parseGdmAnswer(std::string_view text, const std::string& sender,
                                         const std::string& ownIdentifier) {
    if (gdmHeaderValue(text, "Content-Type").find("plex/media-player") == std::string::npos)
        return std::nullopt;
    const std::string port = gdmHeaderValue(text, "Port");
    // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
    // check. A trailing blank, which the lookup keeps, fails the digit test.
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    const std::string id = gdmHeaderValue(text, "Resource-Identifier");
    if (id.empty() || id == ownIdentifier) return std::nullopt;
    PlexDevice d;
    d.name = gdmHeaderValue(text, "Name");
    d.clientIdentifier = id;
    d.product = gdmHeaderValue(text, "Product");
    // These fields are fixed here and not read from the answer.
    d.provides = "client,player,pubsub-player";
    d.owned = true;
    d.service = false;
    d.discovered = true;
    // The port is written from the parsed number, so "08080" becomes 8080 in the address.
    d.connections.push_back(
        PlexConnection{"http://" + sender + ":" + std::to_string(value), true, false});
    return d;
}

}  // namespace player
