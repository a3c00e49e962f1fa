#pragma once

#include <string>
#include <vector>

#include "engine/audio/output/audio_device.h"

namespace player {

// The aliases of the system's default output, and also "pw:default", which the stored
// form keeps as it is.
bool isDefaultEndpointAlias(const std::string& uid);

}  // namespace player

namespace platform {

// The output-device picker as the host and the companion show it: entry 0 follows the
// system default, then every device, and a pinned device that is not connected.
struct DevicePickerModel {
    std::vector<std::string> labels;
    std::vector<std::string> uids;
    int selectedIndex = 0;
};

// Pure; any thread.
DevicePickerModel buildDevicePickerModel(const std::vector<AudioDevice>& devices,
                                         const std::string& selection);

}  // namespace platform
