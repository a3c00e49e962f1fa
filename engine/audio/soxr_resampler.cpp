/*
 * Changes the sample rate of interleaved audio with one single-channel soxr converter per output
 * channel. The public process calls share convert(), which copies one channel at a time into
 * scratch_, runs it through runConverter() into channelOut_ and interleaves the result into the
 * caller's buffer. A successful configure() must come first. The flush calls release the tail the
 * filters still hold at the end of a signal, and reset() discards it instead.
 */
#include "engine/audio/soxr_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "engine/foundation/logger.h"

namespace player {

namespace {

constexpr const char* kTag = "soxr";

inline double clampUnit(double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); }

// Dividing by the size of the negative range maps the lowest integer to exactly -1.0 and keeps the
// highest just below 1.0.
inline double toDouble(int16_t v) { return v * (1.0 / 32768.0); }
inline double toDouble(int32_t v) { return v * (1.0 / 2147483648.0); }
inline double toDouble(float v) { return v; }
inline double toDouble(double v) { return v; }

// Has no general body, so only the three output types specialised below can be used.
template <typename Out>
inline Out fromDouble(double v);
template <>
inline int16_t fromDouble<int16_t>(double v) {
    // Scaled by 32767 because 1.0 times 32768 would not fit in 16 bits. The cast drops the
    // fraction, and -1.0 becomes -32767.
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

// Gives the transition band as a fraction of the usable bandwidth and the stopband attenuation in
// decibels, which configure() translates into soxr's terms. Unlisted qualities get the widest band
// and the lowest attenuation.
SoxrResampler::QualityDesign SoxrResampler::design(uint8_t quality) {
    switch (quality) {
        case 1: return {0.02, 136.45};
        case 2: return {0.02, 180.15};
        default: return {0.04, 109.0};
    }
}

SoxrResampler::SoxrResampler(uint8_t quality) : quality_(quality) {}

SoxrResampler::~SoxrResampler() = default;

bool SoxrResampler::configure(uint32_t inRate, uint8_t inChannels, uint32_t outRate, uint8_t outChannels,
                              uint8_t sampleBits) {
    // Cleared before anything can fail, so after a failed configure() the process and flush calls
    // return 0 instead of running old converters.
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
    // One bit is worth about 6.02 dB, so 136.45 dB asks for about 22.7 bits. In soxr's scale 1.0
    // is the Nyquist frequency, so a band of 0.02 keeps the lower 98 percent.
    q.precision = d.attenuationDb / 6.02;
    q.passband_end = 1.0 - d.transitionBand;
    q.stopband_begin = 1.0;
    q.phase_response = 50;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    // Each channel needs its own converter because a converter carries filter history from block
    // to block.
    for (uint8_t c = 0; c < outChannels; ++c) {
        soxr_error_t err = nullptr;
        soxr_t s = soxr_create(inRate, outRate, 1, &err, &io, &q, &rt);
        if (!s || err) {
            // Not yet owned by converters_, so it has to be freed by hand.
            if (s) soxr_delete(s);
            logError(kTag, "Failed to create converter %u->%u Hz: %s", inRate, outRate, err ? err : "unknown");
            converters_.clear();
            return false;
        }
        converters_.emplace_back(s);
    }
    scratch_.assign(kMaxBlock, 0.0);
    // Room for a whole block's output with a margin for what the converter releases late.
    const double ratio = static_cast<double>(outRate) / static_cast<double>(inRate);
    // At a ratio of 2 this makes room for four times kMaxBlock plus 1024 samples.
    channelOut_.assign(static_cast<size_t>(std::ceil(kMaxBlock * ratio)) * 2 + 1024, 0.0);
    configured_ = true;
    return true;
}

// Feeds one channel's block and collects all that comes out. The return value also counts samples
// that did not fit in channelOut_, so callers must limit it before copying.
size_t SoxrResampler::runConverter(soxr* s, const double* in, size_t n, bool endOfInput) {
    size_t consumed = 0;
    size_t produced = 0;
    size_t lost = 0;
    double sink[256];
    for (;;) {
        // Once channelOut_ is full the rest goes to a throwaway buffer. Stopping instead would
        // leave input unread and put this channel out of step with the others.
        const bool room = produced < channelOut_.size();
        double* dst = room ? channelOut_.data() + produced : sink;
        const size_t cap = room ? channelOut_.size() - produced : sizeof(sink) / sizeof(sink[0]);
        size_t idone = 0;
        size_t odone = 0;
        if (endOfInput) {
            // A null input tells soxr that the signal has ended, which makes it release its
            // delayed samples.
            soxr_process(s, nullptr, 0, nullptr, dst, cap, &odone);
        } else {
            soxr_process(s, in + consumed, n - consumed, &idone, dst, cap, &odone);
        }
        consumed += idone;
        if (room) {
            produced += odone;
        } else {
            lost += odone;
        }
        const bool inputDone = endOfInput || consumed >= n;
        // A completely filled buffer may mean more is waiting, so the loop ends only when a call
        // returns less than it had room for.
        if (inputDone && odone < cap) break;
        // Without progress in either direction another turn would change nothing and the loop
        // would never end.
        if (idone == 0 && odone == 0) break;
    }
    return produced + lost;
}

void SoxrResampler::noteTruncation(size_t produced, size_t fit) {
    // Counting goes on after the warnings stop, so a steady overflow does not flood the log.
    ++truncations_;
    if (truncations_ <= kMaxTruncationWarnings) {
        logWarn(kTag, "Output truncated: %d frames produced, %d fit (ratio %.2f)", static_cast<int>(produced),
                static_cast<int>(fit), static_cast<double>(ratio_));
    }
}

template <typename In, typename Out>
size_t SoxrResampler::convert(const In* in, size_t inFrames, Out* out, size_t outCapacity) {
    if (inFrames == 0 || !configured_ || converters_.empty() || outChannels_ == 0) return 0;
    if (ended_) {
        // New input after a drain starts a fresh signal.
        for (Converter& c : converters_) soxr_clear(c.get());
        ended_ = false;
    }
    // Takes at most kMaxBlock frames, and the return value does not tell that more were offered;
    // callers must split longer input themselves.
    const size_t n = std::min(inFrames, kMaxBlock);
    const size_t inStride = inChannels_ ? inChannels_ : 1;
    size_t first = 0;
    bool truncated = false;
    size_t worst = 0;
    for (size_t c = 0; c < outChannels_; ++c) {
        // Output channels with no input of their own repeat channel 0, so mono fills both sides of
        // stereo. Stereo to mono keeps only the first channel and does not mix.
        const size_t src = c < inChannels_ ? c : 0;
        for (size_t i = 0; i < n; ++i) scratch_[i] = toDouble(in[i * inStride + src]);
        const size_t k = runConverter(converters_[c].get(), scratch_.data(), n, false);
        const size_t kept = std::min({k, channelOut_.size(), outCapacity});
        if (k > outCapacity) {
            truncated = true;
            worst = std::max(worst, k);
        }
        // With two output channels, frame 3 of channel 1 lands at index 7.
        for (size_t i = 0; i < kept; ++i) out[i * outChannels_ + c] = fromDouble<Out>(channelOut_[i]);
        // All channels run at the same rates on equally long input, so the first one's count
        // stands for the frame count.
        if (c == 0) first = kept;
    }
    if (truncated) noteTruncation(worst, outCapacity);
    return first;
}

template <typename Out>
size_t SoxrResampler::drain(Out* out, size_t outCapacity) {
    // The converters have already been told that their input ended, so a repeated flush returns 0.
    if (flushed_ || !configured_ || converters_.empty()) return 0;
    flushed_ = true;
    size_t first = 0;
    for (size_t c = 0; c < outChannels_; ++c) {
        const size_t k = runConverter(converters_[c].get(), nullptr, 0, true);
        // The tail is handed out in one go: whatever exceeds outCapacity is dropped and not
        // counted as a truncation, so the caller's buffer must hold all of it.
        const size_t kept = std::min({k, channelOut_.size(), outCapacity});
        for (size_t i = 0; i < kept; ++i) out[i * outChannels_ + c] = fromDouble<Out>(channelOut_[i]);
        if (c == 0) first = kept;
    }
    // Makes the next convert() clear the converters before it feeds them, as they cannot take
    // input after the end mark.
    ended_ = true;
    return first;
}

size_t SoxrResampler::process(const int16_t* in, size_t inFrames, int16_t* out, size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processToDouble(const int16_t* in, size_t inFrames, double* out, size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processDouble(const double* in, size_t inFrames, double* out, size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processFloat(const float* in, size_t inFrames, float* out, size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processToDouble32(const int32_t* in, size_t inFrames, double* out, size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::flushDouble(double* out, size_t outCapacity) { return drain(out, outCapacity); }
size_t SoxrResampler::flushFloat(float* out, size_t outCapacity) { return drain(out, outCapacity); }

// Drops the filter history but keeps the converters and rates, so processing can go on without
// another configure(). Suits a jump in the signal, where old samples must not ring into new ones.
void SoxrResampler::reset() {
    for (Converter& c : converters_) soxr_clear(c.get());
    ended_ = false;
    flushed_ = false;
}

}  // namespace player
