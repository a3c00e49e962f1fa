#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace player {

// What this node's sink set means for the local speaker and the live stream. The local
// speaker plays the mix as it always does, sent or not: the remote sinks play in time with it.
struct RoutingDecision {
    bool remoteSendActive = false;  // some sink other than this node
    bool localPlays = true;         // empty set, or this node among the sinks
    bool noSinks = true;            // the set is empty: the user cleared the speakers
};
RoutingDecision decideRouting(const std::set<std::string>& sinks, const std::string& ownUuid);

// The session changes one routing pass makes, given its flags before the pass. Clearing the
// sinks while muted pauses before it unmutes: what was playing only in other rooms must not
// burst out of the local speaker when the user clears the speakers. Bringing the local
// speaker back among other sinks unmutes it without a pause.
struct RoutingSteps {
    bool mute = false;
    bool pause = false;  // comes before the unmute
    bool unmute = false;
};
RoutingSteps routingSteps(const RoutingDecision& decision, bool muted);

// The sinks to restore from the mesh's routes (sink, source pairs in route order), or nothing
// when this node sends to no remote sink. A source that the node only defaulted to itself
// does not bring its own speaker back.
std::optional<std::vector<std::string>> sinksToRestore(
    const std::vector<std::pair<std::string, std::string>>& routes, const std::string& ownUuid,
    bool sourceDefaulted);

// The name shown for a node's speaker (this node's as every other's), from its companion
// player name and its mesh name.
std::string prettySpeakerName(const std::string& playerName, const std::string& meshName);

// Whether a speaker is listed: this node's always; another while alive, and for
// `dropAfterMs` after it was last seen alive (`deadSinceMs`, steady clock).
bool speakerListed(bool isLocal, bool alive, std::int64_t deadSinceMs, std::int64_t nowMs,
                   std::int64_t dropAfterMs);

// Whether a failed health check that raised the down count to `count` is logged.
bool logsDownCheck(int previousCount, int count);
// "" for one check, "s" for more.
const char* checkPlural(int count);

// Interleaved mixer frames of `channels` (3 or more) folded to stereo; the LFE (channel 3)
// is never used.
void downmixToStereo(const float* in, std::size_t frames, int channels, float* out) noexcept;

// The live-stream playback state of a session state text.
std::uint8_t metadataPlaybackState(const std::string& state);
// Whether the position of a session in that state can move ("playing", "buffering").
bool positionMoves(const std::string& state);

// The companion port of a winning connection URI: the number after its last ':' (32500
// when there is none or it is below 1).
std::uint16_t companionPortFromUri(const std::string& uri);

// A local connection's host and port from its URI's authority; nothing for an IPv6 literal,
// an empty host, a missing ':' or a port outside 1..65535.
std::optional<std::pair<std::string, std::uint16_t>> hostPortOfConnection(const std::string& uri);

// The host of a connection for discovery hints: the authority before its first ':'; empty
// for an IPv6 literal.
std::string hintHostOfConnection(const std::string& uri);

}  // namespace player
