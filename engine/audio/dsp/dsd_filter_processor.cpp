/*
 * Copies each block to the output and, when a cut-off applies, low-passes it there in place. The
 * first process call runs configure, which decides once whether the filter is on; later calls
 * reuse that design. Each channel's history lives in state_, so blocks must arrive in stream
 * order; reset clears the history but keeps the design. appendAudioStage adds nothing until a
 * block has switched the filter on.
 */
#include "engine/audio/dsp/dsd_filter_processor.h"

#include <cstdio>
#include <cstring>

namespace player {

template <typename Sample>
DsdFilterProcessor<Sample>::DsdFilterProcessor(int8_t cutoffSetting, uint32_t sampleRate,
                                               uint8_t channels)
    : cutoffSetting_(cutoffSetting), sampleRate_(sampleRate), channels_(channels) {}

template <typename Sample>
int DsdFilterProcessor<Sample>::cutoffHz(int8_t setting) {
    switch (setting) {
        case 1:
            return 24000;
        case 2:
            return 30000;
        case 3:
            return 50000;
        default:
            return 0;
    }
}

template <typename Sample>
const char* DsdFilterProcessor<Sample>::cutoffText(int8_t setting) {
    switch (setting) {
        case 1:
            return "24 kHz";
        case 2:
            return "30 kHz";
        case 3:
            return "50 kHz";
        default:
            return "Off";
    }
}

template <typename Sample>
void DsdFilterProcessor<Sample>::configure() {
    // Set before the early returns, so a filter that stays off is not designed again, or its
    // message printed again, at every block.
    configured_ = true;
    const int fc = cutoffHz(cutoffSetting_);
    if (fc == 0 || sampleRate_ == 0) return;
    // At 88200 Hz this is 44100, which admits the 24 and 30 kHz settings but not 50 kHz.
    const int nyquist = static_cast<int>(sampleRate_ / 2);
    if (fc >= nyquist) {
        std::fprintf(stderr, "DsdFilterProcessor: cutoff %d Hz >= Nyquist %d Hz, disabling\n", fc,
                     nyquist);
        return;
    }
    coefficients_ = BiquadCoefficients::butterworthLowPass(fc, static_cast<double>(sampleRate_));
    enabled_ = true;
}

template <typename Sample>
void DsdFilterProcessor<Sample>::filter(Sample* samples, size_t frames) {
    if (frames == 0 || channels_ == 0) return;
    const size_t stride = channels_;
    const size_t filtered = channels_ < kMaxChannels ? channels_ : kMaxChannels;
    // The strided section reads each channel in place, so no scratch copy is needed.
    for (size_t c = 0; c < filtered; ++c) {
        biquadProcess(coefficients_, state_[c], samples + c, samples + c, frames, stride);
    }
}

template <typename Sample>
size_t DsdFilterProcessor<Sample>::process(const uint8_t* in, size_t inBytes, uint8_t* out,
                                           size_t outCapacity) {
    const size_t n = inBytes < outCapacity ? inBytes : outCapacity;
    // memmove, since the two buffers may overlap without being equal.
    if (in != out) std::memmove(out, in, n);
    if (!configured_) configure();
    if (enabled_ && channels_ > 0) {
        // Counts whole frames only: a stereo frame of doubles is 16 bytes, so n = 100 filters 6
        // frames and leaves the last 4 bytes as copied.
        filter(reinterpret_cast<Sample*>(out),
               n / (static_cast<size_t>(channels_) * sizeof(Sample)));
    }
    return n;
}

template <typename Sample>
void DsdFilterProcessor<Sample>::reset() {
    for (BiquadState& s : state_) s = BiquadState{};
}

template <typename Sample>
void DsdFilterProcessor<Sample>::appendAudioStage(std::vector<AudioStage>& stages) const {
    if (!enabled_) return;
    AudioStage stage;
    stage.type = kStageProcessing;
    // The filter keeps the format, so the previous stage's output serves as both input and output
    // here.
    if (!stages.empty()) stage.input = stages.back().output;
    stage.output = stage.input;
    stage.processing.kind = kProcessingDsdLowPass;
    stage.processing.name = "DSD Low-Pass";
    stage.processing.detail = cutoffText(cutoffSetting_);
    stage.processing.enabled = true;
    stages.push_back(stage);
}

// The member definitions are in this source file, so another sample type needs its own
// instantiation here to link.
template class DsdFilterProcessor<double>;

}  // namespace player
