#include "engine/audio/decode/ffmpeg_decoder.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"

// Output reconfiguration: the mixer and the device run at one format, either fixed by the
// user or following the track that plays. The owner rebuilds the output through the
// rebuildAudio callback, which hands back a new mixer stream; the controller moves the
// current track onto it. At a track boundary nothing plays, so the rebuild is immediate;
// during playback the output fades out first and back in afterwards.

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
namespace format_rules = reconfigure_rules;

format_rules::Device deviceOf(const PlaybackController::Config& config) {
    return {config.negotiateRate, config.deviceMaxChannels};
}
}  // namespace

void PlaybackController::setOutputFormat(uint8_t sampleRateMode, uint32_t sampleRate,
                                         uint8_t channelMode, uint8_t channels) {
    onLoopInOrder([this, sampleRateMode, sampleRate, channelMode, channels] {
        config.sampleRateMode = sampleRateMode;
        config.sampleRate = sampleRate;
        config.channelMode = channelMode;
        config.channels = channels;
        postEvent(EventType::ReconfigureAudio, nullptr);
    });
}

void PlaybackController::editSettings(std::function<void(Config&)> edit) {
    onLoopInOrder([this, edit = std::move(edit)] { edit(config); });
}

uint32_t PlaybackController::calculateTargetRate() const {
    uint32_t sourceRate = 0;
    if (config.sampleRateMode == format_rules::kMatchSource) {
        auto rec = streams_.lock();
        if (rec->currentStream && rec->currentStream->isOpened())
            sourceRate = rec->currentStream->decoderFormat().sampleRate;
    }
    return format_rules::targetRate(config.sampleRateMode, config.sampleRate, sourceRate,
                                    deviceOf(config));
}

uint8_t PlaybackController::calculateTargetChannels() const {
    uint8_t sourceChannels = 0;
    if (config.channelMode == format_rules::kMatchSource) {
        auto rec = streams_.lock();
        if (rec->currentStream && rec->currentStream->isOpened()) {
            // The decoder stream's own count may already be the converted one.
            auto decoder = rec->currentStream->decoder();
            const auto* ff = dynamic_cast<const FFmpegDecoder*>(decoder.get());
            const int codecChannels = ff ? ff->codecDetails().channels : 0;
            sourceChannels = codecChannels > 0 ? static_cast<uint8_t>(codecChannels)
                                               : rec->currentStream->decoderFormat().channels;
        }
    }
    return format_rules::targetChannels(config.channelMode, config.channels, sourceChannels,
                                        deviceOf(config));
}

void PlaybackController::installRebuiltMixer(std::shared_ptr<Mixer> fresh) {
    auto old = mixerSnapshot();
    publishMixer(std::move(fresh));
    rewireMixerEventHandler();
    // Whatever still fades out on the old mixer is heard no more.
    if (old) deferStreamDestruction(old->clearInputs(false));
}

bool PlaybackController::tryReconfigureMixer(uint32_t sourceRate, uint8_t sourceChannels) {
    if (!config.rebuildAudio || (sourceRate == 0 && sourceChannels == 0)) return false;
    const bool matchRate = config.sampleRateMode == 1;
    const bool matchChannels = config.channelMode == 1;
    if (!matchRate && !matchChannels) return false;
    auto m = mixerSnapshot();
    if (!m) return false;
    const AudioFormat current = m->getFormat();
    const uint32_t r0 = current.sampleRate;
    const uint8_t c0 = current.channels;
    const auto match = format_rules::matchSource(
        matchRate, matchChannels, {sourceRate, sourceChannels}, {r0, c0}, deviceOf(config));
    if (match.cappedFrom != 0)
        logInfo(kTag, "Match Source: source has %u ch, device caps at %u ch", match.cappedFrom,
                match.format.channels);
    if (match.clockedFrom != 0)
        logInfo(kTag, "Match Source: source at %d Hz, device clocks %d Hz",
                static_cast<int>(match.clockedFrom), static_cast<int>(match.format.rate));
    if (!match.changes) return false;
    const uint32_t rate = match.format.rate;
    const uint8_t channels = match.format.channels;
    // The output is never rebuilt under a playing track: the new one is resampled or
    // down-mixed by its own chain instead.
    for (const auto& input : m->getInputs())
        if (input.stream && !input.stream->isStopping()) return false;

    logInfo(kTag, "Match Source: reconfiguring %d\xE2\x86\x92%d Hz, %u\xE2\x86\x92%u ch",
            static_cast<int>(r0), static_cast<int>(rate), c0, channels);
    auto fresh = config.rebuildAudio(rate, channels);
    if (!fresh) {
        logWarn(kTag, "Reconfigure callback failed, falling back to resampling/downmix");
        return false;
    }
    installRebuiltMixer(std::move(fresh));
    return true;
}

void PlaybackController::handleReconfigureAudio() {
    if (!state_.playing() || state_.paused() || !config.rebuildAudio) return;
    auto m = mixerSnapshot();
    if (!m) return;
    const AudioFormat current = m->getFormat();
    const auto target = format_rules::resolved({calculateTargetRate(), calculateTargetChannels()},
                                               {current.sampleRate, current.channels});
    const uint32_t rate = target.rate;
    const uint8_t channels = target.channels;
    if (rate == current.sampleRate && channels == current.channels) {
        if (reconfigurePending) cancelPendingReconfigure();
        return;
    }
    pendingReconfigureRate = rate;
    pendingReconfigureChannels = channels;
    if (reconfigurePending) return;
    reconfigurePending = true;
    m->rampMasterGain(false, kReconfigureFadeMs);
    logInfo(kTag, "Reconfigure: fading out for %d\xE2\x86\x92%d Hz, %u\xE2\x86\x92%u ch",
            static_cast<int>(current.sampleRate), static_cast<int>(rate), current.channels,
            channels);
    armReconfigurePoll();
}

void PlaybackController::cancelPendingReconfigure() {
    if (!reconfigurePending) return;
    reconfigurePending = false;
    stopReconfigurePoll();
    if (auto m = mixerSnapshot()) m->rampMasterGain(true, kReconfigureCancelFadeMs);
    logInfo(kTag, "Cancelled pending reconfigure");
}

void PlaybackController::completeReconfigureIfFaded() {
    if (!reconfigurePending) return;
    // A stop ends a waiting reconfiguration without any fade.
    if (!state_.playing()) {
        reconfigurePending = false;
        stopReconfigurePoll();
        return;
    }
    auto m = mixerSnapshot();
    if (m && m->masterFadeSilent()) completeReconfigure();
}

void PlaybackController::completeReconfigure() {
    reconfigurePending = false;
    stopReconfigurePoll();
    logInfo(kTag, "Completing reconfigure to %d Hz / %u ch",
            static_cast<int>(pendingReconfigureRate), pendingReconfigureChannels);
    const bool rebuilt =
        reconfigurePipeline(pendingReconfigureRate, pendingReconfigureChannels, true);
    // A paused output fades in with its resume instead.
    if (state_.paused()) return;
    if (auto m = mixerSnapshot())
        m->rampMasterGain(true, rebuilt ? kReconfigureFadeMs : kReconfigureCancelFadeMs);
}

// The fade-out ends on the device's clock, so a timer looks for it besides the check after
// every event; it runs only while a reconfiguration waits.
void PlaybackController::armReconfigurePoll() {
    if (reconfigurePollTimer) return;
    reconfigurePollTimer = loop_->setInterval(guarded([this] {
                                                  if (shuttingDown.load()) return;
                                                  if (!reconfigurePending) {
                                                      stopReconfigurePoll();
                                                      return;
                                                  }
                                                  completeReconfigureIfFaded();
                                              }),
                                              kReconfigurePollMs);
}

void PlaybackController::stopReconfigurePoll() {
    if (!reconfigurePollTimer) return;
    loop_->clearTimer(reconfigurePollTimer);
    reconfigurePollTimer = 0;
}

bool PlaybackController::reconfigurePipeline(uint32_t rate, uint8_t channels, bool silentStart) {
    if (!config.rebuildAudio) return false;
    std::shared_ptr<DataSourceDecoderStream> decoder;
    std::shared_ptr<Stream> input;
    {
        auto rec = streams_.lock();
        decoder = rec->currentStream;
        input = rec->currentInput;
    }
    if (!decoder) return false;
    auto old = mixerSnapshot();
    const AudioFormat was = old ? old->getFormat() : AudioFormat{0, 0, 0};
    logInfo(kTag, "Reconfigure pipeline: %d\xE2\x86\x92%d Hz, %u\xE2\x86\x92%u ch (%s/%s%s)",
            static_cast<int>(was.sampleRate), static_cast<int>(rate), was.channels, channels,
            config.sampleRateMode == 1 ? "rate=match" : "rate=fixed",
            config.channelMode == 1 ? "ch=match" : "ch=fixed", silentStart ? ", silent start" : "");
    const uint32_t positionMs = getPositionMs();
    auto fresh = config.rebuildAudio(rate, channels);
    if (!fresh) {
        logWarn(kTag, "Reconfigure failed");
        return false;
    }
    const AudioFormat now = fresh->getFormat();
    if (now.sampleRate == was.sampleRate && now.channels == was.channels) {
        logInfo(kTag, "Reconfigure: rate/channels unchanged at %d Hz / %u ch, skipping rebuild",
                static_cast<int>(now.sampleRate), now.channels);
        return false;
    }
    reconfiguring.store(true);
    if (old && input) old->removeInput(input);
    installRebuiltMixer(fresh);
    {
        // The scheduled next track stays behind on the old mixer; reconcile schedules it
        // again on the new one.
        std::vector<std::shared_ptr<Stream>> left;
        {
            auto rec = streams_.lock();
            if (rec->nextStream) left.push_back(std::move(rec->nextStream));
            if (rec->nextInput) left.push_back(std::move(rec->nextInput));
            rec->nextStream.reset();
            rec->nextInput.reset();
        }
        deferStreamDestruction(std::move(left));
    }
    if (silentStart) fresh->rampMasterGain(false, 0);
    decoder->flush(positionMs);
    buildChain(decoder, false);
    decoder->seekAsync(positionMs, 0);
    const bool added = fresh->addInput(decoder);
    if (!added) logError(kTag, "Reconfigure: the current track does not fit the new mixer");
    decoder->resumeFillTask();
    {
        auto rec = streams_.lock();
        if (added)
            rec->currentInput = decoder;
        else
            rec->currentInput.reset();
    }
    reconfiguring.store(false);
    if (state_.paused()) fresh->pause(0);
    observers_.signalPathChanged();
    return true;
}

}  // namespace player
