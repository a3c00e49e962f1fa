#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// How an output device is attached; the names are those of player::transportName.
enum class AudioTransportType : uint8_t {
    Unknown = 0,
    BuiltIn = 1,
    USB = 2,
    Bluetooth = 3,
    Hdmi = 4,
    Virtual = 5,
    Thunderbolt = 6,
    PCI = 7,
    AirPlay = 8,
    DisplayPort = 9,
};

// One playable format of a device. Ordered by rate, then bits, then integer before float.
struct AudioDeviceFormat {
    uint32_t sampleRate = 0;
    uint8_t bitsPerSample = 0;
    bool isFloat = false;

    friend constexpr bool operator==(const AudioDeviceFormat&, const AudioDeviceFormat&) = default;
    friend constexpr bool operator<(const AudioDeviceFormat& a, const AudioDeviceFormat& b) {
        if (a.sampleRate != b.sampleRate) return a.sampleRate < b.sampleRate;
        if (a.bitsPerSample != b.bitsPerSample) return a.bitsPerSample < b.bitsPerSample;
        return !a.isFloat && b.isFloat;
    }
};

// One entry of the device picker.
struct AudioDevice {
    std::string uid;  // persistent identifier; empty for the "System Default" entry
    std::string name;
    AudioTransportType transportType = AudioTransportType::Unknown;
    bool isDefault = false;
    std::vector<AudioDeviceFormat> formats;  // distinct, in order
};

}  // namespace platform

namespace player {

// "Unknown", "BuiltIn", "USB", "Bluetooth", "Hdmi", "Virtual", "Thunderbolt", "PCI",
// "AirPlay", "DisplayPort".
const char* transportName(platform::AudioTransportType type);

}  // namespace player
