#pragma once

#include <cstddef>
#include <cstdint>

namespace player {

// Codes of the sample encodings, in the order the app's signal-path view lists them.
enum SampleEncoding : uint8_t {
    kEncodingUnknown = 0,
    kEncodingInt16 = 1,
    kEncodingInt24 = 2,
    kEncodingInt32 = 3,
    kEncodingFloat32 = 4,
    kEncodingFloat64 = 5,
    kEncodingInt64 = 6,
};

// The format of interleaved audio. 16 bits are signed integers, 32 and 64 bits are
// floating point: those are the only formats the engine's streams produce.
struct AudioFormat {
    uint32_t sampleRate = 0;
    uint8_t channels = 0;
    uint8_t bitsPerSample = 0;

    constexpr size_t bytesPerSample() const { return bitsPerSample / 8u; }
    // 0 when the format has no channels or no bits: callers treat that as no audio.
    constexpr size_t bytesPerFrame() const {
        return static_cast<size_t>(channels) * bytesPerSample();
    }
    constexpr bool isFloat() const { return bitsPerSample == 32 || bitsPerSample == 64; }
    constexpr bool valid() const { return sampleRate != 0 && bytesPerFrame() != 0; }

    // The encoding code of the engine's own formats.
    constexpr uint8_t encoding() const {
        switch (bitsPerSample) {
            case 16:
                return kEncodingInt16;
            case 24:
                return kEncodingInt24;
            case 32:
                return kEncodingFloat32;
            case 64:
                return kEncodingFloat64;
            default:
                return kEncodingUnknown;
        }
    }

    friend constexpr bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace player
