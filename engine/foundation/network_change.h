#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/network_interfaces.h"

namespace platform {

// Kinds of NetworkChangeEvent. Subscribers treat InterfaceAdded, InterfaceUp and Changed as
// the network having come up or changed, and 1, InterfaceRemoved and SocketsInvalidated as
// disruptive. 1 is never produced on this platform.
enum NetworkChangeKind : std::uint8_t {
    InterfaceAdded = 0,
    InterfaceUp = 2,
    InterfaceRemoved = 3,
    SocketsInvalidated = 4,
    Changed = 5,
};

struct NetworkChangeEvent {
    std::uint8_t kind = Changed;
    std::vector<NetworkInterface> interfaces;  // the whole list after the change
    std::string interfaceName;  // the one entry that appeared or disappeared, else empty
};

struct NetworkChange {
    std::uint8_t kind = Changed;
    std::string interfaceName;
};

// How two different interface lists differ, entries keyed by name and address: one entry
// gone and none new is InterfaceRemoved; one new and none gone is InterfaceUp when it is up,
// else InterfaceAdded; anything else (also changed flags or index) is Changed.
NetworkChange classifyNetworkChange(const std::vector<NetworkInterface>& before,
                                    const std::vector<NetworkInterface>& after);

// When to compare the interface lists after change reports: 250 ms after the last report of
// a burst, but never later than 750 ms after its first. Times are loop milliseconds.
class ChangeDebounce {
public:
    static constexpr std::uint64_t kQuietMs = 250;
    static constexpr std::uint64_t kQuietWindowMs = 500;
    static constexpr std::uint64_t kMaxDelayMs = 750;

    // A report arrived at nowMs: returns the delay after which the check should run.
    std::uint64_t onReport(std::uint64_t nowMs);
    // The check ran: the next report begins a new burst.
    void onCheck() { active_ = false; }
    bool burstActive() const { return active_; }

private:
    bool active_ = false;
    std::uint64_t burstStartMs_ = 0;
};

}  // namespace platform
