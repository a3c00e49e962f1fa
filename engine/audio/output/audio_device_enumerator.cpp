/*
 * Turns the device layer's view of the output hardware into the list a user picks from, and passes
 * on word of changes to it. A listing reads the default uid and the devices from the layer,
 * filters each device's formats, and puts an entry for the system default ahead of the devices
 * themselves. Change reports take a separate path: the layer's listener copies the callback out of
 * mutex-guarded shared state and posts it to the main dispatcher.
 */
#include "engine/audio/output/audio_device_enumerator.h"

#include <algorithm>
#include <set>

#include "engine/foundation/main_dispatcher.h"

namespace player {

const char* transportName(platform::AudioTransportType type) {
    switch (type) {
        case platform::AudioTransportType::BuiltIn:
            return "BuiltIn";
        case platform::AudioTransportType::USB:
            return "USB";
        case platform::AudioTransportType::Bluetooth:
            return "Bluetooth";
        case platform::AudioTransportType::Hdmi:
            return "Hdmi";
        case platform::AudioTransportType::Virtual:
            return "Virtual";
        case platform::AudioTransportType::Thunderbolt:
            return "Thunderbolt";
        case platform::AudioTransportType::PCI:
            return "PCI";
        case platform::AudioTransportType::AirPlay:
            return "AirPlay";
        case platform::AudioTransportType::DisplayPort:
            return "DisplayPort";
        // Also catches values outside the enum, which the unchecked cast in getOutputDevices could
        // let through.
        default:
            return "Unknown";
    }
}

}  // namespace player

namespace platform {

DeviceLayerEnumerator::DeviceLayerEnumerator(std::shared_ptr<audio::DeviceLayer> layer)
    : layer_(layer ? std::move(layer) : audio::DeviceLayer::system()),
      shared_(std::make_shared<Shared>()) {
    // The listener holds only a weak reference, so a report that outlives the enumerator finds
    // nothing to lock and ends there.
    std::weak_ptr<Shared> weak = shared_;
    // Layer threads only hand the report on; the callback itself runs on the main thread.
    listenerId_ = layer_->addChangeListener([weak] {
        auto shared = weak.lock();
        if (!shared) return;
        std::function<void()> callback;
        {
            // The lock covers just the copy; dispatching happens after it is dropped, so the
            // dispatcher never runs under this mutex.
            std::lock_guard<std::mutex> lock(shared->mutex);
            callback = shared->callback;
        }
        if (callback) player::dispatchToMain(std::move(callback));
    });
}

DeviceLayerEnumerator::~DeviceLayerEnumerator() {
    layer_->removeChangeListener(listenerId_);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->callback = nullptr;
}

void DeviceLayerEnumerator::setDeviceChangeCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->callback = std::move(callback);
}

std::vector<AudioDeviceFormat> DeviceLayerEnumerator::playableFormats(
    const audio::DeviceInfo& device) {
    // The set sorts and removes duplicates through AudioDeviceFormat's operator<: 48000/16,
    // 44100/24 and a repeated 44100/16 come out as 44100/16, 44100/24, 48000/16.
    std::set<AudioDeviceFormat> formats;
    if (device.maxChannels < 2) return {};
    for (const auto& f : device.formats) {
        if (f.bits >= 16) formats.insert({f.sampleRate, f.bits, f.isFloat});
    }
    return {formats.begin(), formats.end()};
}

std::vector<AudioDevice> DeviceLayerEnumerator::getOutputDevices() {
    const std::string defaultUid = layer_->defaultUid();
    const std::vector<audio::DeviceInfo> devices = layer_->devices();
    std::vector<AudioDevice> list;
    if (devices.empty()) return list;
    auto toRecord = [&](const audio::DeviceInfo& d) {
        AudioDevice record;
        record.uid = d.uid;
        record.name = d.name;
        // A cast by number, so the layer's transport values must stay in step with
        // AudioTransportType.
        record.transportType = static_cast<AudioTransportType>(d.transport);
        record.isDefault = !defaultUid.empty() && d.uid == defaultUid;
        record.formats = playableFormats(d);
        return record;
    };
    auto def = std::find_if(devices.begin(), devices.end(),
                            [&](const auto& d) { return d.uid == defaultUid; });
    if (!defaultUid.empty() && def != devices.end()) {
        // The uid stays empty, which marks this entry as "System Default"; the same device can
        // appear again below under its own uid, also flagged as default.
        AudioDevice entry;
        entry.name = def->name.empty() ? "System Default" : "System Default (" + def->name + ")";
        entry.transportType = AudioTransportType::Unknown;
        entry.isDefault = true;
        entry.formats = playableFormats(*def);
        list.push_back(std::move(entry));
    }
    for (const auto& d : devices) {
        if (d.maxChannels < 1) continue;
        AudioDevice record = toRecord(d);
        // Mono devices drop out here, since playableFormats returns nothing below two channels.
        if (!record.formats.empty()) list.push_back(std::move(record));
    }
    return list;
}

}  // namespace platform
