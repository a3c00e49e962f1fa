#pragma once

#include <cstdint>
#include <memory>

#include "engine/audio/core/audio_processor.h"
#include "engine/audio/dsp/resampler.h"

namespace player {

class SoxrResampler;

// The last link of a decoder stream's chain: converts interleaved frames from the
// decoder's rate to the mixer's, or passes them through when the rates agree (or the
// output rate is 0). Quality 255 selects libswresample, every other value soxr at that
// quality. Built once per chain and never re-targeted. Called from the stream's fill
// thread (appendAudioStage from the signal-path reporter under the chain's lock).
template <typename Sample>
class ResamplerProcessor final : public AudioProcessor {
public:
    static constexpr uint8_t kQualitySwr = 255;
    static constexpr size_t kMaxChunkFrames = 4096;

    ResamplerProcessor(uint32_t inputRate, uint32_t outputRate, uint8_t quality, uint8_t channels);
    ~ResamplerProcessor() override;

    size_t process(const uint8_t* in, size_t inBytes, uint8_t* out, size_t outCapacity) override;
    size_t flush(uint8_t* out, size_t outCapacity) override;
    AudioFormat getOutputFormat(const AudioFormat& in) const override;
    // Exact for soxr and for a pass-through; libswresample's count depends on its filter's
    // history, so it gives none.
    bool outputFramesFor(uint64_t inputFrames, uint64_t& outputFrames) const override;
    void reset() override;
    void appendAudioStage(std::vector<AudioStage>& stages) const override;

    // Null until the first block, and for a pass-through processor.
    const Resampler* resampler() const { return resampler_.get(); }

private:
    void configure();

    uint32_t inputRate_;
    uint32_t outputRate_;
    uint8_t quality_;
    bool configured_ = false;
    bool flushLogged_ = false;
    uint64_t flushedFrames_ = 0;
    uint8_t channels_;
    std::unique_ptr<Resampler> resampler_;
    SoxrResampler* soxr_ = nullptr;  // the resampler, when it is soxr
};

extern template class ResamplerProcessor<double>;

}  // namespace player
