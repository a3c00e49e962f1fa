// Scheduling, gain ramps, production triggers and media positions of the mixer stream.
#include <algorithm>
#include <cmath>

#include "engine/audio/mixer/mixer_stream.h"
#include "engine/foundation/logger.h"

namespace player {

// Adds an input that is to start when the reference reaches media frame offsetFrames. The
// reference's present position turns that into an initial delay in frames. Returns false for a
// null stream, an unsupported configuration or a full mixer.
bool MixerStream<double>::addInputRelativeTo(std::shared_ptr<Stream> stream,
                                             std::shared_ptr<Stream> reference,
                                             int64_t offsetFrames) {
    if (!stream || !reference) {
        logError("Mixer", "Invalid stream or reference stream");
        return false;
    }
    std::lock_guard<std::mutex> lock(inputMutex_);
    if (!valid()) {
        logError("Mixer", "addInputRelativeTo refused: unsupported mixer configuration: %s",
                 configError_.c_str());
        return false;
    }
    if (inputs_.size() >= config_.maxInputs) {
        logError("Mixer", "Maximum inputs reached (%d)", static_cast<int>(config_.maxInputs));
        return false;
    }
    DelayedInput in;
    in.stream = stream;
    in.timeline = std::make_shared<InputTimelineHandle>();
    const DelayedInput* ref = findLocked(reference.get());
    int64_t delay = 0;
    // Without the reference there is nothing to measure against, so the offset is ignored and the
    // stream starts at once as an ordinary input. The call still succeeds.
    if (!ref) {
        logWarn("Mixer", "Reference stream already removed, starting with delay=0");
        inputs_.push_back(std::move(in));
        stream->start();
    } else {
        in.anchor = reference;
        in.offsetFrames = offsetFrames;
        in.scheduled = true;
        uint64_t position = 0;
        MediaPositionLookup r;
        // The timeline gives the reference's media frame at the current mix position. The stream's
        // own position is the fallback when the timeline has no answer there.
        if (ref->timeline) r = ref->timeline->lookup({mixEpoch_, mixedFrames_.load()});
        position = r.status == MediaPositionLookup::kFound ? r.mediaFrame
                                                           : reference->getPositionSamples();
        // Signed arithmetic lets a target already passed come out negative: offset 48000 with the
        // reference at 30000 gives 18000, at 50000 it gives -2000 and the delay becomes 0.
        delay = offsetFrames - static_cast<int64_t>(position);
        if (delay > 0) {
            // Clamped to the largest 32-bit value, as a plain cast would wrap a huge delay into a
            // short one.
            in.delayFrames = static_cast<uint32_t>(std::min<int64_t>(delay, 4294967295LL));
        } else {
            in.delayFrames = 0;
            logInfo("Mixer", "Starting immediately, delay=%d", static_cast<int>(delay));
        }
        inputs_.push_back(std::move(in));
    }
    inputCount_.store(inputs_.size());
    setPrimingLocked();
    // Reads the delay from inputs_.back() because `in` has been moved from by now.
    logInfo("Mixer",
            "Added scheduled input (offset=%d samples, initial delay=%d), mixer now has %d inputs",
            static_cast<int>(offsetFrames), static_cast<int>(inputs_.back().delayFrames),
            static_cast<int>(inputs_.size()));
    updateDisplayNameLocked();
    return true;
}

// Changes only the stored offset; delayFrames is not recomputed here. Returns false once the input
// is no longer scheduled, for instance after startScheduledStreamNow.
bool MixerStream<double>::updateInputOffset(std::shared_ptr<Stream> stream, int64_t offsetFrames) {
    std::lock_guard<std::mutex> lock(inputMutex_);
    DelayedInput* in = findLocked(stream.get());
    if (!stream || !in || !in->scheduled) return false;
    logInfo("MixerStream", "Updated input offset: %d -> %d samples",
            static_cast<int>(in->offsetFrames), static_cast<int>(offsetFrames));
    in->offsetFrames = offsetFrames;
    return true;
}

// Returns true for any stream that is an input, even one with no delay or schedule, for which
// nothing is done.
bool MixerStream<double>::startScheduledStreamNow(std::shared_ptr<Stream> stream) {
    if (!stream) return false;
    std::lock_guard<std::mutex> lock(inputMutex_);
    DelayedInput* in = findLocked(stream.get());
    if (!in) return false;
    if (in->delayFrames > 0 || in->scheduled) {
        logInfo("Mixer", "Starting scheduled stream immediately (was delayed by %d samples)",
                static_cast<int>(in->delayFrames));
        in->delayFrames = 0;
        // An input can carry a delay without being scheduled; it is started too, but sends no
        // ScheduledInputStarted event. Clearing the flag here keeps a second call from announcing
        // the start again.
        if (in->scheduled) {
            sendEvent(Event::ScheduledInputStarted, stream);
            in->scheduled = false;
            in->anchor.reset();
            in->offsetFrames = 0;
        }
        stream->start();
        setPrimingLocked();
    }
    return true;
}

// The ramp is linear in dB and advances in steps of one chunk. At 48000 Hz, 500 ms is 24000
// frames; if a chunk held 480 frames, that would be 50 steps, and going from 0 to -6 dB would take
// -0.12 dB per step.
bool MixerStream<double>::setInputGainRamp(std::shared_ptr<Stream> stream, float targetDb,
                                           unsigned ms) {
    std::lock_guard<std::mutex> lock(inputMutex_);
    DelayedInput* in = findLocked(stream.get());
    if (!stream || !in) return false;
    const float current = stream->getVolumeDb();
    // Counts every accepted request, including those applied at once.
    ++in->rampSerial;
    // No duration, or a change under 0.1 dB, sets the volume directly and also cancels a ramp
    // still running.
    if (ms == 0 || std::fabs(targetDb - current) < 0.1f) {
        stream->setVolumeDb(targetDb);
        in->rampActive = false;
        return true;
    }
    // At least one step, since a ramp shorter than a chunk would otherwise get a step larger than
    // the whole change.
    const float steps =
        std::max(1.0f, static_cast<float>(format_.sampleRate) * (static_cast<float>(ms) / 1000.0f) /
                           static_cast<float>(kChunkFrames));
    in->rampDb = current;
    in->rampTargetDb = targetDb;
    in->rampStepDb = (targetDb - current) / steps;
    in->rampActive = true;
    logInfo("MixerStream", "Gain ramp: %.1f -> %.1f dB over %d ms (step=%.3f dB/chunk)", current,
            targetDb, static_cast<int>(ms), in->rampStepDb);
    return true;
}

// inputMutex_ is held only to fetch the timeline. The callback may run on the calling thread
// before this returns, and by then this function has released the lock.
bool MixerStream<double>::setInputProductionTrigger(const std::shared_ptr<Stream>& stream,
                                                    uint64_t targetMediaFrame,
                                                    std::function<void()> callback,
                                                    SkippedTargetPolicy policy) {
    std::shared_ptr<InputTimelineHandle> handle;
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        const DelayedInput* in = findLocked(stream.get());
        if (!stream || !in || !in->timeline) return false;
        handle = in->timeline;
    }
    handle->arm(targetMediaFrame, std::move(callback), policy);
    // Looked up after arming, so frames produced just before the trigger existed are not missed.
    // With FireIfSkipped and target 1000, a position of 1500 fires now, while 1000 keeps waiting
    // because that frame is still to come. Firing disarms the trigger under its own mutex, so the
    // fill thread cannot fire it a second time.
    auto produced = handle->lookup({mixEpoch_, mixedFrames_.load()});
    if (produced.status == MediaPositionLookup::kFound)
        handle->catchUpProductionTrigger(produced.mediaFrame);
    return true;
}

// Covers retained timelines as well, since a trigger can stay armed after its input left. A
// callback already taken out for firing may still run after this returns.
void MixerStream<double>::clearInputProductionTriggers() {
    std::vector<std::shared_ptr<InputTimelineHandle>> handles;
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        for (const auto& in : inputs_) {
            if (in.timeline) handles.push_back(in.timeline);
        }
        for (const auto& r : retainedTimelines_) {
            if (r.timeline) handles.push_back(r.timeline);
        }
    }
    // Disarming destroys the callbacks and whatever they captured, so it happens after inputMutex_
    // is released.
    for (auto& h : handles) h->disarm();
}

std::shared_ptr<MixerStream<double>::InputTimelineHandle> MixerStream<double>::getInputTimeline(
    const std::shared_ptr<Stream>& stream) const {
    if (!stream) return nullptr;
    std::lock_guard<std::mutex> lock(inputMutex_);
    // A current input wins over a retained entry. Retained entries are matched by stream id, not
    // by pointer.
    if (const DelayedInput* in = findLocked(stream.get())) return in->timeline;
    for (const auto& r : retainedTimelines_) {
        if (r.streamId == stream->id) return r.timeline;
    }
    return nullptr;
}

MediaPositionLookup MixerStream<double>::lookupInput(
    const std::shared_ptr<InputTimelineHandle>& handle, FrameCursor at) const {
    if (!handle) return {};
    return handle->lookup(at);
}

MediaPositionLookup MixerStream<double>::getProducedMediaPosition(
    const std::shared_ptr<InputTimelineHandle>& handle) const {
    return lookupInput(handle, {mixEpoch_, mixedFrames_.load()});
}

// Takes two hops: output cursor to mix position through submittedTimeline_, then mix position to
// the input's media frame. A failed first hop passes its status on, so callers can tell evicted
// from not available.
MediaPositionLookup MixerStream<double>::mixToMedia(
    const std::shared_ptr<InputTimelineHandle>& handle, FrameCursor outputCursor) const {
    auto mix = submittedTimeline_.positionAt(outputCursor);
    if (mix.status != 0) return {mix.status, 0, 0};
    return lookupInput(handle, mix.value);
}

MediaPositionLookup MixerStream<double>::getSubmittedMediaPosition(
    const std::shared_ptr<InputTimelineHandle>& handle) const {
    if (!handle) return {};
    // The pointer is loaded once, so the null check and the call use the same value.
    auto* backend = outputBackend.load();
    if (!backend) return {};
    return mixToMedia(handle, backend->submittedFrameCursor());
}

MediaPositionLookup MixerStream<double>::getHeardMediaPosition(
    const std::shared_ptr<InputTimelineHandle>& handle, QueueDepth* depth) const {
    auto* backend = outputBackend.load();
    if (!backend) return {};
    HeardCursorEstimate estimate = backend->estimatedHeardFrameCursor();
    // Filled in before the handle is checked, so a caller can get the queue depth even with an
    // empty handle. Without a backend it is left unwritten.
    if (depth) *depth = estimate.depth;
    if (!handle) return {};
    if (estimate.lookup.status != 0) return {estimate.lookup.status, 0, 0};
    return mixToMedia(handle, estimate.lookup.cursor);
}

MediaPositionLookup MixerStream<double>::getSubmittedMediaPosition(
    const std::shared_ptr<Stream>& stream) const {
    // getInputTimeline takes inputMutex_, so this overload must not be called with that mutex
    // held.
    return getSubmittedMediaPosition(getInputTimeline(stream));
}

MediaPositionLookup MixerStream<double>::getHeardMediaPosition(
    const std::shared_ptr<Stream>& stream, QueueDepth* depth) const {
    return getHeardMediaPosition(getInputTimeline(stream), depth);
}

bool MixerStream<double>::heardThrough(uint64_t mixFrame) const {
    auto* backend = outputBackend.load();
    // With no running output nothing more will be heard, so the answer is true and a caller
    // waiting for it does not wait forever.
    if (!backend || !backend->isRunning()) return true;
    HeardCursorEstimate estimate = backend->estimatedHeardFrameCursor();
    if (estimate.lookup.status != 0) return false;
    auto mix = submittedTimeline_.positionAt(estimate.lookup.cursor);
    // Frame numbers compare only within one epoch, so a position from another epoch counts as not
    // yet heard.
    return mix.status == 0 && mix.value.epoch == mixEpoch_ && mix.value.frame >= mixFrame;
}

uint64_t MixerStream<double>::deviceReadFrames() const {
    const uint64_t frameBytes = format_.bytesPerFrame();
    // Division drops a partial frame: at 8 bytes per frame, 80004 bytes give 10000 frames. A frame
    // size of zero yields 0 instead of dividing by it.
    return frameBytes ? consumedBytes() / frameBytes : 0;
}

}  // namespace player
