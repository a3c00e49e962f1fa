/*
 * Gives audio tests a log recorder, a device layer with virtual devices, and a numbered test
 * signal. A rig registers its driver with the layer on construction, so devices added afterwards
 * are reached through that layer; each captures to memory and is pumped by the test.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/logger.h"
#include "platform/linux/audio/device_layer.h"
#include "platform/linux/audio/virtual_driver.h"
#include "tests/support/temp_dir.h"

namespace vtest {

// Collects the log lines written while it lives (the logger writes them on its own thread;
// lines() first drains the logger).
class LogCapture {
public:
    LogCapture() {
        auto& logger = AudioLogger::getInstance();
        logger.setLogDirectory(dir_.path().c_str());
        logger.init();
        logger.setLogCallback([this](const AudioLogger::LogMessage& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::string(m.tag) + ": " + m.text);
        });
    }
    ~LogCapture() {
        // The callback holds a pointer to this object, so the logger is shut down and the callback
        // cleared before the members go. Both calls act on the one shared logger, so captures must
        // not overlap.
        AudioLogger::getInstance().deinit();
        AudioLogger::getInstance().setLogCallback(nullptr);
    }
    std::vector<std::string> lines() {
        // Drained before the lock is taken: the callback needs the same mutex, and waiting for it
        // with the lock held would hang.
        AudioLogger::getInstance().deinit();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& fragment) {
        auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(fragment) != std::string::npos;
        });
    }

private:
    TempDir dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A device layer of hand-pumped virtual devices.
struct VirtualRig {
    std::shared_ptr<platform::audio::DeviceLayer> layer =
        std::make_shared<platform::audio::DeviceLayer>();
    std::shared_ptr<platform::audio::VirtualDriver> driver =
        std::make_shared<platform::audio::VirtualDriver>();

    VirtualRig() { layer->addDriver(driver); }

    std::shared_ptr<platform::audio::VirtualDevice> add(
        const std::string& id, std::vector<platform::audio::RateRange> rates = {},
        uint8_t maxChannels = 8) {
        platform::audio::VirtualDeviceConfig c;
        c.id = id;
        c.name = "Virtual " + id;
        c.manualClock = true;
        c.captureToMemory = true;
        // An empty list keeps the config's own default rates.
        if (!rates.empty()) c.rates = std::move(rates);
        c.maxChannels = maxChannels;
        return driver->addDevice(c);
    }
};

// A known signal, frame-numbered, written as 32-bit float.
inline float knownSample(uint64_t frame, unsigned channel) {
    // Values run from -0.5 to just under 0.5 and repeat every 4001 frames. None is exactly 0, so
    // the signal differs from silence at every sample. Frame 1 of channel 0 gives 13 / 4001 - 0.5.
    return static_cast<float>(((frame * 13 + channel * 5) % 4001) / 4001.0 - 0.5);
}

}  // namespace vtest
