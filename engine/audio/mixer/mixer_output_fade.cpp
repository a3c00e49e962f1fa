/*
 * Fades interleaved output by multiplying a running level by a constant ratio once per frame.
 * startOut() and startIn() derive that ratio from the current level, so a fade that interrupts
 * another continues from where it stands. apply() works on local copies for a whole block and
 * publishes the resulting level at the end.
 */
#include "engine/audio/mixer/mixer_output_fade.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace player {

uint64_t MixerOutputFade::pack(float level, uint32_t generation) {
    uint32_t bits;
    std::memcpy(&bits, &level, sizeof bits);
    return static_cast<uint64_t>(generation) << 32 | bits;
}

float MixerOutputFade::levelOf(uint64_t state) {
    const auto bits = static_cast<uint32_t>(state);
    float level;
    std::memcpy(&level, &bits, sizeof level);
    return level;
}

// The raised number changes the word even when the level stays the same, so an apply() already
// under way fails its exchange.
void MixerOutputFade::begin(float level) {
    // Starts are serialised by the caller's lock; apply() only ever swaps in a level of
    // the fade it read, so the number read here is still the latest one.
    state_.store(pack(level, generationOf(state_.load()) + 1));
}

void MixerOutputFade::startOut(uint32_t ms, uint32_t rate) {
    if (ms > 0 && rate != 0) {
        const float g = gain();
        const float frames =
            std::max(1.0f, static_cast<float>(ms) * static_cast<float>(rate) / 1000.0f);
        target_.store(0.0f);
        // From level 1 over 100 ms at 48000 Hz: 4800 frames, ratio exp(-6.9078 / 4800), about
        // 0.99856. The floor of 0.001 keeps the logarithm finite at level 0.
        ratio_.store(std::exp(std::log(0.001f / std::max(0.001f, g)) / frames));
        begin(g);
    } else {
        target_.store(0.0f);
        ratio_.store(1.0f);
        begin(0.0f);
    }
}

void MixerOutputFade::startIn(uint32_t ms, uint32_t rate) {
    if (ms > 0 && rate != 0) {
        float g = gain();
        float l;
        if (g < 0.001f) {
            // This is ln(1000), the climb from 0.001 to 1. The level is lifted to 0.001 because
            // multiplying can never leave zero.
            l = 6.9077554f;
            g = 0.001f;
        } else {
            l = std::log(1.0f / g);
        }
        const float frames =
            std::max(1.0f, static_cast<float>(ms) * static_cast<float>(rate) / 1000.0f);
        target_.store(1.0f);
        ratio_.store(std::exp(l / frames));
        begin(g);
    } else {
        target_.store(1.0f);
        ratio_.store(1.0f);
        begin(1.0f);
    }
}

void MixerOutputFade::apply(double* samples, size_t frames, unsigned channels) {
    uint64_t seen = state_.load();
    float g = levelOf(seen);
    const float t = target_.load();
    float r = running(seen) ? ratio_.load() : 1.0f;
    for (size_t f = 0; f < frames; ++f) {
        const double gd = g;
        for (unsigned c = 0; c < channels; ++c) samples[f * channels + c] *= gd;
        if (r != 1.0f) {
            g *= r;
            if ((r > 1.0f && g >= t) || (r < 1.0f && g <= t)) {
                // Landing exactly on the target matters, because running() compares the level with
                // it for equality.
                g = t;
                r = 1.0f;
            } else if (t < 0.001f && g < 0.001f) {
                // A fade out only approaches 0 by multiplying, so it is cut to the target below
                // 0.001.
                g = t;
                r = 1.0f;
            }
        }
    }
    // Fails when a fade started meanwhile: that fade's level stands.
    state_.compare_exchange_strong(seen, pack(g, generationOf(seen)));
}

}  // namespace player
