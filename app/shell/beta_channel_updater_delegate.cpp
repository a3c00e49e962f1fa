/*
 * Turns one stored boolean into a channel set; a null store or unset key gives none.
 */
#include "app/shell/beta_channel_updater_delegate.h"

#include "app/seam/user_defaults.h"

namespace vorlind {

std::set<std::string> BetaChannelUpdaterDelegate::allowedChannels() const {
    if (defaults_ && defaults_->getBool("BriskenReceiveBetaUpdates").value_or(false))
        return {"beta"};
    return {};
}

}  // namespace vorlind
