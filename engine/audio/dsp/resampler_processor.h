#pragma once

#include <atomic>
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
// thread (appendAudioStage from the signal-path reporter under the chain's lock; the
// counts below from any thread, as they read only what the processor was built with).
//
// With soxr, every q input frames make exactly p output frames (p/q the rate ratio in
// lowest terms): a grid on which an input frame that is a multiple of q from the start
// begins an output frame exactly. A gapless run of tracks at one rate keeps one grid, so
// that the run comes out as the resampling of the joined signal: each stream knows where
// its first input frame lies on the run's grid (its phase), owns the output frames the
// run's numbering gives its input, and a stream that continues another begins with a
// lead-in: its converter starts from silence on a grid point early enough that its own
// pre-ringing, summed with the previous stream's ringing past its end (flushTail), makes
// the run's output there. After a seek the converter starts again on the grid point at
// least its reach before the target, fed with the stream's own input from there (the seek
// pre-roll), and its output up to the target's frame is dropped: from the target on it is
// the run's own output.
template <typename Sample>
class ResamplerProcessor final : public AudioProcessor {
public:
    static constexpr uint8_t kQualitySwr = 255;
    static constexpr size_t kMaxChunkFrames = 4096;
    // Without the input a pre-roll asks for (a producer that could not start early enough),
    // a seek starts the converter on the next grid point unless that is further than this
    // share of a second away (rates with a long grid): the count is then not exact.
    static constexpr uint32_t kMaxSeekAlignMs = 50;

    ResamplerProcessor(uint32_t inputRate, uint32_t outputRate, uint8_t quality, uint8_t channels);
    ~ResamplerProcessor() override;

    // This stream continues a gapless run of these rates: its first input frame lies `phase`
    // frames past a point of the run's grid (the previous stream's gridPhaseAfter). Sets the
    // converter up at once (allocates) and fixes the lead-in. Before the first block; false
    // where there is nothing to continue (a pass-through, libswresample, no converter).
    bool continueRun(uint64_t phase);
    // Where the frame after the first `inputFrames` input frames lies on the grid: the phase
    // of a stream that continues this one. False without a grid.
    bool gridPhaseAfter(uint64_t inputFrames, uint64_t& phase) const;
    bool hasGrid() const;

    size_t process(const uint8_t* in, size_t inBytes, uint8_t* out, size_t outCapacity) override;
    size_t flush(uint8_t* out, size_t outCapacity) override;
    size_t flushTail(uint8_t* out, size_t outCapacity) override;
    uint64_t leadFrames() const override { return lead_.load(std::memory_order_relaxed); }
    uint64_t seekPrerollFrames(uint64_t targetFrame) override;
    bool restartAt(uint64_t inputFrame, uint64_t targetFrame, uint64_t& outputFrame) override;
    AudioFormat getOutputFormat(const AudioFormat& in) const override;
    // Exact for soxr and for a pass-through; libswresample's count depends on its filter's
    // history, so it gives none.
    bool outputFramesFor(uint64_t inputFrames, uint64_t& outputFrames) const override;
    void reset() override;
    void appendAudioStage(std::vector<AudioStage>& stages) const override;

    uint32_t inputRate() const { return inputRate_; }
    uint32_t outputRate() const { return outputRate_; }
    uint8_t quality() const { return quality_; }
    uint8_t channels() const { return channels_; }
    // Null until the first block, and for a pass-through processor.
    const Resampler* resampler() const { return resampler_.get(); }

private:
    void configure();
    // Output frames of the run from its grid point before this stream's input to the
    // stream's input frame `frames` (exact: a grid point maps onto a frame).
    uint64_t runFramesTo(uint64_t frames) const;
    // The converter's reach back in input frames (sets the converter up first); 0 without one.
    uint64_t reachInputFrames();
    // The run's grid point (in frames from the grid point before input frame 0) from which a
    // converter restarted for `targetFrame` starts: the last at least its reach before it.
    int64_t restartGridPoint(uint64_t targetFrame);
    // Drops what is still to drop of a seek's pre-roll from the front of `count` frames;
    // returns the frames left there.
    size_t dropPreroll(Sample* frames, size_t count);

    const uint32_t inputRate_;
    const uint32_t outputRate_;
    const uint8_t quality_;
    const uint8_t channels_;
    uint64_t gridIn_ = 0;  // q: input frames of one grid step (0: no grid)
    uint64_t phase_ = 0;   // where input frame 0 lies past a grid point, below gridIn_
    bool configured_ = false;
    bool flushLogged_ = false;
    uint64_t flushedFrames_ = 0;
    // Silence still to go in ahead of the input (the lead-in's start), and the lead-in.
    uint64_t leadSilence_ = 0;
    uint64_t startSilence_ = 0;      // the lead-in's silence when the stream started
    std::atomic<uint64_t> lead_{0};  // read by control threads
    // Input frames still to drop after a seek, to start on a grid point, and output frames
    // still to drop, the converter's output before the seek target.
    uint64_t skipInput_ = 0;
    uint64_t dropOutput_ = 0;
    std::unique_ptr<Resampler> resampler_;
    SoxrResampler* soxr_ = nullptr;  // the resampler, when it is soxr
};

extern template class ResamplerProcessor<double>;

}  // namespace player
