#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/audio/device_driver.h"

namespace platform::audio {

// The output devices of every driver behind one list. The first driver that offers a default
// provides the system default; the virtual driver, added last, is the default of a machine
// without sound hardware. All operations may be called from any thread; change listeners
// run on the thread that reported the change (a driver's watch thread, a fault injector).
class DeviceLayer {
public:
    DeviceLayer() = default;
    ~DeviceLayer();
    DeviceLayer(const DeviceLayer&) = delete;
    DeviceLayer& operator=(const DeviceLayer&) = delete;

    void addDriver(std::shared_ptr<Driver> driver);

    // Every device of every driver, in driver order, with isDefault and index filled.
    std::vector<DeviceInfo> devices();
    std::string defaultUid();
    bool findDevice(const std::string& uid, DeviceInfo* out);

    std::unique_ptr<OutputStream> open(const std::string& uid, const StreamRequest& request,
                                       OpenFailure* failure);

    // Returns an id for removeChangeListener.
    int addChangeListener(std::function<void()> listener);
    void removeChangeListener(int id);

    // The process-wide layer: the ALSA driver and one always-listed virtual device.
    static std::shared_ptr<DeviceLayer> system();

private:
    void notifyChanged();
    std::shared_ptr<Driver> driverFor(const std::string& uid);

    std::mutex mutex_;
    std::vector<std::shared_ptr<Driver>> drivers_;
    std::vector<std::pair<int, std::function<void()>>> listeners_;
    int nextListenerId_ = 1;
};

}  // namespace platform::audio
