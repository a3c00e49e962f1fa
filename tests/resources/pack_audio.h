#pragma once

// Music-like audio for the preset pack, generated frame by frame at 44.1 kHz, stereo: a
// kick twice a second with a falling pitch, a bass line, a three-note chord that swells
// and a noise hat on the off-beats, the chord panned a little to the right. Deterministic
// from its start; `silent` gives the same number of samples, all zero.

#include <cmath>
#include <cstdint>
#include <vector>

namespace vorlind {

class PackAudio {
public:
    static constexpr int kRate = 44100;
    static constexpr int kPairsPerFrame = 735;  // one frame at 60 frames a second

    explicit PackAudio(bool silent = false) : silent_(silent) {}

    // One frame's interleaved pairs into `block` (2 * kPairsPerFrame floats).
    void fill(std::vector<float>& block) {
        block.resize(2 * kPairsPerFrame);
        for (int i = 0; i < kPairsPerFrame; ++i) {
            float left = 0.0f;
            float right = 0.0f;
            if (!silent_) sample(left, right);
            ++n_;
            block[2 * i] = left;
            block[2 * i + 1] = right;
        }
    }

private:
    void sample(float& left, float& right) {
        constexpr double kPi = 3.141592653589793;
        const double t = static_cast<double>(n_) / kRate;
        const double beat = std::fmod(t, 0.5);
        const double kickPitch = 45.0 + 90.0 * std::exp(-beat * 30.0);
        kickPhase_ += 2.0 * kPi * kickPitch / kRate;
        const double kick = std::sin(kickPhase_) * std::exp(-beat * 9.0);
        static constexpr double kBassNotes[] = {55.0, 55.0, 73.42, 65.41};
        const double bassNote = kBassNotes[static_cast<int>(t / 2.0) % 4];
        const double bass =
            0.5 * std::sin(2.0 * kPi * bassNote * t) * (0.6 + 0.4 * std::sin(2.0 * kPi * 0.25 * t));
        const double swell = 0.5 + 0.5 * std::sin(2.0 * kPi * 0.125 * t);
        const double chord = swell *
                             (std::sin(2.0 * kPi * 440.0 * t) + std::sin(2.0 * kPi * 554.37 * t) +
                              std::sin(2.0 * kPi * 659.25 * t)) /
                             3.0;
        noise_ = noise_ * 1664525u + 1013904223u;
        const double white = static_cast<double>(noise_ >> 8) / 8388608.0 - 1.0;
        const double offBeat = std::fmod(t + 0.25, 0.5);
        const double hat = white * std::exp(-offBeat * 60.0);
        const double mono = 0.55 * kick + 0.25 * bass + 0.12 * hat;
        left = static_cast<float>(mono + 0.12 * chord);
        right = static_cast<float>(mono + 0.2 * chord);
    }

    bool silent_;
    int64_t n_ = 0;
    double kickPhase_ = 0.0;
    uint32_t noise_ = 22222u;
};

}  // namespace vorlind
