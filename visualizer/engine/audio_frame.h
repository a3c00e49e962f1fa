#pragma once

// One frame's analysis of the tapped audio, as the presets see it.

#include <array>

namespace visualizer {

inline constexpr int kWaveformSamples = 576;
inline constexpr int kSpectrumBins = 512;

struct AudioFrame {
    // Left then right, oldest sample first, multiples of 1/128.
    std::array<std::array<float, kWaveformSamples>, 2> waveform{};
    std::array<std::array<float, kSpectrumBins>, 2> spectrum{};
    float bass = 0.0f, mid = 0.0f, treb = 0.0f;
    float bass_att = 0.0f, mid_att = 0.0f, treb_att = 0.0f;
    float vol = 0.0f, vol_att = 0.0f;
};

}  // namespace visualizer
