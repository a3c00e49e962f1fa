#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/audio/dsp/resampler.h"
#include "engine/foundation/zeroed_buffer.h"

struct soxr;

namespace player {

// High-quality linear-phase conversion with libsoxr: one converter for all output channels,
// so that they share one filter table and each block is one library call. An output channel
// beyond the input's channels is fed from input channel 0. Calls take at most maxBlock()
// input frames. soxr hands out its output in bursts; what does not fit the
// caller's room is held for the next call, and only output beyond that store is cut and
// warned about (the first five times). Outputs are clamped to ±1.0 unless told otherwise.
//
// The end of the input comes out whole, over as many flush calls as the room asks for: soxr's
// own flush to the frame. After it the converter can go on into its ringing past the end
// (tailDouble), which a later input that continues this one overlaps.
//
// Quality levels (transition band, stop-band attenuation): 1 → 2 %, 136.45 dB;
// 2 → 2 %, 180.15 dB; 0 and anything else → 4 %, 109 dB. soxr is asked for a precision of
// attenuation / 6.02 bits and a pass band ending at 1 − transition band.
//
// One thread at a time (the owning chain's fill thread, or a tap under its owner's lock).
class SoxrResampler : public Resampler {
public:
    static constexpr size_t kMaxBlock = 4096;
    // The most output one block makes: at larger ratios a block takes fewer input frames.
    static constexpr size_t kMaxBlockOutput = 65536;
    static constexpr int kMaxTruncationWarnings = 5;
    // Frames of silence per call when the tail is drained at the end of the input.
    static constexpr size_t kDrainBlock = 1024;

    struct QualityDesign {
        double transitionBand;  // fraction of the lower Nyquist frequency
        double attenuationDb;
    };
    static QualityDesign design(uint8_t quality);
    // A soxr converter of interleaved doubles with the settings of `quality`, on one thread:
    // the resampler's own. Null when soxr refuses (its reason in `error`); soxr_delete ends it.
    static soxr* createSoxr(uint32_t inRate, uint32_t outRate, unsigned channels, uint8_t quality,
                            const char** error = nullptr);

    explicit SoxrResampler(uint8_t quality = 0);
    ~SoxrResampler() override;

    bool configure(uint32_t inRate, uint8_t inChannels, uint32_t outRate, uint8_t outChannels,
                   uint8_t sampleBits) override;
    size_t process(const int16_t* in, size_t inFrames, int16_t* out, size_t outCapacity) override;
    size_t processToDouble(const int16_t* in, size_t inFrames, double* out,
                           size_t outCapacity) override;
    size_t processDouble(const double* in, size_t inFrames, double* out,
                         size_t outCapacity) override;
    size_t processFloat(const float* in, size_t inFrames, float* out, size_t outCapacity) override;
    size_t processToDouble32(const int32_t* in, size_t inFrames, double* out,
                             size_t outCapacity) override;
    size_t flushDouble(double* out, size_t outCapacity) override;
    size_t flushFloat(float* out, size_t outCapacity) override;
    // After the flush has given everything: the converter's ringing past the end of the
    // input, tailFrames() frames at most outCapacity a call, 0 once all of it is out.
    size_t tailDouble(double* out, size_t outCapacity);
    // The frames tailDouble gives in all: known once the flush has begun (0 before). At
    // least the converter's reach.
    uint64_t tailFrames() const { return tailFrames_; }
    // Output frames over which one input frame's weight spreads at most, on either side of
    // its own place: measured on a converter of its own once for each converter's settings
    // a process (allocates; not the real-time thread). 0 when not configured.
    uint64_t reachFrames();
    // Room in the store for `frames` more held output than a few blocks' worth: a burst that
    // the caller's room will not take at once (a lead-in before the input). Allocates; false
    // without the memory.
    bool reserveHeld(size_t frames);
    // Input frames one call takes at most: kMaxBlock, fewer where their output would pass
    // kMaxBlockOutput (never fewer than one).
    size_t maxBlock() const { return maxBlock_; }
    // Leaves double and float output as soxr gives it, past full scale included (an owner that
    // sums the output with another's clamps the sum); 16-bit output is always clamped.
    void setClampOutput(bool clamp) { clamp_ = clamp; }
    // soxr hands out the input's length at the output rate rounded to the nearest frame
    // (halves up), however the input was split into blocks.
    static uint64_t framesFor(uint32_t inRate, uint32_t outRate, uint64_t inputFrames);
    bool outputFramesFor(uint64_t inputFrames, uint64_t& outputFrames) const override;
    float getRatio() const override { return ratio_; }
    bool isConfigured() const override { return configured_; }
    void reset() override;
    const char* name() const override { return "soxr"; }
    uint32_t algorithm() const override { return 1; }
    uint8_t getInChannels() const override { return inChannels_; }
    uint8_t getOutChannels() const override { return outChannels_; }

    uint8_t quality() const { return quality_; }
    int32_t truncationCount() const { return truncations_; }

private:
    struct SoxrDeleter {
        void operator()(soxr* s) const;
    };
    using Converter = std::unique_ptr<soxr, SoxrDeleter>;
    // Where the end of the input has got to.
    enum class End : uint8_t { None, Body, Tail, Done };

    Converter makeConverter() const;
    template <typename In, typename Out>
    size_t convert(const In* in, size_t inFrames, Out* out, size_t outCapacity);
    template <typename Out>
    size_t drain(Out* out, size_t outCapacity);
    // Runs silence through the converter until `owed` more frames have come out or the
    // caller's room is full; held frames go first. Returns the frames given.
    template <typename Out>
    size_t pumpSilence(Out* out, size_t outCapacity, uint64_t& owed);
    struct Run {
        size_t consumed = 0;  // input frames the converter took
        size_t produced = 0;  // frames the converter gave
        size_t lost = 0;      // of them, those that fit neither the caller's room nor the store
    };
    // Runs the converter over `frames` interleaved input frames: into `direct` up to
    // directFrames interleaved frames (directDone counts them on from its value), the rest
    // into the store.
    Run runConverter(const double* in, size_t frames, double* direct, size_t directFrames,
                     size_t& directDone);
    // Moves up to outCapacity held frames into the interleaved output; returns them.
    template <typename Out>
    size_t deliver(Out* out, size_t outCapacity);
    template <typename Out>
    Out toOutput(double v) const;
    void noteTruncation(size_t produced, size_t fit);
    void clearRun();

    Converter converter_;
    // Interleaved input on its way into the converter, kMaxBlock frames, used when the
    // input is not already interleaved doubles of every output channel.
    platform::ZeroedBuffer<double> scratch_;
    // Interleaved output not yet handed out, storeFrames_ frames; only its front is used
    // in steady play, so it is left untouched beyond that.
    platform::ZeroedBuffer<double> store_;
    size_t heldFrames_ = 0;
    size_t storeFrames_ = 0;
    size_t maxBlock_ = kMaxBlock;
    uint32_t inRate_ = 0;
    uint32_t outRate_ = 0;
    uint8_t inChannels_ = 0;
    uint8_t outChannels_ = 0;
    uint8_t sampleBits_ = 16;  // carried, not used
    float ratio_ = 1.0f;
    bool configured_ = false;
    bool clamp_ = true;
    uint8_t quality_;
    int32_t truncations_ = 0;
    // Since the converter was configured, reset or cleared for new input.
    uint64_t fed_ = 0;       // input frames it took
    uint64_t produced_ = 0;  // frames it gave (held and cut ones included)
    End end_ = End::None;
    uint64_t bodyOwed_ = 0;      // frames of the flush still to come out of the converter
    uint64_t tailOwed_ = 0;      // frames of the tail still to come out of it
    uint64_t tailFrames_ = 0;    // the whole tail
    uint64_t silenceFed_ = 0;    // silence given since the converter last gave output
    uint64_t silenceLimit_ = 0;  // more than this and the converter is given up on
    uint64_t reach_ = 0;         // 0 until measured
};

}  // namespace player
