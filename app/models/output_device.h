#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlind {

// One format an output device accepts.
struct OutputFormat {
    uint32_t sampleRate = 0;  // Hz
    uint8_t bitsPerSample = 0;
    bool isFloat = false;

    bool operator==(const OutputFormat&) const = default;
};

// One audio output device.
struct OutputDevice {
    static constexpr int kMaxFormats = 32;

    std::string uid;  // empty: the system default
    std::string name;
    uint8_t transportType = 0;          // the device's transport kind code, as the engine gives it
    bool isDefault = false;             // the system's current default output
    std::vector<OutputFormat> formats;  // at most kMaxFormats, in the engine's order

    bool operator==(const OutputDevice&) const = default;
};

}  // namespace vorlind
