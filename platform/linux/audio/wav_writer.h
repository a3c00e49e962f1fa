#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::audio {

// Writes interleaved float samples as a 32-bit float WAV file (format tag 3), through a
// ".tmp" file renamed into place. False when the file cannot be written.
bool writeFloatWav(const std::string& path, const float* samples, std::size_t frames,
                   std::uint8_t channels, std::uint32_t sampleRate);

}  // namespace platform::audio
