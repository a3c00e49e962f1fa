#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::audio {

// Sample layouts the device layer moves between its clients and the devices. Everything is
// little-endian and interleaved.
enum class SampleFormat : std::uint8_t {
    Unknown = 0,
    S16,        // signed 16-bit
    S24Packed,  // signed 24-bit in 3 bytes
    S24In32,    // signed 24-bit in the low 3 bytes of a 32-bit word (ALSA's S24_LE)
    S32,        // signed 32-bit
    Float32,    // IEEE float in [-1, 1]
};

std::size_t bytesPerSample(SampleFormat format);
// Significant bits: 16, 24, 32; 0 for Unknown.
std::uint8_t bitsOf(SampleFormat format);
bool isFloatFormat(SampleFormat format);
const char* sampleFormatName(SampleFormat format);

// Converts `samples` interleaved samples between two layouts. Integer targets are rounded and
// saturated. Real-time safe: no allocation, no locks.
void convertSamples(const void* in, SampleFormat inFormat, void* out, SampleFormat outFormat,
                    std::size_t samples) noexcept;

// One sample of any layout as a float in [-1, 1] (capture and tests).
float sampleToFloat(const void* sample, SampleFormat format) noexcept;

}  // namespace platform::audio
