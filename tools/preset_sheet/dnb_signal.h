#pragma once

// A drum-and-bass-like signal at 174 beats a minute, 44.1 kHz stereo, generated sample by
// sample: a two-step beat (kicks on the first and the "and" of the third beat, snares on
// the second and fourth), a detuned saw bass ducked under each kick, and noise hats on the
// eighths with the off-beats louder. Deterministic from its start; `silent` gives the same
// number of samples, all zero.

#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/resources/pack_audio.h"

namespace vorlind {

class DnbSignal : public FramedSignal<DnbSignal> {
public:
    static constexpr double kBpm = 174.0;

    explicit DnbSignal(bool silent = false) : FramedSignal(silent) {}

private:
    friend class FramedSignal<DnbSignal>;
    static constexpr double kPi = 3.141592653589793;

    void sample(float& left, float& right) {
        const double t = static_cast<double>(n_) / kRate;
        const double step = 60.0 / kBpm / 4.0;  // a sixteenth
        const double steps = t / step;
        const int index = static_cast<int>(steps) % 16;  // the sixteenth within the bar
        const double into = (steps - std::floor(steps)) * step;

        // Kicks on sixteenths 0 and 10; the time since the last one drives pitch and duck.
        const bool kickStep = index == 0 || index == 10;
        if (kickStep && into < 1.0 / kRate) kickPhase_ = 0.0;
        if (kickStep)
            kickAge_ = into;
        else
            kickAge_ += 1.0 / kRate;
        const double kickPitch = 48.0 + 110.0 * std::exp(-kickAge_ * 38.0);
        kickPhase_ += 2.0 * kPi * kickPitch / kRate;
        const double kick = std::sin(kickPhase_) * std::exp(-kickAge_ * 11.0);

        // Snares on sixteenths 4 and 12: a tone and a burst of noise.
        const bool snareStep = index == 4 || index == 12;
        if (snareStep)
            snareAge_ = into;
        else
            snareAge_ += 1.0 / kRate;
        const double hiss = white(noise_);
        const double snare = (0.6 * hiss + 0.4 * std::sin(2.0 * kPi * 190.0 * snareAge_)) *
                             std::exp(-snareAge_ * 16.0);

        // Hats on the eighths, the off-beat ones louder, high-passed by a first difference.
        const double hatNoise = hiss - lastHiss_;
        lastHiss_ = hiss;
        const bool hatStep = index % 2 == 0;
        if (hatStep) {
            hatAge_ = into;
            hatLevel_ = index % 4 == 2 ? 1.0 : 0.45;
        } else {
            hatAge_ += 1.0 / kRate;
        }
        const double hat = 0.5 * hatNoise * hatLevel_ * std::exp(-hatAge_ * 70.0);

        // A saw bass, two voices a little apart, a note a bar, ducked after each kick.
        static constexpr double kNotes[] = {43.65, 43.65, 51.91, 38.89};
        const double bar = 16.0 * step;
        const double note = kNotes[static_cast<int>(t / bar) % 4];
        bassA_ += note / kRate;
        bassB_ += note * 1.007 / kRate;
        const double saw = (bassA_ - std::floor(bassA_)) + (bassB_ - std::floor(bassB_)) - 1.0;
        const double duck = 1.0 - 0.8 * std::exp(-kickAge_ * 9.0);
        low_ += 0.08 * (saw - low_);
        const double bass = low_ * duck;

        const double mono = 0.6 * kick + 0.35 * snare + 0.45 * bass;
        left = static_cast<float>(mono + 0.22 * hat);
        right = static_cast<float>(mono + 0.28 * hat);
    }

    double kickPhase_ = 0.0;
    double kickAge_ = 1.0;
    double snareAge_ = 1.0;
    double hatAge_ = 1.0;
    double hatLevel_ = 0.0;
    double lastHiss_ = 0.0;
    double bassA_ = 0.0;
    double bassB_ = 0.5;
    double low_ = 0.0;
    uint32_t noise_ = 17417u;
};

}  // namespace vorlind
