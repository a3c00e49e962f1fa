/*
 * Gives the engine's output interface its default behaviour and ties a device back end to the
 * position timeline. Most device operations here do nothing or answer with a fixed value, so a
 * back end overrides the ones it supports. The position methods forward to one timeline: a render
 * callback clears the pending render, the final render is recorded, then the submitted frames. The
 * heard position combines that timeline with the queue depth the back end reports.
 */
#include "engine/audio/output/audio_output_backend.h"

namespace platform {

AudioOutputBackend::~AudioOutputBackend() = default;

bool AudioOutputBackend::reinit(const Config&) { return false; }
void AudioOutputBackend::setRequestedDevice(const std::string&) {}
void AudioOutputBackend::setExclusive(bool) {}
bool AudioOutputBackend::isExclusive() const { return false; }
bool AudioOutputBackend::isExclusiveDowngraded() const { return false; }
void AudioOutputBackend::release() {}
// By default the device counts as permanently held: acquire succeeds, isAcquired stays true and
// release changes nothing.
bool AudioOutputBackend::acquire() { return true; }
bool AudioOutputBackend::isAcquired() const { return true; }

player::FrameCursor AudioOutputBackend::beginPositionPipeline(uint64_t renderEpoch,
                                                              uint64_t startFrame) {
    return timeline_.beginPipeline(renderEpoch, startFrame);
}

void AudioOutputBackend::beginPositionedRenderCallback() { timeline_.clearPendingRender(); }

player::CursorLookup AudioOutputBackend::recordFinalRender(uint64_t renderEpoch, uint64_t frames) {
    return timeline_.recordFinalRender(renderEpoch, frames);
}

AudioOutputBackend::SubmittedRenderBlock AudioOutputBackend::recordSubmittedFrames(
    uint64_t frames) {
    // The observer is looked up when the timeline hands over a block, and an empty one is skipped,
    // so back ends can record frames without an observer installed.
    return timeline_.recordSubmittedFrames(frames, [this](const SubmittedRenderBlock& block) {
        if (submissionObserver_) submissionObserver_(block);
    });
}

void AudioOutputBackend::setSubmissionObserver(SubmissionObserver observer) {
    submissionObserver_ = std::move(observer);
}

player::CursorLookup AudioOutputBackend::finalRenderAtSubmitted() const {
    return timeline_.finalRenderAtSubmitted();
}

player::FrameCursor AudioOutputBackend::submittedFrameCursor() const {
    return timeline_.submittedFrameCursor();
}

AudioOutputBackend::QueueDepth AudioOutputBackend::queuedDeviceFrames() const { return {}; }

player::HeardCursorEstimate AudioOutputBackend::estimatedHeardFrameCursor() {
    player::HeardCursorEstimate estimate;
    // The depth is virtual, so an override such as the deep buffer's supplies it here. The source
    // is passed on as a flag because 0 frames from kNone means the depth is unknown, not that the
    // queue is empty.
    estimate.depth = queuedDeviceFrames();
    estimate.lookup =
        timeline_.heardCursor(estimate.depth.frames, estimate.depth.source != QueueDepth::kNone);
    return estimate;
}

void AudioOutputBackend::setFormatChangedCallback(std::function<void()> callback) {
    formatChangedCallback = std::move(callback);
}

void AudioOutputBackend::setRecoveryNeededCallback(std::function<void()> callback) {
    recoveryNeededCallback = std::move(callback);
}

bool AudioOutputBackend::isDeviceLost() const { return false; }
bool AudioOutputBackend::recover() { return false; }
bool AudioOutputBackend::isUsingFallbackDevice() const { return false; }
void AudioOutputBackend::pause() {}
void AudioOutputBackend::resume() {}
void AudioOutputBackend::flush() {}
bool AudioOutputBackend::isFlushPending() const { return false; }

uint32_t AudioOutputBackend::getCallbackFrames() const { return getConfig().bufferFrames; }

uint8_t AudioOutputBackend::getDeviceMaxChannels() const {
    // With an unknown capacity the configured channel count stands in, so callers do not see 0
    // unless the config itself has 0 channels.
    return deviceMaxChannels != 0 ? deviceMaxChannels : getConfig().channels;
}

uint32_t AudioOutputBackend::clampSampleRate(uint32_t rate) const { return rate; }

std::vector<uint32_t> AudioOutputBackend::supportedSampleRates() const {
    return standardSampleRates();
}

const std::vector<uint32_t>& standardSampleRates() {
    // Built on the first call and shared afterwards, so the returned reference stays valid. The
    // ascending order is what appendSupportedRatesInSpan passes on.
    static const std::vector<uint32_t> rates = {44100,  48000,  88200,  96000,  176400,
                                                192000, 352800, 384000, 705600, 768000};
    return rates;
}

}  // namespace platform
