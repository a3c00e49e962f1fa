/*
 * Builds an output chain around a mixer and an output back end, feeds tracks into it and reports
 * how far the device has got with them. open() comes first, since the mixer takes the rate the
 * device grants; tracks are then added, and the mixer and the device are started by separate calls
 * so that the ring can fill in between. The chain owns the back end and shares the mixer, while
 * this class keeps its own handles to both, which stop() drops before the chain shuts down.
 * Failures in open() and startOutput() leave their reason in the error text.
 */
#include "app/player/playback_pipeline.h"

#include <algorithm>
#include <limits>

#include "engine/audio/output/audio_backend.h"
#include "engine/audio/output/output_session_rules.h"

namespace vorlind {

PlaybackPipeline::PlaybackPipeline() = default;

PlaybackPipeline::~PlaybackPipeline() { stop(); }

bool PlaybackPipeline::open(const Config& config) {
    config_ = config;
    auto backend = std::make_unique<platform::AudioBackend>(config.layer);
    // The raw pointer is taken before the move, which leaves the local owner null; from then on it
    // is valid only as long as the chain keeps the back end.
    backend_ = backend.get();
    chain_.setBackend(std::move(backend));
    if (!config.deviceUid.empty()) backend_->setRequestedDevice(config.deviceUid);
    if (!backend_->init(player::backendConfigFor(config.sampleRate, config.channels,
                                                 config.outputBufferMs, config.sampleRate))) {
        // A failed open leaves the back end with the chain, so stop() comes before another
        // attempt, as the host does when it falls back to the virtual device.
        error_ = player::kErrorBackendInit;
        return false;
    }
    // The device may have settled on another rate; the mixer runs at the device's.
    const auto& granted = backend_->getConfig();
    // The parameter still holds the rate asked for, so what follows reads the granted one: asked
    // 48000 and granted 44100, the mixer runs at 44100.
    config_.sampleRate = granted.sampleRate;
    const uint32_t bufferMs = player::mixerBufferMs(config.mixerBufferMs, granted.sampleRate, true,
                                                    backend_->getCallbackFrames());
    // A mark given by the caller is capped at the ring's length: 250 ms asked with a 100 ms ring
    // becomes 100 ms.
    const uint32_t markMs = config.mixerRefillMarkMs
                                ? std::min(config.mixerRefillMarkMs, bufferMs)
                                : player::mixerRefillMarkMs(bufferMs, granted.sampleRate,
                                                            backend_->getCallbackFrames());
    mixer_ = player::MixerStream<double>::create(
        {4, bufferMs, granted.sampleRate, config.channels, markMs});
    if (!mixer_) {
        error_ = "Unsupported mixer configuration";
        return false;
    }
    chain_.install(mixer_, nullptr);
    player::OutputChain::link(*mixer_, backend_);
    if (!chain_.connectRealtime()) {
        error_ = "The real-time mixer refused the output format";
        return false;
    }
    return true;
}

bool PlaybackPipeline::startMixer() { return mixer_ && mixer_->start(); }

bool PlaybackPipeline::startOutput() {
    if (!backend_ || !backend_->start()) {
        error_ = player::kErrorBackendStart;
        return false;
    }
    return true;
}

void PlaybackPipeline::stop() {
    // The chain holds the last references, and lets them go in the order the threads need.
    mixer_.reset();
    // Cleared before the chain shuts down, so the pointer never outlives the back end. After this
    // mixer() and backend() have nothing to refer to until open() succeeds again.
    backend_ = nullptr;
    chain_.shutDown();
}

bool PlaybackPipeline::play(const std::shared_ptr<player::DataSourceDecoderStream>& track) {
    return mixer_ && mixer_->addInput(track);
}

bool PlaybackPipeline::playAfter(const std::shared_ptr<player::DataSourceDecoderStream>& next,
                                 const std::shared_ptr<player::DataSourceDecoderStream>& previous) {
    if (!mixer_) return false;
    // On the frame after the previous track's last, or at its real end when its length is
    // not known exactly.
    const uint64_t length = outputFrames(*previous);
    // A previous track of 480000 frames fills frames 0 to 479999, so the offset 480000 is the
    // first one free.
    if (!mixer_->addInputRelativeTo(
            next, previous,
            length > 0 ? static_cast<int64_t>(length) : std::numeric_limits<int64_t>::max()))
        return false;
    // A scheduled input is the caller's to start; its fill thread gets ahead meanwhile.
    return next->start();
}

// The comparison is strict: with a ring of 100 units and a mark of 50, 50 buffered is not yet
// primed and 51 is.
bool PlaybackPipeline::mixerPrimed() const {
    // Less free than the mark: the fill thread has filled as far as it does before it waits.
    return mixer_ && mixer_->capacityBytes() - mixer_->bufferedBytes() < mixer_->refillMark();
}

bool PlaybackPipeline::playedOut(const std::shared_ptr<player::Stream>& track) const {
    if (!mixer_) return true;
    const auto timeline = mixer_->getInputTimeline(track);
    // A track without a timeline counts as played out, so a caller that polls this does not wait
    // for it.
    if (!timeline) return true;
    // Produced is read before heard, and a lookup that finds no position for either gives false,
    // so the caller keeps asking.
    const auto produced = mixer_->getProducedMediaPosition(timeline);
    const auto heard = mixer_->getHeardMediaPosition(timeline, nullptr);
    return produced.status == player::MediaPositionLookup::kFound &&
           heard.status == player::MediaPositionLookup::kFound &&
           heard.mediaFrame >= produced.mediaFrame;
}

uint64_t PlaybackPipeline::outputFrames(const player::DataSourceDecoderStream& track) const {
    return track.getDurationSamples();
}

player::SignalPathInfo PlaybackPipeline::signalPath(
    const player::DataSourceDecoderStream& track) const {
    player::AudioStack stack;
    track.appendAudioStages(stack.stages);
    if (mixer_) stack.stages.push_back(mixer_->getAudioStage());
    if (backend_) stack.stages.push_back(backend_->getAudioStage());
    return player::buildSignalPath(stack);
}

// Gives for example "Decoder (flac): 44100 Hz, 2 ch, 16-bit, lossless"; without a detail the
// brackets are left out too.
std::string describeStage(const player::SignalStageInfo& stage) {
    std::string line = stage.label;
    if (!stage.detail.empty()) line += " (" + stage.detail + ")";
    line += ": " + std::to_string(stage.outputSampleRate) + " Hz, " +
            std::to_string(stage.outputChannels) + " ch, " + std::to_string(stage.outputBits) +
            "-bit";
    if (stage.lossless) line += ", lossless";
    return line;
}

}  // namespace vorlind
