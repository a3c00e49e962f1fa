/*
 * Fades audio out for a stop by a gain that shrinks by a constant factor per sample. start sets
 * the ramp, apply carries the gain from buffer to buffer, and reset restores full level; they
 * share state through atomics.
 */
#include "engine/audio/core/buffered/stop_fade.h"

#include <algorithm>
#include <cmath>

namespace player {

void BufferedStopFade::start(uint32_t ms, const AudioFormat& format) {
    if (ms == 0) {
        gain_.store(0.0f);
        factor_.store(1.0f);
    } else {
        // A fade begun during another continues from the current gain; the floor keeps the
        // division below finite.
        float gain = std::max(gain_.load(), 0.001f);
        uint64_t channels = format.channels ? format.channels : 2;
        uint64_t rate = format.sampleRate ? format.sampleRate : 44100;
        // Counts interleaved samples, as apply lowers the gain on each one: 10 ms of 44100 Hz
        // stereo is 882 samples, giving a factor of about 0.992 from full gain.
        uint64_t n = std::max<uint64_t>(1, channels * rate * ms / 1000);
        sampleBytes_.store(format.bitsPerSample / 8u);
        gain_.store(gain);
        factor_.store(std::pow(0.001f / gain, 1.0f / static_cast<float>(n)));
    }
    stopping_.store(true);
}

void BufferedStopFade::reset() {
    stopping_.store(false);
    gain_.store(1.0f);
    factor_.store(1.0f);
}

void BufferedStopFade::apply(uint8_t* buffer, size_t bytes) noexcept {
    const float factor = factor_.load();
    if (factor == 1.0f) return;
    float gain = gain_.load();
    switch (sampleBytes_.load()) {
        case 2: {
            auto* s = reinterpret_cast<int16_t*>(buffer);
            for (size_t i = 0; i < bytes / 2; ++i) {
                s[i] = static_cast<int16_t>(static_cast<float>(s[i]) * gain);
                gain *= factor;
            }
            break;
        }
        case 4: {
            auto* s = reinterpret_cast<float*>(buffer);
            for (size_t i = 0; i < bytes / 4; ++i) {
                s[i] *= gain;
                gain *= factor;
            }
            break;
        }
        case 8: {
            auto* s = reinterpret_cast<double*>(buffer);
            for (size_t i = 0; i < bytes / 8; ++i) {
                s[i] *= gain;
                gain *= factor;
            }
            break;
        }
        default:
            break;
    }
    // A geometric ramp never reaches zero, so it is cut off at 0.001, and factor 1 ends it.
    if (factor < 1.0f && gain <= 0.001f) {
        factor_.store(1.0f);
        gain_.store(0.0f);
    } else {
        gain_.store(gain);
    }
}

}  // namespace player
