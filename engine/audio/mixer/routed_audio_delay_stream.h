#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/audio/core/frame_cursor.h"
#include "engine/audio/core/sparse_timeline.h"
#include "engine/audio/core/stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/ovra/audio_ring_buffer.h"

namespace player {

template <typename Sample>
class RoutedAudioDelayStream;

// Replays, a fixed number of milliseconds later, what the mixer stream hands its
// positioned tap, holding that delay against drift (a long deviation of the smoothed
// fill drops or inserts frames once) and mapping what it plays back to the mixer's own
// positions, so the mixer's heard positions follow the delayed route. Played silently
// (audible false) it only carries the timeline of a remote route; audible, it is the
// local speaker's late copy in self-loopback.
//
// Threads: pushAudioPositioned on the mixer's fill thread (the ring's one writer); the
// reads and the forwarded pipeline notes on the output thread (its one reader);
// resetRequested and deviceQueueFrames are written by the owner.
template <>
class RoutedAudioDelayStream<double> : public Stream {
public:
    RoutedAudioDelayStream(int sampleRate, int channels, int delayMs,
                           std::weak_ptr<MixerStream<double>> mixer, bool audible);
    ~RoutedAudioDelayStream() override = default;

    // Returns the frames that did not fit (counted in dropped()).
    uint64_t pushAudioPositioned(const float* samples, size_t sampleCount, FrameCursor source,
                                 uint64_t frames);

    size_t readFrames(uint8_t* buffer, size_t frames) override;
    PositionedReadResult readFramesPipelinePositioned(uint8_t* buffer, size_t frames,
                                                      PipelineConsumedSpan* spans,
                                                      size_t maxSpans) override;
    void notePipelineFramesRendered(FrameCursor renderCursor, const PipelineConsumedSpan* spans,
                                    size_t count, bool valid) override;
    void notePipelineFramesSubmitted(FrameCursor submitted, FrameCursor rendered,
                                     uint64_t frames) override;
    AudioFormat getFormat() const override { return format_; }
    std::string name() const override { return "RoutedAudioDelay"; }
    void setSyncCallback(SyncType, std::function<void(Stream*)>, uint32_t) override {}
    bool start() override { return true; }
    void stop() override {}

    int32_t delayFrames() const { return delayFrames_; }
    size_t ringCapacity() const { return ring_.capacity(); }
    uint32_t framesBuffered() const { return ring_.frames_available(); }
    uint32_t corrections() const { return corrections_; }
    uint32_t underruns() const { return underruns_; }
    uint32_t dropped() const { return dropped_.load(); }
    bool refilling() const { return refilling_; }

    std::atomic<int32_t> deviceQueueFrames{-1};
    std::atomic<bool> resetRequested{false};

private:
    void discard(uint64_t frames);

    const int32_t delayFrames_;
    const int32_t channels_;
    const AudioFormat format_;
    ovra::AudioRingBuffer ring_;
    std::weak_ptr<MixerStream<double>> mixer_;
    const bool audible_;
    const uint64_t routeEpoch_;
    SparseTimeline<FrameCursor, 64> routeTimeline_;

    // Output thread.
    bool refilling_ = true;
    int32_t padFrames_ = 0;
    uint64_t framesSinceLog_ = 0;
    uint32_t underruns_ = 0;
    double averageFill_ = -1.0;
    uint32_t corrections_ = 0;
    uint64_t offTargetFrames_ = 0;
    std::atomic<uint32_t> dropped_{0};
};

}  // namespace player
