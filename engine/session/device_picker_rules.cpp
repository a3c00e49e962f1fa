/*
 * Builds the rows of an output-device picker from the device list and a selection. Labels and uids
 * grow in step, so one index serves both, and selectedIndex stays 0 while the selection follows
 * the default. One pass over the devices finds a name for row 0, a second adds the rows and looks
 * for the selection.
 */
#include "engine/session/device_picker_rules.h"

#include "engine/foundation/pref_output_device_uid.h"

namespace player {

bool isDefaultEndpointAlias(const std::string& uid) {
    return normalizeOutputDeviceUid(uid) == "default" || uid == "pw:default";
}

}  // namespace player

namespace platform {

DevicePickerModel buildDevicePickerModel(const std::vector<AudioDevice>& devices,
                                         const std::string& selection) {
    DevicePickerModel model;
    std::string systemLabel = "System Default";
    for (const AudioDevice& d : devices) {
        if (d.isDefault && !d.name.empty() && !player::isDefaultEndpointAlias(d.uid)) {
            systemLabel += " (" + d.name + ")";
            break;
        }
    }
    model.labels.push_back(systemLabel);
    model.uids.push_back("default");

    const std::string wanted = player::normalizeOutputDeviceUid(selection);
    const bool followsDefault = wanted == "default";
    bool matched = false;
    for (const AudioDevice& d : devices) {
        if (player::normalizeOutputDeviceUid(d.uid) == "default") continue;
        model.labels.push_back(d.name);
        model.uids.push_back(d.uid);
        if (!followsDefault && d.uid == wanted) {
            // Taken after the push: behind row 0 and two devices, the match makes the size 4 and
            // the index 3.
            model.selectedIndex = static_cast<int>(model.uids.size()) - 1;
            matched = true;
        }
    }
    if (!followsDefault && !matched) {
        model.labels.push_back(wanted + " (not connected)");
        model.uids.push_back(wanted);
        model.selectedIndex = static_cast<int>(model.uids.size()) - 1;
    }
    return model;
}

}  // namespace platform
