/*
 * Default conversions that a converter inherits for sample types it does not handle itself. The
 * routes from integers to double end in process and so carry 16 bits; the float routes widen to
 * double and go through processDouble and flushDouble. A subclass that overrides those two
 * therefore gets its float versions from them.
 */
#include "engine/audio/dsp/resampler.h"

#include <algorithm>
#include <cstring>

namespace player {

size_t Resampler::processToDouble(const int16_t* in, size_t inFrames, double* out,
                                  size_t outCapacity) {
    const size_t samples = outCapacity * getOutChannels();
    std::vector<int16_t> tmp(samples);
    size_t frames = process(in, inFrames, tmp.data(), outCapacity);
    const size_t n = frames * getOutChannels();
    // Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    for (size_t i = 0; i < n; ++i) out[i] = tmp[i] * (1.0 / 32768.0);
    return frames;
}

size_t Resampler::processDouble(const double* in, size_t inFrames, double* out,
                                size_t outCapacity) {
    const size_t frames = std::min(inFrames, outCapacity);
    // A plain copy at the input rate, sized by the output channel count, so it presumes equal
    // channel counts.
    std::memcpy(out, in, frames * getOutChannels() * sizeof(double));
    return frames;
}

size_t Resampler::processFloat(const float* in, size_t inFrames, float* out, size_t outCapacity) {
    const size_t inSamples = inFrames * getInChannels();
    const size_t outSamples = outCapacity * getOutChannels();
    // The scratch buffers only grow, so repeated blocks of the same size allocate once.
    if (scratchIn_.size() < inSamples) scratchIn_.resize(inSamples);
    if (scratchOut_.size() < outSamples) scratchOut_.resize(outSamples);
    for (size_t i = 0; i < inSamples; ++i) scratchIn_[i] = in[i];
    const size_t frames =
        processDouble(scratchIn_.data(), inFrames, scratchOut_.data(), outCapacity);
    const size_t n = frames * getOutChannels();
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(scratchOut_[i]);
    return frames;
}

size_t Resampler::processToDouble32(const int32_t* in, size_t inFrames, double* out,
                                    size_t outCapacity) {
    const size_t samples = inFrames * getInChannels();
    std::vector<int16_t> tmp(samples);
    // Keeps the upper 16 bits without rounding: 0x12345678 becomes 0x1234.
    for (size_t i = 0; i < samples; ++i) tmp[i] = static_cast<int16_t>(in[i] >> 16);
    return processToDouble(tmp.data(), inFrames, out, outCapacity);
}

// Nothing is held back by default, and the 0 ends the caller's flush loop.
size_t Resampler::flushDouble(double*, size_t) { return 0; }

size_t Resampler::flushFloat(float* out, size_t outCapacity) {
    const size_t outSamples = outCapacity * getOutChannels();
    if (scratchOut_.size() < outSamples) scratchOut_.resize(outSamples);
    const size_t frames = flushDouble(scratchOut_.data(), outCapacity);
    const size_t n = frames * getOutChannels();
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(scratchOut_[i]);
    return frames;
}

}  // namespace player
