#include "engine/foundation/preferences_dir.h"

#include <cstdlib>

namespace player {

std::string defaultConfigDir(const std::string& appName) {
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        return std::string(xdg) + "/" + appName;
    }
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
        return std::string(home) + "/.config/" + appName;
    }
    return {};
}

}  // namespace player
