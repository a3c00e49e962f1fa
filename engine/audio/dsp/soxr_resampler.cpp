#include "engine/audio/dsp/soxr_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/foundation/logger.h"

namespace player {

namespace {

constexpr const char* kTag = "soxr";

inline double clampUnit(double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); }

inline double toDouble(int16_t v) { return v * (1.0 / 32768.0); }
inline double toDouble(int32_t v) { return v * (1.0 / 2147483648.0); }
inline double toDouble(float v) { return v; }
inline double toDouble(double v) { return v; }

template <typename Out>
inline Out fromDouble(double v);
template <>
inline int16_t fromDouble<int16_t>(double v) {
    return static_cast<int16_t>(clampUnit(v) * 32767.0);
}
template <>
inline float fromDouble<float>(double v) {
    return static_cast<float>(clampUnit(v));
}
template <>
inline double fromDouble<double>(double v) {
    return clampUnit(v);
}

}  // namespace

void SoxrResampler::SoxrDeleter::operator()(soxr* s) const { soxr_delete(s); }

SoxrResampler::QualityDesign SoxrResampler::design(uint8_t quality) {
    switch (quality) {
        case 1:
            return {0.02, 136.45};
        case 2:
            return {0.02, 180.15};
        default:
            return {0.04, 109.0};
    }
}

SoxrResampler::SoxrResampler(uint8_t quality) : quality_(quality) {}

SoxrResampler::~SoxrResampler() = default;

bool SoxrResampler::configure(uint32_t inRate, uint8_t inChannels, uint32_t outRate,
                              uint8_t outChannels, uint8_t sampleBits) {
    converters_.clear();
    configured_ = false;
    flushed_ = false;
    ended_ = false;
    inRate_ = inRate;
    outRate_ = outRate;
    inChannels_ = inChannels;
    outChannels_ = outChannels;
    sampleBits_ = sampleBits;
    ratio_ = inRate ? static_cast<float>(outRate) / static_cast<float>(inRate) : 1.0f;
    if (inRate == 0 || outRate == 0) return false;

    const QualityDesign d = design(quality_);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    q.precision = d.attenuationDb / 6.02;
    q.passband_end = 1.0 - d.transitionBand;
    q.stopband_begin = 1.0;
    q.phase_response = 50;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    for (uint8_t c = 0; c < outChannels; ++c) {
        soxr_error_t err = nullptr;
        soxr_t s = soxr_create(inRate, outRate, 1, &err, &io, &q, &rt);
        if (!s || err) {
            if (s) soxr_delete(s);
            logError(kTag, "Failed to create converter %u->%u Hz: %s", inRate, outRate,
                     err ? err : "unknown");
            converters_.clear();
            return false;
        }
        converters_.emplace_back(s);
    }
    scratch_.assign(kMaxBlock, 0.0);
    // soxr releases its output in bursts of its own block size, larger than one block's
    // share: what does not fit the caller's room waits here for the next call. Room for a
    // few blocks' output.
    const double ratio = static_cast<double>(outRate) / static_cast<double>(inRate);
    storeSize_ = static_cast<size_t>(std::ceil(kMaxBlock * ratio)) * 4 + 16384;
    store_.assign(storeSize_ * outChannels, 0.0);
    held_.assign(outChannels, 0);
    configured_ = true;
    return true;
}

size_t SoxrResampler::runConverter(size_t channel, const double* in, size_t n, bool endOfInput) {
    soxr* s = converters_[channel].get();
    double* store = store_.data() + channel * storeSize_;
    size_t& held = held_[channel];
    size_t consumed = 0;
    size_t lost = 0;
    double sink[256];
    for (;;) {
        const bool room = held < storeSize_;
        double* dst = room ? store + held : sink;
        const size_t cap = room ? storeSize_ - held : sizeof(sink) / sizeof(sink[0]);
        size_t idone = 0;
        size_t odone = 0;
        if (endOfInput) {
            soxr_process(s, nullptr, 0, nullptr, dst, cap, &odone);
        } else {
            soxr_process(s, in + consumed, n - consumed, &idone, dst, cap, &odone);
        }
        consumed += idone;
        if (room) {
            held += odone;
        } else {
            lost += odone;
        }
        const bool inputDone = endOfInput || consumed >= n;
        if (inputDone && odone < cap) break;
        if (idone == 0 && odone == 0) break;
    }
    return lost;
}

template <typename Out>
size_t SoxrResampler::deliver(size_t channel, Out* out, size_t outCapacity) {
    double* store = store_.data() + channel * storeSize_;
    size_t& held = held_[channel];
    const size_t give = std::min(held, outCapacity);
    for (size_t i = 0; i < give; ++i) out[i * outChannels_ + channel] = fromDouble<Out>(store[i]);
    if (give < held) std::memmove(store, store + give, (held - give) * sizeof(double));
    held -= give;
    return give;
}

void SoxrResampler::noteTruncation(size_t produced, size_t fit) {
    ++truncations_;
    if (truncations_ <= kMaxTruncationWarnings) {
        logWarn(kTag, "Output truncated: %d frames produced, %d fit (ratio %.2f)",
                static_cast<int>(produced), static_cast<int>(fit), static_cast<double>(ratio_));
    }
}

template <typename In, typename Out>
size_t SoxrResampler::convert(const In* in, size_t inFrames, Out* out, size_t outCapacity) {
    if (inFrames == 0 || !configured_ || converters_.empty() || outChannels_ == 0) return 0;
    if (ended_) {
        // New input after a drain starts a fresh signal.
        for (Converter& c : converters_) soxr_clear(c.get());
        std::fill(held_.begin(), held_.end(), 0);
        ended_ = false;
    }
    const size_t n = std::min(inFrames, kMaxBlock);
    const size_t inStride = inChannels_ ? inChannels_ : 1;
    size_t first = 0;
    size_t lost = 0;
    for (size_t c = 0; c < outChannels_; ++c) {
        const size_t src = c < inChannels_ ? c : 0;
        for (size_t i = 0; i < n; ++i) scratch_[i] = toDouble(in[i * inStride + src]);
        lost = std::max(lost, runConverter(c, scratch_.data(), n, false));
        const size_t given = deliver(c, out, outCapacity);
        if (c == 0) first = given;
    }
    if (lost > 0) noteTruncation(lost + held_[0] + first, first + held_[0]);
    return first;
}

template <typename Out>
size_t SoxrResampler::drain(Out* out, size_t outCapacity) {
    if (flushed_ || !configured_ || converters_.empty()) return 0;
    flushed_ = true;
    size_t first = 0;
    size_t cut = 0;
    for (size_t c = 0; c < outChannels_; ++c) {
        const size_t lost = runConverter(c, nullptr, 0, true);
        const size_t given = deliver(c, out, outCapacity);
        cut = std::max(cut, lost + held_[c]);
        held_[c] = 0;
        if (c == 0) first = given;
    }
    if (cut > 0) noteTruncation(first + cut, first);
    ended_ = true;
    return first;
}

size_t SoxrResampler::process(const int16_t* in, size_t inFrames, int16_t* out,
                              size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processToDouble(const int16_t* in, size_t inFrames, double* out,
                                      size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processDouble(const double* in, size_t inFrames, double* out,
                                    size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processFloat(const float* in, size_t inFrames, float* out,
                                   size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processToDouble32(const int32_t* in, size_t inFrames, double* out,
                                        size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::flushDouble(double* out, size_t outCapacity) {
    return drain(out, outCapacity);
}
size_t SoxrResampler::flushFloat(float* out, size_t outCapacity) { return drain(out, outCapacity); }

void SoxrResampler::reset() {
    for (Converter& c : converters_) soxr_clear(c.get());
    std::fill(held_.begin(), held_.end(), 0);
    ended_ = false;
    flushed_ = false;
}

}  // namespace player
