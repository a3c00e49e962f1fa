#pragma once

#include <string>

namespace player {

// The engine's configuration folder: "$XDG_CONFIG_HOME/<appName>" when that variable holds
// an absolute path, else "$HOME/.config/<appName>"; empty when neither is known (the
// engine then keeps no preference store).
std::string defaultConfigDir(const std::string& appName);

}  // namespace player
