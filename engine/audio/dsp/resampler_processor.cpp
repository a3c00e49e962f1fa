#include "engine/audio/dsp/resampler_processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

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
    : inputRate_(inputRate), outputRate_(outputRate), quality_(quality), channels_(channels) {
    if (inputRate_ != 0 && outputRate_ != 0 && outputRate_ != inputRate_ && quality_ != kQualitySwr)
        gridIn_ = inputRate_ / std::gcd(inputRate_, outputRate_);
}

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
        // The mixer clamps what it mixes: ringing past full scale at a stream's end stays
        // whole until it is summed with the next stream's start.
        soxr->setClampOutput(false);
        soxr_ = soxr.get();
        resampler_ = std::move(soxr);
    }
    resampler_->configure(inputRate_, channels_, outputRate_, channels_, 32);
    logInfo(kTag, "Configured: %s %d->%d Hz", resampler_->name(), static_cast<int>(inputRate_),
            static_cast<int>(outputRate_));
}

template <typename Sample>
bool ResamplerProcessor<Sample>::hasGrid() const {
    return gridIn_ != 0;
}

template <typename Sample>
uint64_t ResamplerProcessor<Sample>::runFramesTo(uint64_t frames) const {
    return SoxrResampler::framesFor(inputRate_, outputRate_, phase_ + frames);
}

template <typename Sample>
bool ResamplerProcessor<Sample>::continueRun(uint64_t phase) {
    if (!hasGrid()) return false;
    if (!configured_) configure();
    if (!soxr_ || !soxr_->isConfigured()) return false;
    phase_ = phase % gridIn_;
    // The converter starts from silence on the last grid point that lies at least its reach
    // before the input: its pre-ringing of the input's first frames then comes out whole.
    const uint64_t reachIn = reachInputFrames();
    uint64_t silence = phase_;
    if (silence < reachIn) silence += (reachIn - silence + gridIn_ - 1) / gridIn_ * gridIn_;
    const uint64_t lead = SoxrResampler::framesFor(inputRate_, outputRate_, silence);
    if (!soxr_->reserveHeld(static_cast<size_t>(lead))) return false;
    leadSilence_ = silence;
    startSilence_ = silence;
    lead_ = lead;
    return true;
}

template <typename Sample>
uint64_t ResamplerProcessor<Sample>::reachInputFrames() {
    if (!configured_) configure();
    if (!soxr_ || !soxr_->isConfigured()) return 0;
    const uint64_t reach = soxr_->reachFrames();
    return static_cast<uint64_t>(std::ceil(static_cast<double>(reach) * inputRate_ / outputRate_));
}

template <typename Sample>
int64_t ResamplerProcessor<Sample>::restartGridPoint(uint64_t targetFrame) {
    const int64_t q = static_cast<int64_t>(gridIn_);
    const int64_t want =
        static_cast<int64_t>(phase_ + targetFrame) - static_cast<int64_t>(reachInputFrames());
    // Rounded down, also below the run's start (silence goes in there).
    return (want >= 0 ? want / q : -((-want + q - 1) / q)) * q;
}

template <typename Sample>
uint64_t ResamplerProcessor<Sample>::seekPrerollFrames(uint64_t targetFrame) {
    if (!hasGrid()) return 0;
    const int64_t start = restartGridPoint(targetFrame) - static_cast<int64_t>(phase_);
    // Input before the stream's first frame is silence the converter is given itself.
    return start <= 0 ? targetFrame : targetFrame - static_cast<uint64_t>(start);
}

template <typename Sample>
bool ResamplerProcessor<Sample>::gridPhaseAfter(uint64_t inputFrames, uint64_t& phase) const {
    if (!hasGrid()) return false;
    phase = (phase_ + inputFrames % gridIn_) % gridIn_;
    return true;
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
    size_t inFrames = inBytes / frameBytes;
    const size_t outFrames = outCapacity / frameBytes;
    const auto* src = reinterpret_cast<const Sample*>(in);
    auto* dst = reinterpret_cast<Sample*>(out);
    if (skipInput_ > 0) {
        const size_t drop = static_cast<size_t>(std::min<uint64_t>(skipInput_, inFrames));
        skipInput_ -= drop;
        src += drop * channels_;
        inFrames -= drop;
        if (inFrames == 0) return 0;
    }
    const size_t maxChunk = soxr_ ? soxr_->maxBlock() : kMaxChunkFrames;
    size_t produced = 0;
    while (leadSilence_ > 0) {
        // The lead-in's silence goes in ahead of the first input; what its output does not
        // leave room for waits in the converter's store.
        static const Sample kSilence[kMaxChunkFrames * 8] = {};
        const size_t perCall = std::min(maxChunk, kMaxChunkFrames * 8 / channels_);
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(leadSilence_, perCall));
        produced += resampler_->processDouble(kSilence, chunk, dst + produced * channels_,
                                              outFrames - produced);
        leadSilence_ -= chunk;
    }
    // Every input frame goes in, also when the room is full: the converter holds what does
    // not fit for the next call.
    for (size_t fed = 0; fed < inFrames;) {
        const size_t chunk = std::min(inFrames - fed, maxChunk);
        produced += resampler_->processDouble(src + fed * channels_, chunk,
                                              dst + produced * channels_, outFrames - produced);
        fed += chunk;
    }
    return dropPreroll(dst, produced) * frameBytes;
}

template <typename Sample>
size_t ResamplerProcessor<Sample>::dropPreroll(Sample* frames, size_t count) {
    if (dropOutput_ == 0) return count;
    // A seek's pre-roll: the output before the target is the converter settling.
    const size_t drop = static_cast<size_t>(std::min<uint64_t>(dropOutput_, count));
    dropOutput_ -= drop;
    std::memmove(frames, frames + drop * channels_, (count - drop) * channels_ * sizeof(Sample));
    return count - drop;
}

template <typename Sample>
size_t ResamplerProcessor<Sample>::flush(uint8_t* out, size_t outCapacity) {
    if (!resampler_) return 0;
    const size_t frameBytes = static_cast<size_t>(channels_) * sizeof(Sample);
    if (frameBytes == 0) return 0;
    auto* dst = reinterpret_cast<Sample*>(out);
    size_t frames = 0;
    // A seek close to the end: the pre-roll's output may still be in the converter.
    while (frames == 0) {
        const size_t given = resampler_->flushDouble(dst, outCapacity / frameBytes);
        if (given == 0) break;
        frames = dropPreroll(dst, given);
    }
    flushedFrames_ += frames;
    if (frames == 0 && flushedFrames_ > 0 && !flushLogged_) {
        flushLogged_ = true;
        logInfo(kTag, "Flush: %s produced %d frames", resampler_->name(),
                static_cast<int>(flushedFrames_));
    }
    return frames * frameBytes;
}

template <typename Sample>
size_t ResamplerProcessor<Sample>::flushTail(uint8_t* out, size_t outCapacity) {
    if (!soxr_) return 0;
    const size_t frameBytes = static_cast<size_t>(channels_) * sizeof(Sample);
    if (frameBytes == 0) return 0;
    return soxr_->tailDouble(reinterpret_cast<Sample*>(out), outCapacity / frameBytes) * frameBytes;
}

template <typename Sample>
bool ResamplerProcessor<Sample>::restartAt(uint64_t inputFrame, uint64_t targetFrame,
                                           uint64_t& outputFrame) {
    if (outputRate_ == 0 || outputRate_ == inputRate_) {
        outputFrame = inputFrame;
        return inputFrame == targetFrame;
    }
    if (!hasGrid() || targetFrame < inputFrame) return false;
    const uint64_t at = phase_ + inputFrame;
    const uint64_t target = phase_ + targetFrame;
    int64_t start = restartGridPoint(targetFrame);
    if (start >= static_cast<int64_t>(at)) {
        // Fed from before the grid point: the converter starts on it.
        skipInput_ = static_cast<uint64_t>(start) - at;
    } else if (inputFrame == 0) {
        // Fed from the stream's start: the converter starts as it did at first, and drops
        // its lead-in too.
        leadSilence_ = startSilence_;
        dropOutput_ = SoxrResampler::framesFor(inputRate_, outputRate_, startSilence_) +
                      runFramesTo(targetFrame) - runFramesTo(0);
        outputFrame = runFramesTo(targetFrame) - runFramesTo(0);
        return true;
    } else {
        // Less input than the converter's reach before the target: it starts on the next
        // grid point from the input, and ramps in from silence there.
        const uint64_t next = (at + gridIn_ - 1) / gridIn_ * gridIn_;
        if ((next - at) * 1000 > static_cast<uint64_t>(inputRate_) * kMaxSeekAlignMs) return false;
        skipInput_ = next - at;
        start = static_cast<int64_t>(next);
        if (next > target) {
            outputFrame = runFramesTo(next - phase_) - runFramesTo(0);
            return true;
        }
    }
    // From a grid point, the output frames up to the target's are an exact count.
    dropOutput_ =
        SoxrResampler::framesFor(inputRate_, outputRate_, target - static_cast<uint64_t>(start));
    outputFrame = runFramesTo(targetFrame) - runFramesTo(0);
    return true;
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
    // The frames the run's numbering gives this stream's input, lead-in not counted.
    outputFrames = runFramesTo(inputFrames) - runFramesTo(0);
    return true;
}

template <typename Sample>
void ResamplerProcessor<Sample>::reset() {
    if (resampler_) resampler_->reset();
    leadSilence_ = 0;
    lead_ = 0;
    skipInput_ = 0;
    dropOutput_ = 0;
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
