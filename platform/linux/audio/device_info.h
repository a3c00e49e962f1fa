#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/audio/sample_format.h"

namespace platform::audio {

// How a device is attached. The codes are those the engine's device records use.
enum class Transport : std::uint8_t {
    Unknown = 0,
    BuiltIn = 1,
    Usb = 2,
    Bluetooth = 3,
    Hdmi = 4,
    Virtual = 5,
    Thunderbolt = 6,
    Pci = 7,
    AirPlay = 8,
    DisplayPort = 9,
};

// An inclusive span of rates a device can clock; a single rate has min == max.
struct RateRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};

// One playable stereo-or-wider format of a device.
struct FormatCaps {
    std::uint32_t sampleRate = 0;
    std::uint8_t bits = 0;
    bool isFloat = false;

    friend bool operator==(const FormatCaps&, const FormatCaps&) = default;
};

// What a driver knows about one output device, as probed when the list was taken.
struct DeviceInfo {
    std::string uid;   // "<driver>:<name>", persistent across runs
    std::string name;  // display label
    Transport transport = Transport::Unknown;
    std::uint8_t maxChannels = 0;  // 0 = unknown
    std::vector<RateRange> rates;
    std::vector<FormatCaps> formats;
    std::uint32_t minPeriodFrames = 0;  // 0 = unknown
    std::uint32_t maxPeriodFrames = 0;
    bool exclusiveCapable = false;  // can be held for this process alone
    bool isDefault = false;         // the layer's system default output
    std::uint32_t index = 0;        // small number, stable within one process, for log lines
};

// What a client asks of a stream. The client always renders in clientFormat; the stream
// converts to the device's physical format when the two differ.
struct StreamRequest {
    std::uint32_t sampleRate = 48000;
    std::uint8_t channels = 2;
    SampleFormat clientFormat = SampleFormat::Float32;
    SampleFormat physicalFormat = SampleFormat::Unknown;  // Unknown = the driver's best
    std::uint32_t periodFrames = 1024;                    // frames per render call
    bool exclusive = false;
    std::uint8_t channelLayout = 0;  // the engine's channel-layout code; 0 declares nothing
};

// What a stream was granted.
struct StreamGrant {
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    SampleFormat clientFormat = SampleFormat::Unknown;
    SampleFormat physicalFormat = SampleFormat::Unknown;
    std::uint32_t periodFrames = 0;   // frames per render call
    std::uint32_t bufferFrames = 0;   // device ring
    std::uint32_t latencyFrames = 0;  // queued beyond one period when the ring is full
    bool exclusive = false;
    bool layoutDeclared = false;  // the channel map was accepted
    int layoutError = 0;          // the driver's code when it was refused
};

enum class OpenError : std::uint8_t {
    None = 0,
    NotFound,     // no such device (any more)
    Busy,         // held by someone else
    RateRefused,  // the device will not clock the rate
    FormatRefused,
    Lost,  // vanished while in use
    Failed,
};

struct OpenFailure {
    OpenError code = OpenError::None;
    int ownerPid = -1;  // the holder of a busy device, -1 unknown
    int driverCode = 0;
    std::string message;
};

const char* openErrorName(OpenError error);

}  // namespace platform::audio
