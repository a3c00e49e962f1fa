#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/audio/core/audio_stage.h"
#include "engine/audio/core/buffered_stream.h"
#include "engine/audio/core/frame_cursor.h"
#include "engine/audio/core/shared_hook.h"
#include "engine/audio/core/sparse_timeline.h"
#include "engine/audio/mixer/mixer_buffering_signal.h"
#include "engine/audio/mixer/mixer_input_timeline.h"
#include "engine/audio/mixer/mixer_output_fade.h"
#include "engine/audio/mixer/mixer_taps.h"
#include "engine/audio/mixer/mixer_underflow_tracker.h"
#include "engine/audio/mixer/output_backend_link.h"
#include "engine/audio/mixer/output_heard_clock.h"
#include "engine/audio/mixer/peak_limiter.h"
#include "engine/audio/output/audio_output_backend.h"

namespace player {

// The single stream the output side plays: its fill thread mixes the current inputs
// (decoder streams, live audio, chirps) into its ring in 64-bit floating point, in chunks
// of at most 256 frames, with per-input start delays, gain ramps and production
// timelines; it applies the pause and resume fade of the whole output, feeds three taps,
// reports input life-cycle events and buffering, and holds the device back until its
// ring is primed.
//
// Threads:
// - the fill thread runs fillBuffer and everything it calls (mixing, taps, ramps,
//   events, underflow logging, the buffering callback);
// - the device thread calls the reads and the two pipeline notes; it never takes a lock
//   and never calls the owner's callbacks (priming changes are reported by the fill
//   thread);
// - control threads call the input list, transport, scheduling and position operations.
// The event callback runs on the fill thread or a control thread, sometimes under inputMutex
// (startScheduledStreamNow): it must only hand the event on. The taps are a part of their
// own (mixer_taps.h), reached through taps().
template <typename Sample>
class MixerStream;

template <>
class MixerStream<double> : public BufferedStream {
public:
    static constexpr size_t kChunkFrames = 256;
    static constexpr size_t kScratchSamples = 2048;  // 16,384 bytes of doubles
    static constexpr uint8_t kMaxChannels = 8;       // kScratchSamples / kChunkFrames
    // -1 dBFS: the ceiling of a mix in which levelling raises an input.
    static constexpr double kRaisedCeiling = 0.8912509381337456;
    static constexpr size_t kMaxInputsLimit = 64;
    static constexpr size_t kRetainedTimelines = 128;

    struct Config {
        size_t maxInputs = 0;
        size_t bufferMs = 0;
        uint32_t sampleRate = 0;
        uint8_t channels = 0;
        // Free space, in milliseconds of the mixer's audio, at which a reader wakes the fill
        // thread; 0 keeps the buffered stream's minimum. A consumer that does not play in
        // real time hands over larger blocks with fewer wake-ups with a mark of half the ring.
        uint32_t refillMarkMs = 0;
    };

    using InputTimelineHandle = MixerInputTimeline;
    using SkippedTargetPolicy = MixerInputTimeline::SkippedTargetPolicy;
    using QueueDepth = platform::AudioOutputBackend::QueueDepth;

    struct DelayedInput {
        std::shared_ptr<Stream> stream;
        std::shared_ptr<InputTimelineHandle> timeline;
        uint32_t delayFrames = 0;
        uint64_t framesProduced = 0;
        std::weak_ptr<Stream> anchor;
        int64_t offsetFrames = 0;
        bool scheduled = false;
        float rampDb = 0.0f;
        float rampTargetDb = 0.0f;
        float rampStepDb = 0.0f;
        bool rampActive = false;
        uint32_t rampSerial =
            0;  // bumped by every setInputGainRamp, so a chunk's write-back keeps a newer ramp
    };

    struct InputInfo {
        std::shared_ptr<Stream> stream;
        std::weak_ptr<Stream> anchor;
        int64_t offsetFrames = 0;
        uint32_t delayFrames = 0;
    };

    struct Event {
        enum Type : uint32_t {
            InputStarted = 0,
            ScheduledInputStarted = 1,
            InputRemoved = 2,
            InputFinished = 3
        };
        uint32_t type = InputStarted;
        std::shared_ptr<Stream> stream;
    };

    struct RetainedInputTimeline {
        uint32_t streamId = 0;
        std::shared_ptr<InputTimelineHandle> timeline;
    };

    // Empty when the mixer can run with this configuration, else why it cannot.
    static std::string configError(const Config& config);
    // The checked way to build a mixer: null (with the reason logged) for a configuration
    // beyond the channel or input limits.
    static std::shared_ptr<MixerStream> create(const Config& config);

    // A refused configuration gives an inert mixer: it refuses inputs and does not start.
    explicit MixerStream(const Config& config);
    ~MixerStream() override;

    bool valid() const { return configError_.empty(); }
    const std::string& getLastError() const { return configError_; }
    const Config& config() const { return config_; }

    // Input list.
    bool addInput(std::shared_ptr<Stream> stream);
    bool removeInput(std::shared_ptr<Stream> stream);
    std::vector<std::shared_ptr<Stream>> clearInputs(bool keepStopping);
    std::vector<InputInfo> getInputs() const;
    size_t inputCount() const { return inputCount_.load(); }

    // Scheduling.
    bool addInputRelativeTo(std::shared_ptr<Stream> stream, std::shared_ptr<Stream> reference,
                            int64_t offsetFrames);
    bool updateInputOffset(std::shared_ptr<Stream> stream, int64_t offsetFrames);
    bool startScheduledStreamNow(std::shared_ptr<Stream> stream);
    bool setInputGainRamp(std::shared_ptr<Stream> stream, float targetDb, unsigned ms);

    // Production triggers.
    bool setInputProductionTrigger(const std::shared_ptr<Stream>& stream, uint64_t targetMediaFrame,
                                   std::function<void()> callback, SkippedTargetPolicy policy);
    void clearInputProductionTriggers();

    // Timelines and positions.
    std::shared_ptr<InputTimelineHandle> getInputTimeline(
        const std::shared_ptr<Stream>& stream) const;
    MediaPositionLookup getProducedMediaPosition(
        const std::shared_ptr<InputTimelineHandle>& handle) const;
    MediaPositionLookup getSubmittedMediaPosition(
        const std::shared_ptr<InputTimelineHandle>& handle) const;
    MediaPositionLookup getHeardMediaPosition(const std::shared_ptr<InputTimelineHandle>& handle,
                                              QueueDepth* depth) const;
    MediaPositionLookup getSubmittedMediaPosition(const std::shared_ptr<Stream>& stream) const;
    MediaPositionLookup getHeardMediaPosition(const std::shared_ptr<Stream>& stream,
                                              QueueDepth* depth) const;

    // Owner hooks.
    void setUnderrunCallback(std::function<void(bool)> callback) {
        signal_.setCallback(std::move(callback));
    }
    // Clears the underrun hook and waits for a call of it in progress; not from the hook.
    void cutUnderrunCallback() { signal_.clearAndWait(); }
    AudioStage getAudioStage() const;

    // Stream
    size_t readFrames(uint8_t* buffer, size_t frames) override;
    PositionedReadResult readFramesPositioned(uint8_t* buffer, size_t frames, ConsumedSpan* spans,
                                              size_t maxSpans) override;
    PositionedReadResult readFramesPipelinePositioned(uint8_t* buffer, size_t frames,
                                                      PipelineConsumedSpan* spans,
                                                      size_t maxSpans) override;
    void notePipelineFramesRendered(FrameCursor renderCursor, const PipelineConsumedSpan* spans,
                                    size_t count, bool valid) override;
    void notePipelineFramesSubmitted(FrameCursor submitted, FrameCursor rendered,
                                     uint64_t frames) override;
    AudioFormat getFormat() const override { return format_; }
    bool isFinished() const override { return false; }
    std::string name() const override;
    bool start() override;
    void stopWithFade(uint32_t ms) override;
    bool pause(uint32_t ms) override;
    bool resume(uint32_t ms) override;
    void setVolumeDb(float dB) override;

    // Master fade of the whole output, which the owner also drives by itself (seek,
    // reconfiguration and stop fades): a ramp up to 1.0 or down to silence over ms; 0 ms
    // jumps there and holds. Control threads.
    void rampMasterGain(bool up, uint32_t ms);
    float masterGain() const { return fade_.gain(); }
    float masterGainFactor() const { return fade_.factor(); }
    // The output has faded to silence (gain at most 0.001, no upward ramp running).
    bool masterFadeSilent() const { return fade_.silent(); }

    size_t fillBuffer(uint8_t* buffer, size_t bytes) override;
    size_t preferredFillChunkSize() const override { return static_cast<size_t>(ringBytes_); }

    uint64_t mixedFrames() const { return mixedFrames_.load(); }
    // The mix frame after the last one any input produced (the silence of an empty or
    // waiting mix not counted).
    uint64_t audibleEndFrame() const { return audibleEnd_.load(); }
    // Mix frames the device side has read so far.
    uint64_t deviceReadFrames() const;
    // Whether the listener has heard the mix up to `mixFrame`: the back end's heard position
    // (what it has taken less what its device still queues) has reached it. True without a
    // running back end, where nothing more will be heard (control threads).
    bool heardThrough(uint64_t mixFrame) const;
    uint64_t mixEpoch() const { return mixEpoch_; }
    // When the listener hears mix frame `at`, on the steady clock in ns (the device plays it
    // out continuously from its last read); 0 when not known (no device reading the mix, or
    // the frame of another epoch). Any thread; the fill thread asks for what it mixes.
    int64_t heardNs(FrameCursor at) const;
    bool isPriming() const { return priming_.load(); }
    bool mixerVolumeActive() const { return mixerVolumeActive_.load(); }
    int starvedChunks() const { return starvedChunks_; }

    // The back end this stream plays into: set by the output chain only, read by any thread.
    OutputBackendLink outputBackend;

    // Owner hooks and switches; any thread, at any time.
    // The input life-cycle events; replacing the hook waits for a call in progress.
    void setEventCallback(std::function<void(const Event&)> callback) {
        eventCallback_ = std::move(callback);
    }
    MixerTaps& taps() { return taps_; }
    // The device gets silence while the taps go on carrying the mix.
    void setLocalOutputMuted(bool muted) { localOutputMuted_.store(muted); }
    bool localOutputMuted() const { return localOutputMuted_.load(); }
    // Pause and resume fade the mix as it is made rather than as the device plays it: the
    // positioned tap then carries the fade too, and whoever plays what it carries in time
    // with the device (a remote speaker) fades with it. The fade is heard as late as the
    // mix runs ahead. Seek, reconfiguration and stop fades stay at the device. Read by the
    // next pause or resume.
    void setFadePausesWhereMixed(bool where) { fadePausesWhereMixed_.store(where); }
    bool fadePausesWhereMixed() const { return fadePausesWhereMixed_.load(); }

private:
    static uint64_t ringBytesFor(const Config& config);

    // What the inputs gave to one chunk (fill thread).
    struct ChunkTally {
        size_t extent = 0;  // bytes written by the producing inputs
        int producing = 0;
        int readingInputs = 0;
        int waitingForPrime = 0;
        // The worst short input of the chunk.
        size_t worstShortfall = 0;
        size_t worstDelivered = 0;
        int worstIndex = -1;
    };

    // Fill thread, the mix of one chunk in its steps.
    size_t mixChunkUnlocked(double* out, size_t samples, std::vector<DelayedInput>& inputs,
                            std::vector<std::shared_ptr<Stream>>& finished, uint64_t mixPos);
    // Reads input `i` into `scratch`, silence where it gives nothing.
    void readInput(size_t i, double* scratch, std::vector<DelayedInput>& inputs, size_t frames,
                   uint64_t mixPos, ChunkTally& tally);
    // An input that starts `delayFrames` into the chunk.
    void readDelayedInput(size_t i, double* scratch, std::vector<DelayedInput>& inputs,
                          size_t frames, uint64_t mixPos, ChunkTally& tally);
    // Starvation and short inputs to the log and the buffering signal.
    void noteSupply(const ChunkTally& tally, size_t frames);
    // Fill thread: removes the inputs finishedWork_ names and reports them (and the
    // scheduled inputs they leave without an anchor).
    void retireFinishedInputs();
    // Under inputMutex.
    void retainInputTimelineLocked(const DelayedInput& input);
    std::vector<std::shared_ptr<Stream>> activateOrphanedInputsLocked(
        const std::vector<std::shared_ptr<Stream>>& removed);
    void updateDisplayNameLocked();
    void setPrimingLocked();
    // Fill thread, paused and faded out: sleeps until woken; true when the mix resumed.
    bool sleepOutPauseLocked(std::unique_lock<std::mutex>& lock);
    // Paused and faded out at the device: the ring holds the mix from the pause on, the
    // device takes nothing from it and the fill thread rests (any thread).
    bool restingAtDevice() const { return isPaused() && !fadeWhereMixed_.load() && fade_.silent(); }
    DelayedInput* findLocked(const Stream* stream);
    const DelayedInput* findLocked(const Stream* stream) const;
    // Fill thread: hands the device thread's priming changes to the log and the owner.
    void deliverDeviceReports();
    void sendEvent(uint32_t type, const std::shared_ptr<Stream>& stream);
    MediaPositionLookup lookupInput(const std::shared_ptr<InputTimelineHandle>& handle,
                                    FrameCursor at) const;
    MediaPositionLookup mixToMedia(const std::shared_ptr<InputTimelineHandle>& handle,
                                   FrameCursor outputCursor) const;

    const Config config_;
    const std::string configError_;
    const AudioFormat format_;
    const uint64_t ringBytes_;
    const uint64_t mixEpoch_;

    mutable std::mutex inputMutex_;
    std::vector<DelayedInput> inputs_;
    std::deque<RetainedInputTimeline> retainedTimelines_;
    std::atomic<size_t> inputCount_{0};  // mirrors inputs_.size() for the device thread

    PeakLimiter<double> limiter_;  // fill thread
    // Fill thread scratch, allocated at construction.
    std::vector<std::vector<double>> scratch_;
    std::vector<float> gains_;
    std::vector<uint8_t> produced_;
    std::vector<DelayedInput> work_;
    std::vector<std::shared_ptr<Stream>> finishedWork_;

    std::atomic<uint64_t> mixedFrames_{0};
    std::atomic<uint64_t> audibleEnd_{0};
    std::atomic<bool> fadeWhereMixed_{false};  // the running fade is the mix's
    OutputHeardClock heardClock_;
    uint64_t deviceReadRequested_ = 0;  // device thread: the frames of its last read
    SparseTimeline<FrameCursor, 64> renderedTimeline_;
    SparseTimeline<FrameCursor, 64> submittedTimeline_;

    BufferingSignal signal_;
    std::atomic<bool> priming_{true};
    std::atomic<bool> primingLogged_{false};
    int starvedChunks_ = 0;       // fill thread
    bool producedAudio_ = false;  // fill thread: the last chunk mixed came from inputs
    std::atomic<bool> mixerVolumeActive_{false};
    std::atomic<float> mixerVolume_{1.0f};
    MixerOutputFade fade_;

    // What the device thread found, reported by the fill thread.
    std::atomic<bool> reportPending_{false};
    std::atomic<bool> primingLogPending_{false};
    std::atomic<bool> primedLogPending_{false};
    std::atomic<int> reportFill_{0};
    std::atomic<uint64_t> reportBytes_{0};
    uint64_t deviceShortFrames_ = 0;  // device thread: frames the ring lacked in this streak
    std::atomic<uint64_t> deviceUnderrunFrames_{0};  // a finished streak, for the fill thread
    std::atomic<uint64_t> underrunStartGot_{0};      // the first short read of a streak
    std::atomic<uint64_t> underrunStartWanted_{0};

    SharedHook<void(const Event&)> eventCallback_;
    MixerTaps taps_{kScratchSamples};
    std::atomic<bool> localOutputMuted_{false};
    std::atomic<bool> fadePausesWhereMixed_{false};

    MixerUnderflowTracker inputsUnderflow_;
    MixerUnderflowTracker partialUnderflow_;

    mutable std::mutex nameMutex_;
    std::string displayName_;
};

}  // namespace player
