#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/core/audio_processor.h"
#include "engine/audio/dsp/biquad.h"

namespace player {

// Low-pass against the ultrasonic noise of DSD sources, on interleaved double frames at
// the decoder's rate. The cut-off setting: 1 → 24 kHz, 2 → 30 kHz, 3 → 50 kHz, anything
// else off. The filter is designed at the first block; a cut-off at or above Nyquist
// leaves it off. Called from the stream's fill thread (appendAudioStage from the thread
// reporting the signal path, serialised by the chain's lock); it takes no lock itself.
template <typename Sample>
class DsdFilterProcessor final : public AudioProcessor {
public:
    static constexpr int kMaxChannels = 8;

    DsdFilterProcessor(int8_t cutoffSetting, uint32_t sampleRate, uint8_t channels);

    size_t process(const uint8_t* in, size_t inBytes, uint8_t* out, size_t outCapacity) override;
    AudioFormat getOutputFormat(const AudioFormat& in) const override { return in; }
    void reset() override;
    void appendAudioStage(std::vector<AudioStage>& stages) const override;

    bool isConfigured() const { return configured_; }

    // 24000, 30000, 50000, or 0 when the setting means off.
    static int cutoffHz(int8_t setting);
    static const char* cutoffText(int8_t setting);

private:
    void configure();
    void filter(Sample* samples, size_t frames);

    int8_t cutoffSetting_;
    uint32_t sampleRate_;
    uint8_t channels_;
    bool configured_ = false;
    bool enabled_ = false;
    BiquadCoefficients coefficients_;
    BiquadState state_[kMaxChannels];
};

extern template class DsdFilterProcessor<double>;

}  // namespace player
