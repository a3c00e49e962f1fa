/*
 * Works out how two interface lists differ and how long to wait before comparing them. The
 * comparison keeps no state, while ChangeDebounce remembers when a burst began until onCheck()
 * ends it.
 */
#include "engine/foundation/network_change.h"

#include <unordered_map>

namespace platform {

NetworkChange classifyNetworkChange(const std::vector<NetworkInterface>& before,
                                    const std::vector<NetworkInterface>& after) {
    auto key = [](const NetworkInterface& e) { return e.name + "|" + e.address; };
    // Points into `before`, so it is valid only during this call. Matches are erased below, which
    // leaves the entries that disappeared.
    std::unordered_map<std::string, const NetworkInterface*> remaining;
    for (const auto& e : before) remaining[key(e)] = &e;
    int appeared = 0;
    const NetworkInterface* lastAppeared = nullptr;
    for (const auto& e : after) {
        auto it = remaining.find(key(e));
        if (it != remaining.end()) {
            remaining.erase(it);
        } else {
            ++appeared;
            lastAppeared = &e;
        }
    }
    NetworkChange change;
    if (remaining.size() == 1 && appeared == 0) {
        change.kind = InterfaceRemoved;
        change.interfaceName = remaining.begin()->second->name;
    } else if (remaining.empty() && appeared == 1) {
        change.kind = lastAppeared->up ? InterfaceUp : InterfaceAdded;
        change.interfaceName = lastAppeared->name;
    }
    return change;
}

std::uint64_t ChangeDebounce::onReport(std::uint64_t nowMs) {
    if (!active_) {
        active_ = true;
        burstStartMs_ = nowMs;
    }
    // A time before the burst start counts as zero instead of wrapping around.
    const std::uint64_t elapsed = nowMs >= burstStartMs_ ? nowMs - burstStartMs_ : 0;
    // With a burst starting at 0, a report at 500 returns 250 and one at 600 returns 150, both
    // aiming at 750; one at 800 returns 0.
    if (elapsed <= kQuietWindowMs) return kQuietMs;
    if (elapsed < kMaxDelayMs) return kMaxDelayMs - elapsed;
    return 0;
}

}  // namespace platform
