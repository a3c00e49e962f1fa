/*
 * Changes the rate and channel count of the audio output by building a new mixer and moving the
 * current track onto it. A change under a playing track goes in stages: request stores the wanted
 * format and fades out, a poll timer waits for silence, and complete rebuilds and fades back in.
 * followSource is the direct way, taken only when no live input is on the mixer. pending_ marks a
 * waiting change and pairs with the timer, so whatever ends the wait has to clear both.
 */
#include "engine/playback/controller/mixer_reconfigure.h"

#include "engine/audio/decode/ffmpeg_decoder.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/playback/controller/stream_slots.h"
#include "engine/playback/controller/transport_observers.h"
#include "engine/playback/controller/transport_state.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
namespace format_rules = reconfigure_rules;
}  // namespace

MixerReconfigure::MixerReconfigure(Config config, StreamSlots& streams, const TransportState& state,
                                   TransportObservers& observers)
    : config_(std::move(config)), streams_(streams), state_(state), observers_(observers) {}

// The source values stay 0 unless a current stream is open and the matching mode asks for them;
// the rules then work from the settings and the device. The stream record is locked only while it
// is read.
reconfigure_rules::Format MixerReconfigure::target() const {
    const Settings s = config_.settings();
    uint32_t sourceRate = 0;
    uint8_t sourceChannels = 0;
    {
        auto rec = streams_.lock();
        const auto& current = rec->currentStream;
        if (current && current->isOpened()) {
            if (s.sampleRateMode == format_rules::kMatchSource)
                sourceRate = current->decoderFormat().sampleRate;
            if (s.channelMode == format_rules::kMatchSource) {
                // The decoder stream's own count may already be the converted one.
                auto decoder = current->decoder();
                const auto* ff = dynamic_cast<const FFmpegDecoder*>(decoder.get());
                const int codecChannels = ff ? ff->codecDetails().channels : 0;
                // The codec's count wins when it is known: a 6 channel file whose decoder stream
                // reports 2 still counts as 6. Otherwise the stream's own count is used.
                sourceChannels = codecChannels > 0 ? static_cast<uint8_t>(codecChannels)
                                                   : current->decoderFormat().channels;
            }
        }
    }
    const uint32_t rate =
        format_rules::targetRate(s.sampleRateMode, s.sampleRate, sourceRate, s.device);
    return {rate,
            format_rules::targetChannels(s.channelMode, s.channels, sourceChannels, s.device)};
}

// The new mixer becomes the current one before the old one is emptied. Inputs still on the old
// mixer are retired, so a stream that is to play on must be removed from it first.
void MixerReconfigure::install(std::shared_ptr<Mixer> fresh) {
    auto old = config_.mixer();
    config_.setMixer(std::move(fresh));
    // Whatever still fades out on the old mixer is heard no more.
    if (old) config_.retire(old->clearInputs(false));
}

// Returns true only when a new mixer was installed. On false the present mixer stays, and the
// track has to be converted to its format.
bool MixerReconfigure::followSource(uint32_t sourceRate, uint8_t sourceChannels) {
    const Settings s = config_.settings();
    if (!s.rebuildAudio || (sourceRate == 0 && sourceChannels == 0)) return false;
    const bool matchRate = s.sampleRateMode == format_rules::kMatchSource;
    const bool matchChannels = s.channelMode == format_rules::kMatchSource;
    if (!matchRate && !matchChannels) return false;
    auto m = config_.mixer();
    if (!m) return false;
    const AudioFormat current = m->getFormat();
    const uint32_t r0 = current.sampleRate;
    const uint8_t c0 = current.channels;
    const auto match = format_rules::matchSource(matchRate, matchChannels,
                                                 {sourceRate, sourceChannels}, {r0, c0}, s.device);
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
    auto fresh = s.rebuildAudio(rate, channels);
    if (!fresh) {
        logWarn(kTag, "Reconfigure callback failed, falling back to resampling/downmix");
        return false;
    }
    install(std::move(fresh));
    return true;
}

// Compares the wanted format with the mixer's present one, which remains the old one until
// complete runs. At 48000 Hz, a request for 44100 starts the fade; another for 96000 during that
// fade only replaces the stored target, and going back to 48000 cancels the change.
void MixerReconfigure::request() {
    if (!state_.playing() || state_.paused() || !config_.settings().rebuildAudio) return;
    auto m = config_.mixer();
    if (!m) return;
    const AudioFormat current = m->getFormat();
    const auto wanted = format_rules::resolved(target(), {current.sampleRate, current.channels});
    const uint32_t rate = wanted.rate;
    const uint8_t channels = wanted.channels;
    if (rate == current.sampleRate && channels == current.channels) {
        if (pending_) cancel();
        return;
    }
    pendingRate_ = rate;
    pendingChannels_ = channels;
    // The running fade and its timer serve the newer target as well; starting them again would
    // only prolong the silence.
    if (pending_) return;
    pending_ = true;
    m->rampMasterGain(false, kFadeMs);
    logInfo(kTag, "Reconfigure: fading out for %d\xE2\x86\x92%d Hz, %u\xE2\x86\x92%u ch",
            static_cast<int>(current.sampleRate), static_cast<int>(rate), current.channels,
            channels);
    armPoll();
}

// The old mixer is still installed at this point, so undoing the change takes no more than
// bringing its gain back up.
void MixerReconfigure::cancel() {
    if (!pending_) return;
    pending_ = false;
    stopPoll();
    if (auto m = config_.mixer()) m->rampMasterGain(true, kCancelFadeMs);
    logInfo(kTag, "Cancelled pending reconfigure");
}

void MixerReconfigure::completeIfFaded() {
    if (!pending_) return;
    // A stop ends a waiting reconfiguration without any fade.
    if (!state_.playing()) {
        pending_ = false;
        stopPoll();
        return;
    }
    auto m = config_.mixer();
    // Without a mixer, or before the fade has reached silence, the change keeps waiting for the
    // next check.
    if (m && m->masterFadeSilent()) complete();
}

// The waiting state is cleared before the rebuild, so a completeIfFaded call reached from one of
// its callbacks returns at once instead of starting a second rebuild.
void MixerReconfigure::complete() {
    pending_ = false;
    stopPoll();
    logInfo(kTag, "Completing reconfigure to %d Hz / %u ch", static_cast<int>(pendingRate_),
            pendingChannels_);
    const bool rebuilt = rebuild(pendingRate_, pendingChannels_, true);
    // A paused output fades in with its resume instead.
    if (state_.paused()) return;
    // The mixer is looked up again because rebuild may have replaced it. A new one comes up from
    // its silent start; after a failed rebuild the old one, faded out by request, has to be made
    // audible again.
    if (auto m = config_.mixer()) m->rampMasterGain(true, rebuilt ? kFadeMs : kCancelFadeMs);
}

// The fade-out ends on the device's clock, so a timer looks for it besides the check after
// every event; it runs only while a reconfiguration waits.
void MixerReconfigure::armPoll() {
    // A timer id of 0 means that none is running, which keeps it to one timer at a time.
    if (pollTimer_) return;
    pollTimer_ = config_.loop->setInterval(config_.guarded([this] {
        if (config_.shuttingDown()) return;
        if (!pending_) {
            stopPoll();
            return;
        }
        completeIfFaded();
    }),
                                           kPollMs);
}

void MixerReconfigure::stopPoll() {
    if (!pollTimer_) return;
    config_.loop->clearTimer(pollTimer_);
    // Without this reset armPoll would take the cleared timer for a running one and never start
    // another.
    pollTimer_ = 0;
}

// Returns true once the new mixer is installed, even if the current track could not be added to
// it. Every false return comes before the installation and leaves the old mixer and the stream
// records unchanged.
bool MixerReconfigure::rebuild(uint32_t rate, uint8_t channels, bool silentStart) {
    const Settings s = config_.settings();
    if (!s.rebuildAudio) return false;
    std::shared_ptr<DataSourceDecoderStream> decoder;
    std::shared_ptr<Stream> input;
    {
        auto rec = streams_.lock();
        decoder = rec->currentStream;
        input = rec->currentInput;
    }
    if (!decoder) return false;
    auto old = config_.mixer();
    // With no old mixer the format is all zeros, so the test for an unchanged format below does
    // not match a real one.
    const AudioFormat was = old ? old->getFormat() : AudioFormat{0, 0, 0};
    logInfo(kTag, "Reconfigure pipeline: %d\xE2\x86\x92%d Hz, %u\xE2\x86\x92%u ch (%s/%s%s)",
            static_cast<int>(was.sampleRate), static_cast<int>(rate), was.channels, channels,
            s.sampleRateMode == format_rules::kMatchSource ? "rate=match" : "rate=fixed",
            s.channelMode == format_rules::kMatchSource ? "ch=match" : "ch=fixed",
            silentStart ? ", silent start" : "");
    // Read while the old mixer is still installed; the flush and the seek below both use this
    // position to carry on from the same place.
    const uint32_t positionMs = config_.positionMs();
    auto fresh = s.rebuildAudio(rate, channels);
    if (!fresh) {
        logWarn(kTag, "Reconfigure failed");
        return false;
    }
    const AudioFormat now = fresh->getFormat();
    // The format the new mixer really has is compared, not the requested one, since the output may
    // settle on what it had before. The new mixer is then dropped.
    if (now.sampleRate == was.sampleRate && now.channels == was.channels) {
        logInfo(kTag, "Reconfigure: rate/channels unchanged at %d Hz / %u ch, skipping rebuild",
                static_cast<int>(now.sampleRate), now.channels);
        return false;
    }
    rebuilding_.store(true);
    // Taken off before install, which would otherwise retire the playing track along with the old
    // mixer's other inputs.
    if (old && input) old->removeInput(input);
    install(fresh);
    {
        // The scheduled next track stays behind on the old mixer; reconcile schedules it
        // again on the new one.
        std::vector<std::shared_ptr<Stream>> left;
        {
            // The streams are moved out under the lock but retired after it is released, so no
            // stream is stopped while the records are held.
            auto rec = streams_.lock();
            if (rec->nextStream) left.push_back(std::move(rec->nextStream));
            if (rec->nextInput) left.push_back(std::move(rec->nextInput));
            rec->nextStream.reset();
            rec->nextInput.reset();
        }
        config_.retire(std::move(left));
    }
    // Silence has to be set before the track is added, or its first frames could sound at full
    // gain ahead of the fade-in.
    if (silentStart) fresh->rampMasterGain(false, 0);
    decoder->flush(positionMs);
    config_.buildChain(decoder);
    decoder->seekAsync(positionMs, 0);
    const bool added = fresh->addInput(decoder);
    if (!added) logError(kTag, "Reconfigure: the current track does not fit the new mixer");
    // The fill task resumes last, when the chain, the seek and the mixer input have all been dealt
    // with.
    decoder->resumeFillTask();
    {
        auto rec = streams_.lock();
        if (added)
            rec->currentInput = decoder;
        else
            rec->currentInput.reset();
    }
    rebuilding_.store(false);
    // The pause was applied to the old mixer, so the new one has to be paused as well or the track
    // would start to play.
    if (state_.paused()) fresh->pause(0);
    observers_.signalPathChanged();
    return true;
}

}  // namespace player
