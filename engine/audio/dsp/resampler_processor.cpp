#include "engine/audio/dsp/resampler_processor.h"

#include <algorithm>
#include <cstring>

#include "engine/audio/dsp/soxr_resampler.h"
#include "engine/audio/dsp/swr_resampler.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {
constexpr const char* kTag = "ResamplerProcessor";
}

template <typename Sample>
ResamplerProcessor<Sample>::ResamplerProcessor(uint32_t inputRate, uint32_t outputRate,
                                               uint8_t quality, uint8_t channels)
    : inputRate_(inputRate), outputRate_(outputRate), quality_(quality), channels_(channels) {}

template <typename Sample>
ResamplerProcessor<Sample>::~ResamplerProcessor() = default;

template <typename Sample>
void ResamplerProcessor<Sample>::configure() {
    configured_ = true;
    if (outputRate_ == 0 || outputRate_ == inputRate_) {
        logInfo(kTag, "Passthrough: source=%d Hz, target=%d Hz", static_cast<int>(inputRate_),
                static_cast<int>(outputRate_));
        return;
    }
    if (quality_ == kQualitySwr) {
        resampler_ = std::make_unique<FFmpegResampler>();
    } else {
        auto soxr = std::make_unique<SoxrResampler>(quality_);
        soxr_ = soxr.get();
        resampler_ = std::move(soxr);
    }
    resampler_->configure(inputRate_, channels_, outputRate_, channels_, 32);
    logInfo(kTag, "Configured: %s %d->%d Hz", resampler_->name(), static_cast<int>(inputRate_),
            static_cast<int>(outputRate_));
}

template <typename Sample>
size_t ResamplerProcessor<Sample>::process(const uint8_t* in, size_t inBytes, uint8_t* out,
                                           size_t outCapacity) {
    if (!configured_) configure();
    if (!resampler_) {
        const size_t n = inBytes < outCapacity ? inBytes : outCapacity;
        if (in != out) std::memmove(out, in, n);
        return n;
    }
    const size_t frameBytes = static_cast<size_t>(channels_) * sizeof(Sample);
    if (frameBytes == 0 || inBytes < frameBytes || outCapacity < frameBytes) return 0;
    const size_t inFrames = inBytes / frameBytes;
    const size_t outFrames = outCapacity / frameBytes;
    const auto* src = reinterpret_cast<const Sample*>(in);
    auto* dst = reinterpret_cast<Sample*>(out);
    // Every input frame goes in, also when the room is full: the converter holds what does
    // not fit for the next call.
    const size_t maxChunk = soxr_ ? soxr_->maxBlock() : kMaxChunkFrames;
    size_t produced = 0;
    for (size_t fed = 0; fed < inFrames;) {
        const size_t chunk = std::min(inFrames - fed, maxChunk);
        produced += resampler_->processDouble(src + fed * channels_, chunk,
                                              dst + produced * channels_, outFrames - produced);
        fed += chunk;
    }
    return produced * frameBytes;
}

template <typename Sample>
size_t ResamplerProcessor<Sample>::flush(uint8_t* out, size_t outCapacity) {
    if (!resampler_) return 0;
    const size_t frameBytes = static_cast<size_t>(channels_) * sizeof(Sample);
    if (frameBytes == 0) return 0;
    const size_t frames =
        resampler_->flushDouble(reinterpret_cast<Sample*>(out), outCapacity / frameBytes);
    flushedFrames_ += frames;
    if (frames == 0 && flushedFrames_ > 0 && !flushLogged_) {
        flushLogged_ = true;
        logInfo(kTag, "Flush: %s produced %d frames", resampler_->name(),
                static_cast<int>(flushedFrames_));
    }
    return frames * frameBytes;
}

template <typename Sample>
AudioFormat ResamplerProcessor<Sample>::getOutputFormat(const AudioFormat& in) const {
    AudioFormat f = in;
    if (outputRate_ != 0) f.sampleRate = outputRate_;
    return f;
}

template <typename Sample>
bool ResamplerProcessor<Sample>::outputFramesFor(uint64_t inputFrames,
                                                 uint64_t& outputFrames) const {
    if (outputRate_ == 0 || outputRate_ == inputRate_) {
        outputFrames = inputFrames;
        return true;
    }
    outputFrames = 0;
    if (quality_ == kQualitySwr) return false;
    outputFrames = SoxrResampler::framesFor(inputRate_, outputRate_, inputFrames);
    return true;
}

template <typename Sample>
void ResamplerProcessor<Sample>::reset() {
    if (resampler_) resampler_->reset();
    flushedFrames_ = 0;
    flushLogged_ = false;
}

template <typename Sample>
void ResamplerProcessor<Sample>::appendAudioStage(std::vector<AudioStage>& stages) const {
    if (!resampler_) return;
    AudioStage stage;
    stage.type = kStageResampler;
    if (!stages.empty()) stage.input = stages.back().output;
    stage.output = stage.input;
    stage.output.sampleRate = outputRate_;
    stage.resamplerKind = static_cast<uint8_t>(resampler_->algorithm());
    stages.push_back(stage);
}

template class ResamplerProcessor<double>;

}  // namespace player
