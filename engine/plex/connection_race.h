#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/plex/plex_device.h"

namespace platform {
class HttpEventLoop;
}

namespace player {

struct ConnectionRaceOptions {
    uint32_t timeoutMs = 10000;    // the whole race's budget; probe limits derive from it
    bool finishOnLocalWin = true;  // end at the first winner scoring below 2
    std::string probePath = "/";
    bool verifyIdentity = true;   // an answer counts only from the expected machine
    std::string kind = "server";  // for log lines
};

struct ConnectionRaceResult {
    struct PerServer {
        std::string uri;       // best accepted answer of this device; empty when none
        bool settled = false;  // every local connection's probe ended before the race did
    };

    static constexpr int32_t kNoScore = 2147483647;

    std::string machineIdentifier;
    std::string uri;
    std::string accessToken;
    bool owned = false;
    std::string name;
    int32_t score = kNoScore;
    std::map<std::string, PerServer> servers;
};

// The machine identifier a server's identity reply names ("machineIdentifier" of the
// container, a text); empty when the body names none.
std::string identityReplyMachine(const std::string& body);
// Whether the reply comes from the machine `expected` (never for an empty expectation: an
// answer that names no machine proves nothing).
bool identityReplyMatches(const std::string& body, const std::string& expected);

// Lower is better: loopback < local < remote < relay, the account's own devices ahead of
// shared ones.
int32_t connectionScore(const PlexConnection& connection, bool owned);
// "local", "remote", "shared" or "relay".
const char* connectionScoreLabel(int32_t score);

// How one probe is started and bounded within a race budget of `budgetMs`.
struct ConnectionProbeLimits {
    uint32_t delayMs = 0;    // relay probes wait so local and remote answers go first
    uint32_t timeoutMs = 0;  // the whole exchange
    uint32_t connectTimeoutMs = 0;
};
ConnectionProbeLimits connectionProbeLimits(uint32_t budgetMs, const PlexConnection& connection);

// Probes every connection of every device at once and reports one winner and a table per
// device. The completion runs once (unless empty) on the loop's thread, or before this
// returns on the caller's thread when `devices` is empty or the loop is stopping.
// May be called from any thread; the race keeps nothing once it has ended.
void raceDeviceConnectionsAsync(platform::HttpEventLoop& loop,
                                const std::vector<PlexDevice>& devices,
                                const ConnectionRaceOptions& options,
                                std::function<void(ConnectionRaceResult)> completion);

}  // namespace player
