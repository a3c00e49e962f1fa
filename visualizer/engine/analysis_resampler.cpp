/*
 * Converts stereo blocks between sample rates with one mono converter per channel, the two
 * advancing in step. processWithSoxr first calls ensureSoxr, which keeps the converters while the
 * rates hold and rebuilds them on a change; if that fails, the block goes to processFallback. The
 * two paths keep separate state and reset clears both, so calling it between blocks of one stream
 * discards the filter history.
 */
#include "visualizer/engine/analysis_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace visualizer {

namespace {
constexpr double kTransitionBand = 0.04;
constexpr double kAttenuationDb = 109.0;
}  // namespace

void AnalysisResampler::SoxrDeleter::operator()(soxr* converter) const { soxr_delete(converter); }

void AnalysisResampler::reset(int inRate, int outRate) {
    inRate_ = inRate;
    outRate_ = outRate;
    fallbackPosition_ = 0.0;
    fallbackHasPrevious_ = false;
    previousLeft_ = previousRight_ = 0.0f;
    converters_.clear();
}

bool AnalysisResampler::ensureSoxr(int inRate, int outRate) {
    // Matching rates are not enough: reset stores the rates before any converter exists, so the
    // count of two shows that the last build succeeded.
    if (inRate == inRate_ && outRate == outRate_ && converters_.size() == 2) return true;
    reset(inRate, outRate);
    if (inRate <= 0 || outRate <= 0) return false;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    // soxr takes precision in bits, each worth about 6.02 dB, so 109 dB asks for about 18.1 bits.
    // The passband then ends at 0.96 of the band.
    quality.precision = kAttenuationDb / 6.02;
    quality.passband_end = 1.0 - kTransitionBand;
    for (int channel = 0; channel < 2; ++channel) {
        soxr_error_t error = nullptr;
        // With one channel per converter the interleaved float format is plain mono, so the
        // separate left and right arrays can be passed as they are.
        soxr* converter = soxr_create(inRate, outRate, 1, &error, &io, &quality, nullptr);
        if (converter == nullptr || error != nullptr) {
            if (converter != nullptr) soxr_delete(converter);
            converters_.clear();
            return false;
        }
        converters_.emplace_back(converter);
    }
    return true;
}

std::size_t AnalysisResampler::processWithSoxr(const float* left, const float* right,
                                               std::size_t count, int inRate, int outRate,
                                               float* outLeft, float* outRight,
                                               std::size_t outCapacity) {
    if (!ensureSoxr(inRate, outRate)) {
        return processFallback(left, right, count, inRate, outRate, outLeft, outRight, outCapacity);
    }
    if (count == 0 || outCapacity == 0) return 0;
    std::size_t written = 0;
    std::size_t consumed = 0;
    while (consumed < count && written < outCapacity) {
        const std::size_t block = std::min(kMaxBlock, count - consumed);
        const std::size_t room = outCapacity - written;
        std::size_t doneL = 0, doneR = 0, usedL = 0, usedR = 0;
        soxr_process(converters_[0].get(), left + consumed, block, &usedL, outLeft + written, room,
                     &doneL);
        soxr_process(converters_[1].get(), right + consumed, block, &usedR, outRight + written,
                     room, &doneR);
        // Only samples present in both channels count as written, so the two outputs stay equally
        // long.
        written += std::min(doneL, doneR);
        // The converters take the whole block unless the output is full.
        consumed += std::max<std::size_t>(std::min(usedL, usedR), block);
    }
    return written;
}

std::size_t AnalysisResampler::processFallback(const float* left, const float* right,
                                               std::size_t count, int inRate, int outRate,
                                               float* outLeft, float* outRight,
                                               std::size_t outCapacity) {
    if (count == 0 || outCapacity == 0 || inRate <= 0 || outRate <= 0) return 0;
    // Input samples advanced per output sample: 48000 to 44100 gives about 1.088, so a four-sample
    // block starting at 0 is read at 0, 1.088, 2.177 and 3.265.
    const double step = static_cast<double>(inRate) / static_cast<double>(outRate);
    const float beforeL = fallbackHasPrevious_ ? previousLeft_ : left[0];
    const float beforeR = fallbackHasPrevious_ ? previousRight_ : right[0];
    const double last = static_cast<double>(count - 1);
    std::size_t written = 0;
    double position = fallbackPosition_;
    while (written < outCapacity && position < static_cast<double>(count)) {
        float l, r;
        // The last sample has no right-hand neighbour, so its value is held; interpolating here
        // would read past the block.
        if (position >= last) {
            l = left[count - 1];
            r = right[count - 1];
        } else if (position < 0.0) {
            const float t = static_cast<float>(position + 1.0);
            l = beforeL + (left[0] - beforeL) * t;
            r = beforeR + (right[0] - beforeR) * t;
        } else {
            const std::size_t i = static_cast<std::size_t>(position);
            const float t = static_cast<float>(position - static_cast<double>(i));
            l = left[i] + (left[i + 1] - left[i]) * t;
            r = right[i] + (right[i + 1] - right[i]) * t;
        }
        outLeft[written] = l;
        outRight[written] = r;
        ++written;
        position += step;
    }
    // Re-bases the position on the next block's first sample: the four-sample example stops at
    // 4.354 and keeps 0.354.
    fallbackPosition_ = position - static_cast<double>(count);
    fallbackHasPrevious_ = true;
    previousLeft_ = left[count - 1];
    previousRight_ = right[count - 1];
    return written;
}

}  // namespace visualizer
