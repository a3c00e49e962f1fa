#include "engine/audio/mixer/mixer_output_fade.h"

#include <algorithm>
#include <cmath>

namespace player {

void MixerOutputFade::startOut(uint32_t ms, uint32_t rate) {
    if (ms > 0 && rate != 0) {
        float g = gain.load();
        float frames = std::max(1.0f, static_cast<float>(ms) * static_cast<float>(rate) / 1000.0f);
        target.store(0.0f);
        ratio.store(std::exp(std::log(0.001f / std::max(0.001f, g)) / frames));
    } else {
        gain.store(0.0f);
        ratio.store(1.0f);
        target.store(0.0f);
    }
    generation.fetch_add(1);
}

void MixerOutputFade::startIn(uint32_t ms, uint32_t rate) {
    if (ms > 0 && rate != 0) {
        float g = gain.load();
        float l;
        if (g < 0.001f) {
            l = 6.9077554f;
            g = 0.001f;
            gain.store(g);
        } else {
            l = std::log(1.0f / g);
        }
        float frames = std::max(1.0f, static_cast<float>(ms) * static_cast<float>(rate) / 1000.0f);
        target.store(1.0f);
        ratio.store(std::exp(l / frames));
    } else {
        gain.store(1.0f);
        ratio.store(1.0f);
        target.store(1.0f);
    }
    generation.fetch_add(1);
}

void MixerOutputFade::apply(double* samples, size_t frames, unsigned channels) {
    const uint32_t gen = generation.load();
    float g = gain.load();
    float r = ratio.load();
    const float t = target.load();
    for (size_t f = 0; f < frames; ++f) {
        const double gd = g;
        for (unsigned c = 0; c < channels; ++c) samples[f * channels + c] *= gd;
        if (r != 1.0f) {
            g *= r;
            if ((r > 1.0f && g >= t) || (r < 1.0f && g <= t)) {
                g = t;
                r = 1.0f;
            } else if (t < 0.001f && g < 0.001f) {
                g = 0.0f;
                r = 1.0f;
            }
        }
    }
    if (generation.load() == gen) {
        gain.store(g);
        if (r == 1.0f) ratio.store(1.0f);
    }
}

}  // namespace player
