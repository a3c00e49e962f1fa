/*
 * Makes the mesh bridge's small decisions as free functions that keep no state: who plays and who
 * is muted, which speakers are shown or restored, how channels fold to two, and what host or port
 * a URI names. The routing pair works as a chain: decideRouting reduces the sink set to flags,
 * which routingSteps compares with the current mute. The URI readers differ in strictness: one
 * falls back to a default port, one refuses a bad port, and one needs no port.
 */
#include "engine/bridge/bridge_rules.h"

#include <cctype>
#include <cstdlib>

#include "engine/companion/parse_uri.h"
#include "engine/mesh/normalize_address.h"

namespace player {

RoutingDecision decideRouting(const std::set<std::string>& sinks, const std::string& ownUuid) {
    RoutingDecision d;
    // This node must not count as remote: {own} gives 1 > 1, so nothing is sent, while {own, B}
    // gives 2 > 1 and both play.
    const bool selfSink = sinks.count(ownUuid) > 0;
    d.remoteSendActive = sinks.size() > (selfSink ? 1u : 0u);
    d.localPlays = sinks.empty() || selfSink;
    d.noSinks = sinks.empty();
    return d;
}

RoutingSteps routingSteps(const RoutingDecision& decision, bool muted) {
    RoutingSteps s;
    s.mute = !decision.localPlays && !muted;
    s.unmute = decision.localPlays && muted;
    // An empty set while the speaker is already unmuted gives no steps, so playback simply goes
    // on.
    s.pause = s.unmute && decision.noSinks;
    return s;
}

std::optional<std::vector<std::string>> sinksToRestore(
    const std::vector<std::pair<std::string, std::string>>& routes, const std::string& ownUuid,
    bool sourceDefaulted) {
    std::vector<std::string> sinks;
    bool remote = false;
    for (const auto& [sink, source] : routes) {
        if (source != ownUuid) continue;
        sinks.push_back(sink);
        if (sink != ownUuid) remote = true;
    }
    // A returned list thus holds at least one remote sink, even after this node is erased from it.
    if (!remote) return std::nullopt;
    if (sourceDefaulted) std::erase(sinks, ownUuid);
    return sinks;
}

std::string prettySpeakerName(const std::string& playerName, const std::string& meshName) {
    std::string base = playerName.empty() ? meshName : playerName;
    const auto open = base.rfind('('), close = base.rfind(')');
    // At least one character must lie between the brackets: "Player (Kitchen)" becomes "Kitchen",
    // but "Den ()" stays whole.
    if (open != std::string::npos && close != std::string::npos && close >= open + 2)
        base = base.substr(open + 1, close - open - 1);
    // A bare "audio-" keeps its prefix, as nothing would be left; "audio-living-room" ends as
    // "Living Room".
    if (base.size() >= 7 && base.compare(0, 6, "audio-") == 0) base.erase(0, 6);
    std::string out;
    bool start = true;
    for (char c : base) {
        if (c == '-' || c == ' ') {
            out += ' ';
            start = true;
            continue;
        }
        out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        start = false;
    }
    return out.empty() ? base : out;
}

bool speakerListed(bool isLocal, bool alive, std::int64_t deadSinceMs, std::int64_t nowMs,
                   std::int64_t dropAfterMs) {
    // Dead since 1000 with a limit of 5000, a remote speaker is listed at 5999 and gone at 6000.
    return isLocal || alive || nowMs - deadSinceMs < dropAfterMs;
}

// Logs the first failure of an outage, then counts 20, 40 and so on.
bool logsDownCheck(int previousCount, int count) { return previousCount == 0 || count % 20 == 0; }

const char* checkPlural(int count) { return count == 1 ? "" : "s"; }

void downmixToStereo(const float* in, std::size_t frames, int channels, float* out) noexcept {
    constexpr float k = 0.7071f;
    const std::size_t c = static_cast<std::size_t>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* s = in + f * c;
        float l = s[0], r = s[1];
        // Nothing is clamped, so loud input can exceed 1.0. The default case reads s[7] and needs
        // 8 channels; 1 or 2 channels would land there too and read past the frame, so callers
        // must keep them out.
        switch (channels) {
            case 3:
                l += k * s[2];
                r += k * s[2];
                break;
            case 4:
                l += k * s[2];
                r += k * s[3];
                break;
            case 5:  // front three, LFE, one surround: the surround goes to both sides
                l += k * s[2] + k * s[4];
                r += k * s[2] + k * s[4];
                break;
            case 6:
            case 7:
                l += k * s[2] + k * s[4];
                r += k * s[2] + k * s[5];
                break;
            default:
                l += k * s[2] + k * s[4] + k * s[6];
                r += k * s[2] + k * s[5] + k * s[7];
                break;
        }
        out[2 * f] = l;
        out[2 * f + 1] = r;
    }
}

std::uint8_t metadataPlaybackState(const std::string& state) {
    if (state == "stopped") return 1;
    if (state == "playing") return 2;
    if (state == "paused") return 3;
    if (state == "buffering") return 4;
    return 0;
}

bool positionMoves(const std::string& state) { return state == "playing" || state == "buffering"; }

std::uint16_t companionPortFromUri(const std::string& uri) {
    constexpr std::uint16_t kDefault = 32500;
    const auto colon = uri.rfind(':');
    if (uri.empty() || colon == std::string::npos) return kDefault;
    long port = 0;
    for (std::size_t i = colon + 1;
         i < uri.size() && std::isdigit(static_cast<unsigned char>(uri[i])); ++i) {
        port = port * 10 + (uri[i] - '0');
        // Checking after each digit also keeps a long digit run from overflowing.
        if (port > 65535) return kDefault;
    }
    return port < 1 ? kDefault : static_cast<std::uint16_t>(port);
}

std::optional<std::pair<std::string, std::uint16_t>> hostPortOfConnection(const std::string& uri) {
    const std::string authority = parseUri(uri).authority;
    const auto colon = authority.find(':');
    if (colon == std::string::npos || colon == 0 || authority[0] == '[') return std::nullopt;
    const std::string portText = authority.substr(colon + 1);
    // Five digits give at most 99999, so the range check can wait until after the loop.
    if (portText.empty() || portText.size() > 5) return std::nullopt;
    long port = 0;
    for (char c : portText) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    std::string host = quorvane::normalizeAddress(authority.substr(0, colon));
    if (host.empty()) return std::nullopt;
    return std::make_pair(std::move(host), static_cast<std::uint16_t>(port));
}

std::string hintHostOfConnection(const std::string& uri) {
    const std::string authority = parseUri(uri).authority;
    // Without a colon, find gives npos and substr keeps the whole authority.
    std::string host = authority.substr(0, authority.find(':'));
    if (!host.empty() && host[0] == '[') return {};
    return host;
}

}  // namespace player
