#pragma once

#include <cstdint>
#include <string>

namespace player {

class PlexDeviceManager;

// What the choice of a session's server starts from.
struct SourceChoice {
    std::string preferredMachineId;
    std::string hintMachineId;  // the saved session's server
    std::string hintUrl;
    bool signedIn = false;

    bool operator==(const SourceChoice& o) const {
        return preferredMachineId == o.preferredMachineId && hintMachineId == o.hintMachineId &&
               hintUrl == o.hintUrl && signedIn == o.signedIn;
    }
};

struct SourceResolution {
    std::string machineId;     // empty: no source
    bool authExpired = false;  // the account service refused the token during the search
};

// Chooses the server a session plays from. Blocks for the registry's connection races and
// device-list fetches, so it is never called on the registry's HTTP loop thread.
SourceResolution resolveSource(const SourceChoice& choice, PlexDeviceManager& registry);

namespace source_rules {

// A failed choice is not tried again with the same inputs before this much time has passed:
// every browse call would otherwise sit through the same blocking search.
inline constexpr int64_t kSourceRetryMs = 30000;
bool sourceRetryDue(int64_t nowMs, int64_t failedAtMs);

}  // namespace source_rules
}  // namespace player
