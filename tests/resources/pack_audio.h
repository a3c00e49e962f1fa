#pragma once

// Music-like audio for the preset pack, generated frame by frame at 44.1 kHz, stereo: a
// kick twice a second with a falling pitch, a bass line, a three-note chord that swells
// and a noise hat on the off-beats, the chord panned a little to the right. Deterministic
// from its start; `silent` gives the same number of samples, all zero.

#include <cmath>
#include <cstdint>
#include <vector>

namespace vorlind {

// The framing the generated signals share: one frame's interleaved pairs at a time, counted
// from the signal's start. `Voice` gives the pair at its sample count `n_`; a silent signal
// gives the same number of samples, all zero.
template <class Voice>
class FramedSignal {
public:
    static constexpr int kRate = 44100;
    static constexpr int kPairsPerFrame = 735;  // one frame at 60 frames a second

    explicit FramedSignal(bool silent) : silent_(silent) {}

    // One frame's interleaved pairs into `block` (2 * kPairsPerFrame floats).
    void fill(std::vector<float>& block) {
        block.resize(2 * kPairsPerFrame);
        for (int i = 0; i < kPairsPerFrame; ++i) {
            float left = 0.0f;
            float right = 0.0f;
            if (!silent_) static_cast<Voice*>(this)->sample(left, right);
            ++n_;
            block[2 * i] = left;
            block[2 * i + 1] = right;
        }
    }

protected:
    // White noise from -1 to 1 off a linear congruential state.
    static double white(uint32_t& state) {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }

    int64_t n_ = 0;

private:
    bool silent_;
};

class PackAudio : public FramedSignal<PackAudio> {
public:
    explicit PackAudio(bool silent = false) : FramedSignal(silent) {}

private:
    friend class FramedSignal<PackAudio>;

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
        const double offBeat = std::fmod(t + 0.25, 0.5);
        const double hat = white(noise_) * std::exp(-offBeat * 60.0);
        const double mono = 0.55 * kick + 0.25 * bass + 0.12 * hat;
        left = static_cast<float>(mono + 0.12 * chord);
        right = static_cast<float>(mono + 0.2 * chord);
    }

    double kickPhase_ = 0.0;
    uint32_t noise_ = 22222u;
};

}  // namespace vorlind
