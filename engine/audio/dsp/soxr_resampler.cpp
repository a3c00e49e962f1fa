#include "engine/audio/dsp/soxr_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/foundation/logger.h"

namespace player {

namespace {

constexpr const char* kTag = "soxr";

// min/max rather than nested tests, so that the copy out of the store vectorises.
inline double clampUnit(double v) { return std::min(std::max(v, -1.0), 1.0); }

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
    converter_.reset();
    configured_ = false;
    flushed_ = false;
    ended_ = false;
    heldFrames_ = 0;
    inRate_ = inRate;
    outRate_ = outRate;
    inChannels_ = inChannels;
    outChannels_ = outChannels;
    sampleBits_ = sampleBits;
    ratio_ = inRate ? static_cast<float>(outRate) / static_cast<float>(inRate) : 1.0f;
    if (inRate == 0 || outRate == 0 || outChannels == 0) return false;

    const QualityDesign d = design(quality_);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    q.precision = d.attenuationDb / 6.02;
    q.passband_end = 1.0 - d.transitionBand;
    q.stopband_begin = 1.0;
    q.phase_response = 50;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(inRate, outRate, outChannels, &err, &io, &q, &rt);
    if (!s || err) {
        if (s) soxr_delete(s);
        logError(kTag, "Failed to create converter %u->%u Hz: %s", inRate, outRate,
                 err ? err : "unknown");
        return false;
    }
    converter_.reset(s);
    // soxr releases its output in bursts of its own block size, larger than one block's
    // share: what does not fit the caller's room waits here for the next call. Room for a
    // few blocks' output.
    const double ratio = static_cast<double>(outRate) / static_cast<double>(inRate);
    storeFrames_ = static_cast<size_t>(std::ceil(kMaxBlock * ratio)) * 4 + 16384;
    if (!scratch_.assign(kMaxBlock * outChannels) || !store_.assign(storeFrames_ * outChannels)) {
        logError(kTag, "Failed to allocate converter buffers %u->%u Hz", inRate, outRate);
        converter_.reset();
        return false;
    }
    configured_ = true;
    return true;
}

size_t SoxrResampler::runConverter(const double* in, size_t frames, bool endOfInput, double* direct,
                                   size_t directFrames, size_t& directDone) {
    soxr* s = converter_.get();
    const size_t channels = outChannels_;
    size_t consumed = 0;
    size_t lost = 0;
    directDone = 0;
    double sink[256];
    const size_t sinkFrames = sizeof(sink) / sizeof(sink[0]) / channels;
    for (;;) {
        // Straight into the caller's output while it has room and nothing is held before
        // it, which saves a copy of every frame in steady play.
        const bool toCaller = direct && directDone < directFrames;
        const bool room = heldFrames_ < storeFrames_;
        double* dst = toCaller ? direct + directDone * channels
                      : room   ? store_.data() + heldFrames_ * channels
                               : sink;
        const size_t cap = toCaller ? directFrames - directDone
                           : room   ? storeFrames_ - heldFrames_
                                    : sinkFrames;
        size_t idone = 0;
        size_t odone = 0;
        if (endOfInput) {
            soxr_process(s, nullptr, 0, nullptr, dst, cap, &odone);
        } else {
            soxr_process(s, in + consumed * channels, frames - consumed, &idone, dst, cap, &odone);
        }
        consumed += idone;
        if (toCaller) {
            directDone += odone;
        } else if (room) {
            heldFrames_ += odone;
        } else {
            lost += odone;
        }
        const bool inputDone = endOfInput || consumed >= frames;
        if (inputDone && odone < cap) break;
        if (idone == 0 && odone == 0) break;
    }
    return lost;
}

template <typename Out>
size_t SoxrResampler::deliver(Out* out, size_t outCapacity) {
    const size_t channels = outChannels_;
    const size_t give = std::min(heldFrames_, outCapacity);
    const double* store = store_.data();
    const size_t samples = give * channels;
    for (size_t i = 0; i < samples; ++i) out[i] = fromDouble<Out>(store[i]);
    if (give < heldFrames_)
        std::memmove(store_.data(), store + samples,
                     (heldFrames_ - give) * channels * sizeof(double));
    heldFrames_ -= give;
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
    if (inFrames == 0 || !configured_ || !converter_ || outChannels_ == 0) return 0;
    if (ended_) {
        // New input after a drain starts a fresh signal.
        soxr_clear(converter_.get());
        heldFrames_ = 0;
        ended_ = false;
    }
    const size_t n = std::min(inFrames, kMaxBlock);
    const size_t channels = outChannels_;
    const double* block = nullptr;
    if constexpr (std::is_same_v<In, double>) {
        // Interleaved doubles of every channel already: soxr reads them where they are.
        if (inChannels_ == outChannels_) block = in;
    }
    if (!block) {
        const size_t inStride = inChannels_ ? inChannels_ : 1;
        double* scratch = scratch_.data();
        if (inChannels_ == outChannels_) {
            for (size_t i = 0; i < n * channels; ++i) scratch[i] = toDouble(in[i]);
        } else {
            for (size_t i = 0; i < n; ++i)
                for (size_t c = 0; c < channels; ++c)
                    scratch[i * channels + c] =
                        toDouble(in[i * inStride + (c < inChannels_ ? c : 0)]);
        }
        block = scratch;
    }
    // Doubles out: soxr may write them where they go, clamped in place after.
    double* direct = nullptr;
    if constexpr (std::is_same_v<Out, double>) {
        if (heldFrames_ == 0) direct = out;
    }
    size_t directDone = 0;
    const size_t lost = runConverter(block, n, false, direct, direct ? outCapacity : 0, directDone);
    if constexpr (std::is_same_v<Out, double>) {
        for (size_t i = 0; i < directDone * channels; ++i) out[i] = clampUnit(out[i]);
    }
    const size_t given =
        directDone + deliver(out + directDone * channels, outCapacity - directDone);
    if (lost > 0) noteTruncation(lost + heldFrames_ + given, given + heldFrames_);
    return given;
}

template <typename Out>
size_t SoxrResampler::drain(Out* out, size_t outCapacity) {
    if (flushed_ || !configured_ || !converter_) return 0;
    flushed_ = true;
    double* direct = nullptr;
    if constexpr (std::is_same_v<Out, double>) {
        if (heldFrames_ == 0) direct = out;
    }
    size_t directDone = 0;
    const size_t lost =
        runConverter(nullptr, 0, true, direct, direct ? outCapacity : 0, directDone);
    if constexpr (std::is_same_v<Out, double>) {
        for (size_t i = 0; i < directDone * outChannels_; ++i) out[i] = clampUnit(out[i]);
    }
    const size_t given =
        directDone + deliver(out + directDone * outChannels_, outCapacity - directDone);
    const size_t cut = lost + heldFrames_;
    heldFrames_ = 0;
    if (cut > 0) noteTruncation(given + cut, given);
    ended_ = true;
    return given;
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
    if (converter_) soxr_clear(converter_.get());
    heldFrames_ = 0;
    ended_ = false;
    flushed_ = false;
}

}  // namespace player
