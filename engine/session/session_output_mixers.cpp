/*
 * Builds the chain that carries sound to the device, a mixer feeding a real-time mixer with an
 * equaliser, and replaces it when the format or the device mode changes. rebuildMixers is the
 * centre: it halts the back end, reopens it, takes the format the device granted, keeps or
 * replaces the mixer, and starts the device last. Its callers then hand the new mixer to the
 * controller, or let the controller reconfigure its own pipeline while inputs are playing. The
 * wished-for format sits in separate atomics, the visualizer tap under its own mutex, and what
 * each device delivered in a rate cache.
 */
#include <algorithm>

#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/audio/output/output_session_rules.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/session/session_context.h"
#include "engine/session/session_engine.h"
#include "engine/session/session_output.h"
#include "engine/session/session_rules.h"

// The mixers' side of the output: built for a format, rebuilt when the device or the format
// changes, and dressed in the user's settings; the format settings.

namespace player {

namespace {
constexpr const char* kTag = "Session";
}

// Each field is loaded on its own, so a change made meanwhile can show in one field and not yet in
// another.
SessionOutput::Format SessionOutput::format() const {
    Format f;
    f.channelMode = channelMode_.load();
    f.channels = channels_.load();
    f.sampleRateMode = sampleRateMode_.load();
    f.fixedSampleRate = fixedSampleRate_.load();
    f.resamplerQuality = resamplerQuality_.load();
    f.dsdFilterCutoff = dsdFilterCutoff_.load();
    return f;
}

// A rate of 0 changes the mode alone and leaves the fixed rate as it was, so switching modes back
// finds the earlier choice.
void SessionOutput::storeSampleRateMode(uint8_t mode, uint32_t sampleRate) {
    sampleRateMode_ = mode;
    if (sampleRate != 0) fixedSampleRate_ = sampleRate;
}

void SessionOutput::storeChannelMode(uint8_t mode, uint8_t channels) {
    channelMode_ = mode;
    if (channels != 0) channels_ = channels;
}

// A stored limit wins over asking the back end. The result is 0 when nothing is stored and there
// is no back end, so callers must read 0 as unknown and not as a channel count.
uint8_t SessionOutput::deviceChannelLimit() const {
    if (const uint8_t limit = deviceMaxChannels_.load()) return limit;
    platform::AudioOutputBackend* b = chain_.backend();
    return b ? b->getDeviceMaxChannels() : 0;
}

uint32_t SessionOutput::negotiateRate(uint32_t rate) const {
    platform::AudioOutputBackend* b = chain_.backend();
    return b ? b->clampSampleRate(rate) : rate;
}

// Installs a fresh pair of mixers beside whatever back end exists, without stopping or starting
// it. If the mixer cannot be made, it returns null before the chain is touched.
std::shared_ptr<SessionOutput::Mixer> SessionOutput::buildMixers(uint32_t sampleRate,
                                                                 uint8_t channels) {
    platform::AudioOutputBackend* backend = chain_.backend();
    auto mixer = startMixer(sampleRate, channels, derivedMixerMs(sampleRate));
    if (!mixer) return nullptr;
    // The old mixers are released after the chain's lock: their destructors join threads.
    OutputChain::Installed installed =
        chain_.install(mixer, std::make_unique<BiquadEQ>(sampleRate, true));
    RealtimeMixer<double>* rtRaw = installed.realtime;
    if (backend) {
        chain_.connectRealtime();
        OutputChain::link(*mixer, backend);
    }
    // The observer holds a bare pointer to the real-time mixer, so it has to be cleared before
    // that mixer is destroyed. Both this method and rebuildMixers do so for the mixer they
    // replace.
    mixer->taps().setLevelingGainObserver([rtRaw](float dB) { rtRaw->setVizBoostDb(dB); });
    // Whoever still holds the old controller may drive the old mixer: its hook must not
    // reach the real-time mixer released below.
    if (installed.oldMixer && installed.oldMixer != mixer)
        installed.oldMixer->taps().setLevelingGainObserver(nullptr);
    return mixer;
}

// Creates and starts a mixer but does not install it; that is left to the caller. The refill mark
// is worked out from the buffer length and the frames one device callback takes at this rate.
// Without an engine the default tuning applies.
std::shared_ptr<SessionOutput::Mixer> SessionOutput::startMixer(uint32_t sampleRate,
                                                                uint8_t channels,
                                                                uint32_t bufferMs) {
    const SessionEngine::Tuning tuning = engine_ ? engine_->tuning() : SessionEngine::Tuning{};
    auto mixer =
        Mixer::create({tuning.maxMixerInputs, bufferMs, sampleRate, channels,
                       mixerRefillMarkMs(bufferMs, sampleRate, callbackFramesAhead(sampleRate))});
    if (mixer) mixer->start();
    return mixer;
}

// Zero for either value means there was no usable format to return to. Passing true for restoring
// keeps a second failure from starting another restore.
bool SessionOutput::recoverPreviousOutput(uint32_t sampleRate, uint8_t channels) {
    if (sampleRate == 0 || channels == 0) return false;
    logWarn(kTag, "Reconfigure failed — restoring the previous output at %u Hz / %u ch", sampleRate,
            static_cast<unsigned>(channels));
    return rebuildMixers(sampleRate, channels, true) != nullptr;
}

// The order matters: the back end is stopped before its real-time mixer is taken away, and it
// starts again only once the new one is installed, dressed and connected. Returns null on failure,
// after one attempt to bring the previous format back.
std::shared_ptr<SessionOutput::Mixer> SessionOutput::rebuildMixers(uint32_t sampleRate,
                                                                   uint8_t channels,
                                                                   bool restoring) {
    const std::shared_ptr<Mixer> oldMixer = chain_.mixer();
    const AudioFormat oldFormat = oldMixer ? oldMixer->getFormat() : AudioFormat{0, 0, 0};
    platform::AudioOutputBackend* backend = chain_.backend();
    const bool hadBackend = backend != nullptr;
    // Read before reinit, after which the back end's configuration describes the new format and
    // the old one could no longer be restored.
    uint32_t prevRate = 0;
    uint8_t prevChannels = 0;
    if (backend) {
        prevRate = backend->getConfig().sampleRate;
        prevChannels = backend->getConfig().channels;
        backend->stop();
    }
    const float oldGain = masterGain();
    if (oldMixer) {
        OutputChain::link(*oldMixer, nullptr);
        // It pointed at the real-time mixer below.
        oldMixer->taps().setLevelingGainObserver(nullptr);
    }
    chain_.takeRealtime().reset();

    // A restore is tried once, and only when there was an output to go back to.
    auto abandon = [&]() -> std::shared_ptr<Mixer> {
        // The outcome of the restore is not passed on: the caller gets null even when the old
        // output is running again, and must then leave the controller's mixer alone.
        if (!restoring && hadBackend) recoverPreviousOutput(prevRate, prevChannels);
        return nullptr;
    };

    // From here on rate and ch are what the device granted, not what was asked. Asked for 192000
    // Hz, a device may settle on 96000: the mixer and equaliser are then built at 96000, and the
    // cache records 192000 as leading to 96000.
    uint32_t rate = sampleRate;
    uint8_t ch = channels;
    if (backend) {
        if (!backend->reinit(backendConfigFor(sampleRate, channels))) {
            if (!createBackend(sampleRate, channels, false, true)) return abandon();
        }
        // Fetched again because createBackend may have put another back end in the chain, leaving
        // the earlier pointer stale.
        backend = chain_.backend();
        rate = backend->getConfig().sampleRate;
        ch = backend->getConfig().channels;
        rememberDelivered(*backend, sampleRate, channels);
    }

    const SessionEngine::Tuning tuning = engine_ ? engine_->tuning() : SessionEngine::Tuning{};
    const uint32_t bufferMs = derivedMixerMs(rate);
    std::shared_ptr<Mixer> mixer;
    // The old mixer stays, with its inputs, if its format matches and its buffer is long enough.
    // One with 80 ms serves a need for 50 ms, while a need for 120 ms calls for a new one.
    if (oldMixer && oldFormat.sampleRate == rate && oldFormat.channels == ch &&
        oldMixer->config().bufferMs >= bufferMs) {
        mixer = oldMixer;
    } else {
        mixer = startMixer(rate, ch, bufferMs);
        if (!mixer) return abandon();
        // A new mixer comes out of startMixer running, so a paused session has to be paused on it
        // again, here without a fade.
        if (auto c = hooks_.controller(); c && c->isPaused()) mixer->pause(0);
        if (tuning.mixerBufferMs < bufferMs) {
            logInfo(kTag,
                    "Mixer jitter buffer: %u ms (floor %u ms, raised for %u-frame device "
                    "callback at %u Hz)",
                    bufferMs, tuning.mixerBufferMs, callbackFramesAhead(rate), rate);
        } else {
            logInfo(kTag, "Mixer jitter buffer: %u ms", bufferMs);
        }
    }

    // Connected below, once the equaliser and the gain are the user's.
    RealtimeMixer<double>* rtRaw =
        chain_.install(mixer, std::make_unique<BiquadEQ>(rate, true)).realtime;
    // The equaliser installed above is brand new, so the user's settings must be put back into it.
    hooks_.restoreEqualiser();
    if (Preferences* prefs = engine_ ? engine_->preferences() : nullptr) {
        // A stored volume above 100 counts as 100, so the gain stays within the range of the
        // volume scale.
        const uint8_t volume = std::min<uint8_t>(prefs->masterVolume(), 100);
        rtRaw->setMasterGain(session_rules::volumeGain(volume));
    } else {
        rtRaw->setMasterGain(oldGain);
    }
    if (backend) rtRaw->connectOutput(*backend);
    {
        // The stored tap outlives the real-time mixers: each new one is given it here, without the
        // listener registering again.
        std::lock_guard<std::mutex> lock(tapMutex_);
        if (visualizerTap_) rtRaw->setVisualizerTap(visualizerTap_);
    }
    mixer->taps().setLevelingGainObserver([rtRaw](float dB) { rtRaw->setVizBoostDb(dB); });
    applyDacSettling();

    if (backend) {
        if (!backend->start()) {
            logError(kTag,
                     "rebuildAudioInfra: backend start failed at %u Hz / %u ch — abandoning the "
                     "rebuilt mixer",
                     rate, static_cast<unsigned>(ch));
            // The chain keeps the mixer stream it had, for the restore.
            chain_.setMixer(oldMixer);
            // A reused mixer must keep running, as the chain has just been given it back and the
            // restore may pick it up once more.
            if (mixer != oldMixer) mixer->stop();
            return abandon();
        }
        chain_.attachMixer();
    }
    hooks_.mixersRebuilt();
    if (oldMixer && oldMixer != mixer) oldMixer->stop();
    // Without an old mixer the old rate is 0, so a first build also reports its rate and latency.
    // The latency is given as 0 when there is no back end.
    if (rate != oldFormat.sampleRate) {
        hooks_.mixerRateChanged(rate);
        hooks_.latencyKnown(rate, backend ? backend->getLatencyMs() : 0.0f);
    }
    return mixer;
}

// Records what a device made of a request, keyed by its UID and the requested format;
// followBackendFormat reads it to skip pointless rebuilds. A device without a UID cannot be
// recorded.
void SessionOutput::rememberDelivered(const platform::AudioOutputBackend& backend,
                                      uint32_t sampleRate, uint8_t channels) {
    const std::string uid = backend.getDeviceUID();
    if (uid.empty()) return;
    const uint32_t rate = backend.getConfig().sampleRate;
    const uint8_t ch = backend.getConfig().channels;
    // A shared-mode rate says nothing about what exclusive mode would give, so caching it would
    // make a passing downgrade stick.
    if (backend.isExclusiveDowngraded()) {
        logInfo(kTag,
                "Output device '%s' delivered %u Hz (shared) while exclusive was unavailable "
                "for %u Hz — not caching, will retry exclusive",
                uid.c_str(), rate, sampleRate);
        return;
    }
    // This guards the log line alone: the first 192000 Hz request answered with 96000 is logged,
    // and later ones find the entry and are recorded quietly.
    if (!rateCache_.lookup(uid, sampleRate, channels) && (rate != sampleRate || ch != channels)) {
        logInfo(kTag,
                "Output device '%s' delivered %u Hz / %u ch when asked for %u Hz / %u ch — "
                "caching to skip future futile attempts",
                uid.c_str(), rate, static_cast<unsigned>(ch), sampleRate,
                static_cast<unsigned>(channels));
    }
    rateCache_.record(uid, sampleRate, channels, rate, ch);
}

// Gives the installed real-time mixer the user's equaliser, volume and tap, for a chain made
// outside rebuildMixers. Without preferences the gain is left as it is, as no earlier gain is at
// hand here.
void SessionOutput::dressRealtimeMixer() {
    RealtimeMixer<double>* rt = chain_.withRealtime([](OutputChain::Realtime* r) { return r; });
    if (!rt) return;
    hooks_.restoreEqualiser();
    if (Preferences* prefs = engine_ ? engine_->preferences() : nullptr) {
        const uint8_t volume = std::min<uint8_t>(prefs->masterVolume(), 100);
        rt->setMasterGain(session_rules::volumeGain(volume));
    }
    std::lock_guard<std::mutex> lock(tapMutex_);
    if (visualizerTap_) rt->setVisualizerTap(visualizerTap_);
}

void SessionOutput::followBackendFormat(uint32_t sampleRate, uint8_t channels) {
    auto mixer = chain_.mixer();
    platform::AudioOutputBackend* backend = chain_.backend();
    if (backend && mixer) {
        if (const std::string uid = backend->getDeviceUID(); !uid.empty()) {
            const auto known = rateCache_.lookup(uid, sampleRate, channels);
            const AudioFormat f = mixer->getFormat();
            // The cache may already know that this device turns the request into the mixer's
            // present format. If 192000 Hz is known to give 96000 and the mixer runs at 96000, a
            // rebuild would end where it began.
            if (known && known->first == f.sampleRate && known->second == f.channels) return;
        }
    }
    auto c = hooks_.controller();
    // With inputs attached the controller has to move its own pipeline to the new format; an idle
    // mixer can simply be replaced and handed over.
    if (mixer && mixer->inputCount() > 0) {
        if (c)
            c->reconfigurePipeline(sampleRate, channels, false);
        else
            rebuildMixers(sampleRate, channels, false);
        return;
    }
    auto fresh = rebuildMixers(sampleRate, channels, false);
    if (c && fresh) c->setMixer(fresh);
}

// Falls back to the configured fixed rate when there is no mixer or its format carries no rate
// yet.
uint32_t SessionOutput::mixerSampleRate() const {
    if (auto m = chain_.mixer(); m && m->getFormat().sampleRate) return m->getFormat().sampleRate;
    return fixedSampleRate_.load();
}

uint8_t SessionOutput::mixerChannels() const {
    if (auto m = chain_.mixer(); m && m->getFormat().channels) return m->getFormat().channels;
    return channels_.load();
}

// A zero keeps the mixer's present value: 0 Hz with 6 channels on a 48000 Hz stereo mixer asks for
// 48000 Hz and 6 channels. Whether the mixer is idle is checked on the loop, when the task runs,
// and a busy one is left untouched.
void SessionOutput::rebuildIfIdle(uint32_t sampleRate, uint8_t channels) {
    context_.runOnLoop([this, sampleRate, channels] {
        auto mixer = chain_.mixer();
        if (!mixer || mixer->inputCount() > 0) return;
        const AudioFormat f = mixer->getFormat();
        const uint32_t rate = sampleRate != 0 ? sampleRate : f.sampleRate;
        const uint8_t ch = channels != 0 ? channels : f.channels;
        if (f.sampleRate == rate && f.channels == ch) return;
        auto fresh = rebuildMixers(rate, ch, false);
        if (auto c = hooks_.controller(); c && fresh) c->setMixer(fresh);
    });
}

void SessionOutput::setExclusiveMode(bool on) {
    context_.runOnLoop([this, on] {
        exclusiveMode_ = on;
        if (Preferences* prefs = engine_ ? engine_->preferences() : nullptr)
            prefs->set("audio.exclusiveMode", on);
        platform::AudioOutputBackend* backend = chain_.backend();
        if (!backend) return;  // the next creation applies it
        backend->setExclusive(on);
        // The format stays as it is; the rebuild is there to reopen the device in its new mode.
        const uint32_t rate = mixerSampleRate();
        const uint8_t ch = mixerChannels();
        auto mixer = chain_.mixer();
        auto c = hooks_.controller();
        if (mixer && mixer->inputCount() > 0 && c) {
            c->reconfigurePipeline(rate, ch, false);
            return;
        }
        auto fresh = rebuildMixers(rate, ch, false);
        if (c && fresh) c->setMixer(fresh);
    });
}

// The tap is stored first, so a real-time mixer built in between still picks it up. The mutex is
// released before the chain is entered, so the two locks are not held together here. An empty tap
// is passed on as well, which clears the one in use.
void SessionOutput::setVisualizerTap(std::function<void(const float*, size_t)> tap) {
    {
        std::lock_guard<std::mutex> lock(tapMutex_);
        visualizerTap_ = tap;
    }
    chain_.withRealtime([&tap](OutputChain::Realtime* rt) {
        if (rt) rt->setVisualizerTap(std::move(tap));
    });
}

std::vector<uint32_t> SessionOutput::supportedSampleRates() {
    std::vector<uint32_t> rates = platform::standardSampleRates();
    // Capturing by reference works because the call waits for the loop. Without a back end the
    // standard rates stand as the answer.
    context_.onLoopSync([&] {
        chain_.withOutput([&](OutputChain::Realtime*, OutputChain::Backend* backend) {
            if (backend) rates = backend->supportedSampleRates();
        });
    });
    return rates;
}

}  // namespace player
