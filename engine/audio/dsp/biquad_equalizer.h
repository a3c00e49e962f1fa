#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/audio/dsp/biquad_cascade.h"

namespace player {

// The user's graphic equaliser: ten second-order sections (the Audio EQ Cookbook's
// peaking and shelving filters, transposed direct form II in double precision) and a
// gain that the real-time mixer applies after them.
//
// Threads: processPortableFloat runs on the device thread; the owner changes enabled,
// the gains and the bands from the engine loop while the device runs. A band's new
// coefficients reach the device thread through a lock-free triple buffer of whole
// coefficient sets, taken at the start of a block, so no block is filtered with a mix of
// old and new values; the filter state is kept across the change. `bands` itself is the
// owner's: the device thread never reads it.
class BiquadEQ {
public:
    static constexpr size_t kBands = 10;
    static constexpr size_t kMaxChannels = 8;

    struct Band {
        float frequency = 1000.0f;
        float gainDb = 0.0f;
        float q = 1.0f;
        uint32_t type = 0;  // 0 peaking, 1 low shelf, 2 high shelf
        bool active = false;
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };

    BiquadEQ(uint32_t sampleRate, bool allPeaking);
    BiquadEQ(const BiquadEQ&) = delete;
    BiquadEQ& operator=(const BiquadEQ&) = delete;

    // Recomputes the band's coefficients and active flag; a band of this equaliser is
    // then published to the device thread with the others.
    void computeCoefficients(Band& band);
    void processPortableFloat(float* samples, size_t frames, uint8_t channels);

    const uint32_t sampleRate;
    std::atomic<bool> enabled{false};
    std::atomic<float> gainDb{0.0f};
    std::atomic<float> gainLinear{1.0f};
    Band bands[kBands];

private:
    struct CoefficientSet {
        bool active[kBands] = {};
        double b0[kBands] = {}, b1[kBands] = {}, b2[kBands] = {}, a1[kBands] = {}, a2[kBands] = {};
    };

    void publish();

    // Triple buffer: the owner writes slot back_, then swaps it with middle_ (marking it
    // fresh); the device thread swaps middle_ with front_ when it is fresh.
    CoefficientSet slots_[3];
    std::atomic<uint32_t> middle_{1};
    uint32_t back_ = 2;   // owner
    uint32_t front_ = 0;  // device thread
    static constexpr uint32_t kFresh = 4;

    double z1_[kBands][kMaxChannels] = {};
    double z2_[kBands][kMaxChannels] = {};
    const CascadeKernel kernel_;  // the stereo cascade's, the fastest this processor runs
};

}  // namespace player
