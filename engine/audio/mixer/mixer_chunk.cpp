// The fill thread's mix of one chunk: each input read into its scratch (or straight into the
// chunk when it is the only one), starvation noted, the inputs summed with their gains and
// ramps, limited, faded where the mix fades, and handed to the taps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/audio/mixer/mixer_stream.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {

using DelayedInput = MixerStream<double>::DelayedInput;

// A scheduled input that has started plays on as an ordinary one.
void clearSchedule(DelayedInput& in) noexcept {
    in.scheduled = false;
    in.anchor.reset();
    in.offsetFrames = 0;
}

void mapInputRead(DelayedInput& input, const PositionedReadResult& read, const ConsumedSpan* spans,
                  uint64_t epoch, uint64_t mixPos) {
    if (read.status != kPositionsValid || !input.timeline) return;
    for (uint64_t i = 0; i < read.spanCount; ++i) {
        const ConsumedSpan& s = spans[i];
        if (s.frames == 0) continue;
        input.timeline->spans.noteMapped({epoch, mixPos + s.offset}, s.mediaFrame, s.frames, s.tag);
        input.timeline->noteProducedSpan(s.mediaFrame, s.frames);
    }
}

void updateInputDelayFromAnchor(DelayedInput& input, const std::vector<DelayedInput>& inputs,
                                uint64_t epoch, uint64_t mixPos, size_t frames) {
    auto anchor = input.anchor.lock();
    if (!anchor) return;
    const DelayedInput* anchorRecord = nullptr;
    for (const auto& other : inputs) {
        if (other.stream.get() == anchor.get()) anchorRecord = &other;
    }
    if (anchor->isFinished()) {
        uint64_t delay = 0;
        if (anchorRecord && anchorRecord->timeline) {
            SparseTimeline<uint64_t, 64>::MappedSpan found[64];
            auto r = anchorRecord->timeline->spans.collectMappedSpans({epoch, mixPos}, frames,
                                                                      found, 64);
            for (uint64_t i = 0; i < r.count; ++i)
                delay = std::max(delay, found[i].offset + found[i].frames);
        }
        input.delayFrames = static_cast<uint32_t>(std::min<uint64_t>(delay, 4294967295u));
        return;
    }
    uint64_t position = 0;
    bool found = false;
    if (anchorRecord && anchorRecord->timeline) {
        auto r = anchorRecord->timeline->lookup({epoch, mixPos});
        if (r.status == MediaPositionLookup::kFound) {
            position = r.mediaFrame;
            found = true;
        }
    }
    if (!found) position = anchor->getPositionSamples();
    int64_t d = input.offsetFrames - static_cast<int64_t>(position);
    input.delayFrames = d > 0 ? static_cast<uint32_t>(std::min<int64_t>(d, 4294967295LL)) : 0;
}

float inputGain(const DelayedInput& in) {
    if (in.rampActive) return in.rampDb <= -60.0f ? 0.0f : std::pow(10.0f, in.rampDb / 20.0f);
    return in.stream->getVolume();
}

// Sums the first `samples` of the producing sources into `out`. Each sample of the chunk
// is read from the sources before it is written, so a lone input's own chunk (the source
// that is `out`) is mixed in place.
void sumSources(double* out, const double* const* sources, const float* gains,
                const uint8_t* produced, size_t n, int producing, size_t samples, bool volumeActive,
                double volume) noexcept {
    if (producing == 1 && !volumeActive) {
        size_t only = 0;
        for (size_t i = 0; i < n; ++i) {
            if (produced[i]) only = i;
        }
        const double g = gains[only];
        const double* s = sources[only];
        // In place as a loop of its own: one that might read another buffer behind the one it
        // writes is not vectorised.
        if (s == out) {
            for (size_t k = 0; k < samples; ++k) out[k] = g * out[k];
        } else {
            for (size_t k = 0; k < samples; ++k) out[k] = g * s[k];
        }
        return;
    }
    for (size_t k = 0; k < samples; ++k) {
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) {
            if (produced[i]) sum += static_cast<double>(gains[i]) * sources[i][k];
        }
        if (volumeActive) sum *= volume;
        out[k] = sum;
    }
}

void advanceRamps(std::vector<DelayedInput>& inputs) {
    for (auto& in : inputs) {
        if (!in.rampActive) continue;
        in.rampDb += in.rampStepDb;
        bool done = (in.rampStepDb > 0.0f && in.rampDb >= in.rampTargetDb) ||
                    (in.rampStepDb <= 0.0f && in.rampDb <= in.rampTargetDb);
        if (!done) continue;
        in.rampDb = in.rampTargetDb;
        in.rampActive = false;
        if (in.stream) {
            in.stream->setVolumeDb(in.rampTargetDb);
            logInfo("MixerStream", "Gain ramp complete: %.1f dB (linear %.4f)", in.rampTargetDb,
                    in.stream->getVolume());
        }
    }
}

}  // namespace

size_t MixerStream<double>::mixChunkUnlocked(double* out, size_t samples,
                                             std::vector<DelayedInput>& inputs,
                                             std::vector<std::shared_ptr<Stream>>& finished,
                                             uint64_t mixPos) {
    const unsigned ch = format_.channels;
    const size_t frames = samples / ch;
    const size_t bytes = samples * 8;
    const size_t n = std::min(inputs.size(), config_.maxInputs);
    produced_.resize(inputs.size(), 0);

    producedAudio_ = false;
    ChunkTally tally;
    // A lone input is read straight into the chunk and mixed there in place, which saves a
    // pass over the chunk; with several, each has a scratch of its own.
    const double* sources[kMaxInputsLimit];
    for (size_t i = 0; i < n; ++i) {
        double* scratch = n == 1 ? out : scratch_[i].data();
        sources[i] = scratch;
        readInput(i, scratch, inputs, frames, mixPos, tally);
    }

    for (auto& in : inputs) {
        if (!in.stream || !in.stream->isFinished()) continue;
        if (std::find(finished.begin(), finished.end(), in.stream) == finished.end())
            finished.push_back(in.stream);
    }

    if (tally.producing == 0) {
        // Nothing plays but inputs waiting to be primed: the mix waits with them (the chunk
        // is mixed again once they are), rather than put silence in front of their audio.
        if (tally.readingInputs == 0 && tally.waitingForPrime > 0) return 0;
        noteSupply(tally, frames);
        std::memset(out, 0, bytes);
        return bytes;
    }

    producedAudio_ = true;
    noteSupply(tally, frames);

    // Inputs that add up over full scale are limited rather than clipped, so that the taps and
    // the ring hold finite samples in range. An input raised by levelling is held 1 dB under
    // full scale: its gain is capped under its peak where that is known, and where it is not
    // (a server that gave a loudness and no peak) the limiter keeps the promise instead.
    bool raised = false;
    for (size_t i = 0; i < n; ++i) {
        gains_[i] = produced_[i] ? inputGain(inputs[i]) : 0.0f;
        raised |= produced_[i] && gains_[i] > 1.0f;
    }
    const size_t w = tally.extent / 8;
    sumSources(out, sources, gains_.data(), produced_.data(), n, tally.producing, w,
               mixerVolumeActive_.load(), mixerVolume_.load());
    limiter_.process(out, w / ch, raised ? kRaisedCeiling : 1.0);

    advanceRamps(inputs);

    if ((localOutputMuted_.load() || fadeWhereMixed_.load()) && !fade_.idle())
        fade_.apply(out, w / ch, ch);

    taps_.feed(out, w, FrameCursor{mixEpoch_, mixPos}, static_cast<uint64_t>(w / ch));
    return w * 8;
}

void MixerStream<double>::readInput(size_t i, double* scratch, std::vector<DelayedInput>& inputs,
                                    size_t frames, uint64_t mixPos, ChunkTally& tally) {
    const unsigned ch = format_.channels;
    const size_t bytes = frames * ch * 8;
    DelayedInput& in = inputs[i];
    const bool producedBefore = produced_[i] != 0;
    produced_[i] = 0;
    if (in.scheduled) {
        updateInputDelayFromAnchor(in, inputs, mixEpoch_, mixPos, frames);
        if (in.delayFrames == 0) {
            sendEvent(Event::ScheduledInputStarted, in.stream);
            clearSchedule(in);
        }
    }
    if (!in.stream) {
        std::memset(scratch, 0, bytes);
        return;
    }
    if (in.delayFrames >= frames) {
        in.delayFrames -= static_cast<uint32_t>(frames);
        std::memset(scratch, 0, bytes);
        return;
    }
    // An input that begins before its first refill is in would run dry at once and
    // leave silence in the mix right after its first block: it is not read until primed.
    const bool priming = !in.stream->isFinished() && !in.stream->isPrimed();
    if (in.delayFrames > 0 && priming) {
        in.delayFrames = 0;
        if (in.scheduled) {
            sendEvent(Event::ScheduledInputStarted, in.stream);
            clearSchedule(in);
        }
        std::memset(scratch, 0, bytes);
        ++tally.waitingForPrime;
        return;
    }
    if (in.delayFrames > 0) {
        readDelayedInput(i, scratch, inputs, frames, mixPos, tally);
        return;
    }
    if (priming) {
        std::memset(scratch, 0, bytes);
        ++tally.waitingForPrime;
        return;
    }
    // A finished input that waits for its removal at the end of the request is no
    // starvation: counting it would raise the buffering signal after every last track.
    if (!in.stream->isFinished()) ++tally.readingInputs;
    ConsumedSpan spans[kMaxSpansPerRead];
    PositionedReadResult r = in.stream->readFramesPositioned(reinterpret_cast<uint8_t*>(scratch),
                                                             frames, spans, kMaxSpansPerRead);
    mapInputRead(in, r, spans, mixEpoch_, mixPos);
    const size_t got = static_cast<size_t>(r.frames);
    if (got == 0) {
        std::memset(scratch, 0, bytes);
        if (!in.stream->isFinished() && frames > tally.worstShortfall) {
            tally.worstShortfall = frames;
            tally.worstDelivered = 0;
            tally.worstIndex = static_cast<int>(i);
        }
        return;
    }
    if (!producedBefore && in.framesProduced == 0) sendEvent(Event::InputStarted, in.stream);
    produced_[i] = 1;
    ++tally.producing;
    tally.extent = std::max(tally.extent, got * ch * 8);
    in.framesProduced += got;
    if (got < frames) {
        std::memset(scratch + got * ch, 0, (frames - got) * ch * 8);
        if (!in.stream->isFinished() && frames - got > tally.worstShortfall) {
            tally.worstShortfall = frames - got;
            tally.worstDelivered = got;
            tally.worstIndex = static_cast<int>(i);
        }
    }
}

void MixerStream<double>::readDelayedInput(size_t i, double* scratch,
                                           std::vector<DelayedInput>& inputs, size_t frames,
                                           uint64_t mixPos, ChunkTally& tally) {
    const unsigned ch = format_.channels;
    DelayedInput& in = inputs[i];
    const size_t d = in.delayFrames;
    std::memset(scratch, 0, d * ch * 8);
    ConsumedSpan spans[kMaxSpansPerRead];
    PositionedReadResult r = in.stream->readFramesPositioned(
        reinterpret_cast<uint8_t*>(scratch + d * ch), frames - d, spans, kMaxSpansPerRead);
    mapInputRead(in, r, spans, mixEpoch_, mixPos + d);
    in.delayFrames = 0;
    if (in.scheduled) {
        logInfo("Mixer", "Scheduled stream activated (overlap audio begins, %d inputs active)",
                static_cast<int>(inputs.size()));
        sendEvent(Event::ScheduledInputStarted, in.stream);
        clearSchedule(in);
    }
    const size_t got = static_cast<size_t>(r.frames);
    if (got == 0) {
        std::memset(scratch + d * ch, 0, (frames - d) * ch * 8);
        return;
    }
    produced_[i] = 1;
    tally.extent = std::max(tally.extent, (d + got) * ch * 8);
    in.framesProduced += got;
    sendEvent(Event::InputStarted, in.stream);
    ++tally.producing;
    if (got < frames - d) std::memset(scratch + (d + got) * ch, 0, (frames - d - got) * ch * 8);
}

void MixerStream<double>::noteSupply(const ChunkTally& tally, size_t frames) {
    if (tally.producing == 0) {
        // Inputs that are only waiting for their start are no starvation.
        if (tally.readingInputs == 0) return;
        ++starvedChunks_;
        char detail[64];
        std::snprintf(detail, sizeof detail, "(%d non-waiting input(s) read 0 bytes)",
                      tally.readingInputs);
        inputsUnderflow_.note(0, frames, detail);
        if (starvedChunks_ >= 4 && !signal_.underrun.load()) {
            signal_.underrun.store(true);
            signal_.report();
        }
        return;
    }
    starvedChunks_ = 0;
    inputsUnderflow_.close();
    if (signal_.underrun.exchange(false)) signal_.report();
    if (tally.worstIndex >= 0) {
        char detail[32];
        std::snprintf(detail, sizeof detail, "(input %d)", tally.worstIndex);
        partialUnderflow_.note(tally.worstDelivered, frames, detail);
    } else {
        partialUnderflow_.close();
    }
}

}  // namespace player
