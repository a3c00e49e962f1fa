#pragma once

#include <cstdint>
#include <string_view>

namespace player {

// Which browser a play request continues with, first matching row wins.
enum class ServerChoice : uint8_t {
    kResolveProvider,     // source given, resolver installed: the resolver's browser for it
    kNoProviderResolver,  // source given, no resolver: null (logged as unreachable)
    kCurrentUnnamed,      // no machine id named: the current browser
    kCurrentMatches,      // the current browser is the named machine
    kResolveMachine,      // resolver installed: the resolver's browser for the machine id
    kCurrentUnchecked,    // otherwise the current browser; the token check then refuses a mismatch
};

struct ServerChoiceInput {
    bool hasSource = false;
    bool hasResolver = false;
    bool machineEmpty = true;
    bool currentMatchesMachine = false;  // a current browser exists and has that machine id
};

constexpr ServerChoice chooseServer(const ServerChoiceInput& in) {
    if (in.hasSource)
        return in.hasResolver ? ServerChoice::kResolveProvider : ServerChoice::kNoProviderResolver;
    if (in.machineEmpty) return ServerChoice::kCurrentUnnamed;
    if (in.currentMatchesMachine) return ServerChoice::kCurrentMatches;
    if (in.hasResolver) return ServerChoice::kResolveMachine;
    return ServerChoice::kCurrentUnchecked;
}

// Whether a request naming `requested` may be sent, with its token, to a server whose
// machine id is `actual` (empty: none, or no browser).
constexpr bool serverMayReceiveToken(bool byProvider, std::string_view requested, bool haveBrowser,
                                     std::string_view actual) {
    if (byProvider) return true;
    if (requested.empty()) return true;
    return haveBrowser && actual == requested;
}

// setParameters values as applied: the volume clamped to 0..100; a repeat mode outside
// 0..2 ignored rather than truncated to 8 bits (258 would become 2).
constexpr uint8_t clampVolume(int64_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 100 ? 100 : v);
}
constexpr bool validRepeat(int64_t r) { return r >= 0 && r <= 2; }

}  // namespace player
