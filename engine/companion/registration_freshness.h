#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace player {

// When the own-thread responder registers again with the Plex account service: after the
// refresh interval since the last registration, or when the local addresses differ from
// those of the last registration (looked at no more than once per check interval, since
// listing them asks the system). Pure apart from the lister it is given; one thread.
class RegistrationFreshness {
public:
    using Clock = std::chrono::steady_clock;
    using Lister = std::function<std::vector<std::string>()>;
    static constexpr std::chrono::seconds kAddressCheckInterval{30};

    explicit RegistrationFreshness(Clock::duration refresh = std::chrono::hours(12))
        : refresh_(refresh) {}

    // The reason to register now ("12h refresh" or "network change"), or null.
    const char* due(Clock::time_point now, const Lister& list);
    // A registration was sent now for these addresses.
    void registered(Clock::time_point now, std::vector<std::string> addresses);

private:
    Clock::duration refresh_;
    Clock::time_point registeredAt_{};
    Clock::time_point lastCheck_{};
    bool checked_ = false;
    std::vector<std::string> addresses_;
};

}  // namespace player
