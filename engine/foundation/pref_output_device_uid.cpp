/*
 * Matches the aliases exactly and with case, so "Default" is returned as it is.
 */
#include "engine/foundation/pref_output_device_uid.h"

namespace player {

std::string normalizeOutputDeviceUid(const std::string& uid) {
    if (uid.empty() || uid == "default" || uid == "oboe:default" || uid == "aaudio:default") {
        return "default";
    }
    return uid;
}

}  // namespace player
