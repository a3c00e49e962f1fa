#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/output/audio_device.h"
#include "platform/linux/audio/device_layer.h"

namespace platform {

// Lists the output devices the user can choose and tells the owner when the list or the
// system default changes.
class AudioDeviceEnumerator {
public:
    virtual ~AudioDeviceEnumerator() = default;
    virtual std::vector<AudioDevice> getOutputDevices() = 0;
    virtual void setDeviceChangeCallback(std::function<void()> callback) = 0;
    virtual std::vector<std::string> getProbeErrors() const { return {}; }
};

// The enumerator over the device layer (ALSA cards, the ALSA default, virtual devices).
// getOutputDevices runs on whichever thread the owner calls it from; change reports arrive
// on the layer's threads and are handed to the main dispatcher, so the callback always runs
// on the host's main thread. The callback is set once before changes matter.
class DeviceLayerEnumerator : public AudioDeviceEnumerator {
public:
    explicit DeviceLayerEnumerator(std::shared_ptr<audio::DeviceLayer> layer = nullptr);
    ~DeviceLayerEnumerator() override;

    std::vector<AudioDevice> getOutputDevices() override;
    void setDeviceChangeCallback(std::function<void()> callback) override;

    // The playable formats of one device: stereo or wider, 16 bits or more, distinct, in order.
    static std::vector<AudioDeviceFormat> playableFormats(const audio::DeviceInfo& device);

private:
    struct Shared {
        std::mutex mutex;
        std::function<void()> callback;
    };

    std::shared_ptr<audio::DeviceLayer> layer_;
    std::shared_ptr<Shared> shared_;
    int listenerId_ = 0;
};

}  // namespace platform
