/*
 * Turns a ring buffer's fill level into a delay: one thread writes, the other starts reading once
 * the ring holds the target number of frames. Writes also go into a timeline keyed by this route's
 * epoch and the ring's running write count, so a read can look up the source position of the
 * frames it took. A read works in a fixed order: reset, priming, drift correction, padding,
 * copying, then the position lookup, as later steps use the ring position and flags that earlier
 * ones leave.
 */
#include "engine/audio/mixer/routed_audio_delay_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/foundation/logger.h"

namespace player {

namespace {
// Multiplies in 64 bits so that high rates and long delays don't overflow, and truncates: 44100 Hz
// and 15 ms give 661 frames, not 661.5.
int32_t framesFor(int rate, int ms) {
    return static_cast<int32_t>(static_cast<int64_t>(rate) * ms / 1000);
}
}  // namespace

// The ring is asked for four times the delay, so the fill can drift well above target before
// writes are dropped: 100 ms at 48000 Hz is 4800 frames of delay and 19200 of ring.
RoutedAudioDelayStream<double>::RoutedAudioDelayStream(int sampleRate, int channels, int delayMs,
                                                       std::weak_ptr<MixerStream<double>> mixer,
                                                       bool audible)
    : delayFrames_(std::max(0, framesFor(sampleRate, delayMs))),
      channels_(std::max(1, channels)),
      format_{static_cast<uint32_t>(sampleRate), static_cast<uint8_t>(channels), 64},
      ring_(std::max<size_t>(1024,
                             4 * static_cast<size_t>(std::max(0, framesFor(sampleRate, delayMs)))),
            static_cast<size_t>(std::max(1, channels))),
      mixer_(std::move(mixer)),
      audible_(audible),
      routeEpoch_(nextFrameCursorEpoch()) {}

uint64_t RoutedAudioDelayStream<double>::pushAudioPositioned(const float* samples,
                                                             size_t sampleCount, FrameCursor source,
                                                             uint64_t frames) {
    const uint64_t n = std::min<uint64_t>(frames, sampleCount / static_cast<size_t>(channels_));
    uint64_t copied = 0;
    while (copied < n) {
        const uint64_t free = ring_.capacity() - ring_.frames_available();
        const uint64_t piece =
            std::min<uint64_t>({n - copied, ring_.contiguous_write_space(), free});
        // A full ring ends the copy, so the newest frames are the ones lost and the writer does
        // not wait for the reader.
        if (piece == 0) break;
        std::memcpy(ring_.write_pointer(), samples + copied * channels_,
                    piece * channels_ * sizeof(float));
        // The mapping is noted before advance_write makes the frames readable; in the other order
        // the reader could take frames that have no position yet.
        routeTimeline_.noteMapped({routeEpoch_, ring_.total_frames_written()},
                                  {source.epoch, source.frame + copied}, piece, source.epoch);
        ring_.advance_write(piece);
        copied += piece;
    }
    const uint64_t lost = n - copied;
    if (lost) dropped_.fetch_add(static_cast<uint32_t>(lost));
    return lost;
}

// Loops because a contiguous read stops at the ring's end; an empty ring ends it early.
void RoutedAudioDelayStream<double>::discard(uint64_t frames) {
    while (frames > 0) {
        const uint64_t piece = std::min<uint64_t>(frames, ring_.contiguous_read_space());
        if (piece == 0) break;
        ring_.advance_read(piece);
        frames -= piece;
    }
}

// Reports the full count even on underrun, because the missing part has been filled with silence.
size_t RoutedAudioDelayStream<double>::readFrames(uint8_t* buffer, size_t frames) {
    readFramesPipelinePositioned(buffer, frames, nullptr, 0);
    return frames;
}

PositionedReadResult RoutedAudioDelayStream<double>::readFramesPipelinePositioned(
    uint8_t* buffer, size_t frames, PipelineConsumedSpan* spans, size_t maxSpans) {
    const size_t ch = static_cast<size_t>(channels_);
    auto* out = reinterpret_cast<double*>(buffer);
    const uint32_t rate = format_.sampleRate;
    const PositionedReadResult silent{frames, 0, kPositionsValid, true};

    // The exchange consumes the request, so one request empties the ring once. An average of -1
    // means that nothing has been measured yet.
    if (resetRequested.exchange(false)) {
        discard(ring_.frames_available());
        refilling_ = true;
        averageFill_ = -1.0;
        offTargetFrames_ = 0;
    }
    if (refilling_) {
        // Nothing is consumed while priming, so the fill can climb to the target; that stored
        // amount is the delay.
        if (ring_.frames_available() < static_cast<uint32_t>(delayFrames_)) {
            std::memset(buffer, 0, frames * ch * sizeof(double));
            return silent;
        }
        refilling_ = false;
        padFrames_ = 0;
        averageFill_ = delayFrames_;
        offTargetFrames_ = 0;
    }

    // Drift is not measured while padding plays out, since the fill is then being raised on
    // purpose.
    if (padFrames_ <= 0) {
        const double avail = ring_.frames_available();
        if (averageFill_ < 0) {
            averageFill_ = avail;
        } else {
            // Smooths over about five seconds: a 480-frame block at 48000 Hz gives alpha 480 /
            // 240000 = 0.002, so uneven writes barely move the average.
            const double alpha =
                std::min(1.0, static_cast<double>(frames) / std::max(1.0, 5.0 * rate));
            averageFill_ += alpha * (avail - averageFill_);
        }
        const int64_t tolerance = std::max<int64_t>(1, static_cast<int64_t>(rate) * 15 / 1000);
        const int64_t m = static_cast<int64_t>(averageFill_);
        if (std::llabs(m - delayFrames_) > tolerance) {
            offTargetFrames_ += frames;
        } else {
            // One block back within 15 ms of the target restarts the count, so a correction needs
            // ten unbroken seconds off target.
            offTargetFrames_ = 0;
        }
        if (offTargetFrames_ >= 10ull * rate) {
            // With a target of 4800 frames and an average of 5600 at 48000 Hz, the 800 excess
            // passes the 720 tolerance and is discarded at once. An average of 4000 instead pads
            // 800 frames of silence while the writer refills the ring.
            if (m > delayFrames_ + tolerance) {
                const int64_t surplus =
                    std::min<int64_t>(static_cast<int64_t>(avail), m - delayFrames_);
                if (surplus > 0) discard(static_cast<uint64_t>(surplus));
            } else if (m < delayFrames_ - tolerance) {
                padFrames_ = static_cast<int32_t>(delayFrames_ - m);
            }
            ++corrections_;
            averageFill_ = delayFrames_;
            offTargetFrames_ = 0;
        }
    }

    // Taken after any discard and before the copy, so the lookup below starts at the first frame
    // played in this block.
    const uint64_t readStart = ring_.total_frames_read();
    const size_t p = std::min<size_t>(static_cast<size_t>(std::max(0, padFrames_)), frames);
    padFrames_ -= static_cast<int32_t>(p);
    std::memset(buffer, 0, p * ch * sizeof(double));
    if (p == frames) return silent;

    size_t got = 0;
    while (p + got < frames) {
        const size_t piece = std::min<size_t>(frames - p - got, ring_.contiguous_read_space());
        if (piece == 0) break;
        if (audible_) {
            const float* src = ring_.read_pointer();
            double* dst = out + (p + got) * ch;
            for (size_t i = 0; i < piece * ch; ++i) dst[i] = src[i];
        }
        ring_.advance_read(piece);
        got += piece;
    }
    // An inaudible route still reads the ring, because consuming the frames is what advances its
    // positions.
    if (!audible_) {
        std::memset(buffer, 0, frames * ch * sizeof(double));
    } else if (p + got < frames) {
        std::memset(out + (p + got) * ch, 0, (frames - p - got) * ch * sizeof(double));
    }

    // After an underrun the whole delay is built up again; resuming at once would leave the route
    // running with too little delay.
    if (p + got < frames) {
        refilling_ = true;
        averageFill_ = -1.0;
        offTargetFrames_ = 0;
        ++underruns_;
        if (got == 0) return silent;
    }

    framesSinceLog_ += frames;
    const uint64_t logRate = rate ? rate : 1;
    if (framesSinceLog_ >= 30 * logRate) {
        framesSinceLog_ = 0;
        const int fillMs = static_cast<int>(ring_.frames_available() * 1000 / logRate);
        const int avgMs =
            averageFill_ < 0 ? -1
                             : static_cast<int>(averageFill_ * 1000 / static_cast<double>(logRate));
        const int targetMs = static_cast<int>(static_cast<int64_t>(delayFrames_) * 1000 /
                                              static_cast<int64_t>(logRate));
        const int32_t q = deviceQueueFrames.load();
        const int deviceMs =
            q < 0
                ? 0
                : static_cast<int>(static_cast<int64_t>(q) * 1000 / static_cast<int64_t>(logRate));
        logInfo("RouteDelay",
                "fill=%dms avg=%dms target=%dms device=%dms LOCALTOTAL=%dms corrections=%u "
                "underruns=%u dropped=%u%s",
                fillMs, avgMs, targetMs, deviceMs, deviceMs + (avgMs > 0 ? avgMs : 0), corrections_,
                underruns_, dropped_.load(), refilling_ ? " (refilling)" : "");
    }

    SparseTimeline<FrameCursor, 64>::MappedSpan found[64];
    // Span offsets count from readStart, so the padding is added: with p = 100, a span at offset 0
    // lands on output frame 100.
    auto r = routeTimeline_.collectMappedSpans({routeEpoch_, readStart}, got, found, 64);
    const uint64_t n = std::min<uint64_t>(r.count, spans ? maxSpans : 0);
    for (uint64_t i = 0; i < n; ++i) {
        spans[i] = PipelineConsumedSpan{static_cast<uint32_t>(p + found[i].offset),
                                        static_cast<uint32_t>(found[i].frames), found[i].value,
                                        found[i].tag};
    }
    // An underrun, a span list too short for the result or a gap in the timeline makes the block
    // incomplete.
    const bool complete = n == r.count && p + got == frames && r.complete;
    return {frames, n, r.status, complete};
}

void RoutedAudioDelayStream<double>::notePipelineFramesRendered(FrameCursor renderCursor,
                                                                const PipelineConsumedSpan* spans,
                                                                size_t count, bool valid) {
    // The mixer is held weakly, so this route does not keep it alive; once it is gone the notes
    // are dropped.
    if (auto m = mixer_.lock()) m->notePipelineFramesRendered(renderCursor, spans, count, valid);
}

void RoutedAudioDelayStream<double>::notePipelineFramesSubmitted(FrameCursor submitted,
                                                                 FrameCursor rendered,
                                                                 uint64_t frames) {
    if (auto m = mixer_.lock()) m->notePipelineFramesSubmitted(submitted, rendered, frames);
}

}  // namespace player
