#pragma once

#include <string>

namespace player {

// The output device id in its normal form: the aliases of the system's default output
// (the empty text, "default", "oboe:default", "aaudio:default") all become "default";
// any other id is returned unchanged.
std::string normalizeOutputDeviceUid(const std::string& uid);

}  // namespace player
