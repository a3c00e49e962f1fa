#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/audio/device_info.h"
#include "platform/linux/audio/output_stream.h"

namespace platform::audio {

// One family of devices (ALSA, virtual). Listing and opening come from the owner's threads;
// the change listener is called on a thread of the driver's own or on the thread that caused
// the change, never with a driver lock held.
class Driver {
public:
    virtual ~Driver() = default;

    virtual const char* name() const = 0;  // uid prefix, "alsa" or "virtual"
    virtual std::vector<DeviceInfo> devices() = 0;
    // The uid of this driver's preferred default output, empty when it has none.
    virtual std::string defaultUid() = 0;
    virtual std::unique_ptr<OutputStream> open(const std::string& uid, const StreamRequest& request,
                                               OpenFailure* failure) = 0;
    // Called whenever the driver's list may have changed. Set once, before changes matter.
    virtual void setChangeListener(std::function<void()> listener) = 0;
};

}  // namespace platform::audio
