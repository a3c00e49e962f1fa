#pragma once

#include <memory>
#include <set>
#include <string>

namespace vorlind {

class UserDefaults;

// The update channels a software-update framework is allowed to offer: {"beta"} while the
// user opts in (BriskenReceiveBetaUpdates), else none beyond the default channel. There is
// no such framework on Linux; this is what one would ask, and what the settings window's
// switch means.
//
// Threads: main thread.
class BetaChannelUpdaterDelegate {
public:
    explicit BetaChannelUpdaterDelegate(std::shared_ptr<UserDefaults> defaults)
        : defaults_(std::move(defaults)) {}
    // Reads the setting at every call.
    std::set<std::string> allowedChannels() const;

private:
    const std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace vorlind
