/*
 * Compares the caller's clock and the listed addresses with what registered() last stored. due()
 * records only the time of its check, so a difference is reported again at later checks until
 * registered() is called.
 */
#include "engine/companion/registration_freshness.h"

namespace player {

const char* RegistrationFreshness::due(Clock::time_point now, const Lister& list) {
    if (now - registeredAt_ >= refresh_) return "12h refresh";
    if (checked_ && now - lastCheck_ < kAddressCheckInterval) return nullptr;
    checked_ = true;
    lastCheck_ = now;
    return list() != addresses_ ? "network change" : nullptr;
}

void RegistrationFreshness::registered(Clock::time_point now, std::vector<std::string> addresses) {
    registeredAt_ = now;
    addresses_ = std::move(addresses);
}

}  // namespace player
