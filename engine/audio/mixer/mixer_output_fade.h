#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace player {

// The exponential fade of the whole mixer output (pause and resume).
//
// Threads: start() runs on control threads under the mixer's input mutex; apply() runs
// on one audio thread at a time (the device read, or the fill thread while the local
// output is muted). Every start() bumps the generation, so that an apply() that raced it
// drops its result instead of overwriting the new fade.
struct MixerOutputFade {
    std::atomic<float> gain{1.0f};
    std::atomic<float> ratio{1.0f};  // 1 = no fade running
    std::atomic<float> target{1.0f};
    std::atomic<uint32_t> generation{0};

    bool idle() const { return ratio.load() == 1.0f && gain.load() >= 0.999f; }
    bool silent() const { return gain.load() <= 0.001f && ratio.load() <= 1.0f; }

    // Fade out over ms at rate, or silence at once for 0 ms.
    void startOut(uint32_t ms, uint32_t rate);
    // Fade in over ms at rate, or full level at once for 0 ms.
    void startIn(uint32_t ms, uint32_t rate);

    // Scales frames of interleaved doubles by the running fade.
    void apply(double* samples, size_t frames, unsigned channels);
};

}  // namespace player
