#pragma once

#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/analysis/analysis_result.h"
#include "engine/analysis/loudness_analyzer.h"

// Audio the analysis tests generate, and the loudness measurement run directly on it.
namespace atest {

// Below the analyzer's measuring ceiling, so that it measures these fixtures as they are.
constexpr int kRate = 11025;

// Interleaved samples as a 32-bit float WAV file: FFmpeg decodes it back bit for bit.
inline bool writeFloatWav(const std::string& path, const std::vector<float>& pcm, int rate,
                          int channels) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    const uint32_t data = static_cast<uint32_t>(pcm.size() * 4);
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + data);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(3);  // IEEE float
    u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate * channels * 4));
    u16(static_cast<uint16_t>(channels * 4));
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(data);
    std::fwrite(pcm.data(), 4, pcm.size(), f);
    return std::fclose(f) == 0;
}

// A stereo 1 kHz sine at 11025 Hz whose amplitude follows `gain(t)`.
template <typename Gain>
std::vector<float> stereoTone(double seconds, Gain gain, double hz = 1000.0) {
    const size_t frames = static_cast<size_t>(seconds * kRate);
    std::vector<float> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const float v = static_cast<float>(gain(t) * std::sin(2 * M_PI * hz * t));
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    return pcm;
}

// libebur128 on the samples themselves, fed as the analyzer feeds it: chunks of 4096
// frames, one momentary value per completed block of 1102 frames, taken at the chunk's end.
struct Reference {
    std::vector<float> momentary;
    float lufs = 0;
    float duration = 0;
    std::vector<player::RampPoint> startRamp;
    std::vector<player::RampPoint> endRamp;
};

inline Reference measure(const std::vector<float>& pcm, int channels) {
    Reference r;
    ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), kRate,
                                     EBUR128_MODE_M | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
    const size_t frames = pcm.size() / static_cast<size_t>(channels);
    size_t accumulated = 0;
    for (size_t at = 0; at < frames; at += 4096) {
        const size_t n = std::min<size_t>(4096, frames - at);
        ebur128_add_frames_float(st, pcm.data() + at * channels, n);
        accumulated += n;
        for (; accumulated >= 1102; accumulated -= 1102) {
            double m = 0;
            if (ebur128_loudness_momentary(st, &m) == EBUR128_SUCCESS)
                r.momentary.push_back(static_cast<float>(m));
        }
    }
    double global = 0;
    ebur128_loudness_global(st, &global);
    ebur128_destroy(&st);
    r.lufs = static_cast<float>(global);
    r.duration = static_cast<float>(static_cast<double>(frames) / kRate);
    player::LoudnessAnalyzer::extractRamps(r.momentary, 0.1f, r.duration, r.startRamp, r.endRamp);
    return r;
}

}  // namespace atest
