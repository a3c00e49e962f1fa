#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace player {

// The exponential fade of the whole mixer output (pause and resume).
//
// Threads: startOut()/startIn() run on control threads under the mixer's input mutex;
// apply() runs on one audio thread at a time (the device read, or the fill thread while
// the local output is muted); the readers run anywhere. The level and the number of the
// fade it belongs to share one atomic word: apply() hands its new level back with a
// compare-exchange on that word, so a block scaled while a fade started drops its
// result instead of overwriting the new fade, and the audio thread never waits.
struct MixerOutputFade {
    float gain() const { return levelOf(state_.load()); }
    // The per-frame factor of the running fade; 1 once it reached its target.
    float factor() const { return running(state_.load()) ? ratio_.load() : 1.0f; }

    bool idle() const {
        const uint64_t s = state_.load();
        return levelOf(s) >= 0.999f && !running(s);
    }
    // At most -60 dB, and no fade up running.
    bool silent() const {
        const uint64_t s = state_.load();
        return levelOf(s) <= 0.001f && !(running(s) && ratio_.load() > 1.0f);
    }

    // Fade out over ms at rate, or silence at once for 0 ms.
    void startOut(uint32_t ms, uint32_t rate);
    // Fade in over ms at rate, or full level at once for 0 ms.
    void startIn(uint32_t ms, uint32_t rate);

    // Scales frames of interleaved doubles by the running fade.
    void apply(double* samples, size_t frames, unsigned channels);

private:
    static uint64_t pack(float level, uint32_t generation);
    static float levelOf(uint64_t state);
    static uint32_t generationOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
    // A fade has ended once its level reached its target, where apply() puts it.
    bool running(uint64_t state) const {
        return ratio_.load() != 1.0f && levelOf(state) != target_.load();
    }
    // Publishes a fade's start level; its ratio and target are stored before.
    void begin(float level);

    // The level (the bits of a float, low half) and the fade's number (high half).
    std::atomic<uint64_t> state_{0x3F800000u};
    std::atomic<float> ratio_{1.0f};
    std::atomic<float> target_{1.0f};
};

}  // namespace player
