/*
 * Creates the output back end and rebuilds the mixer chain when the rate, channels or device
 * change. reconfigureForBackend chooses the route, and rebuildAudioInfra stops the device, reopens
 * it, builds the mixers for the format it delivered and starts it again. If reopening fails it
 * turns to createAudioBackend, and if that fails too, or a later step does, to one attempt at the
 * previous format. chainMutex_ guards the pointers to the back end and mixers, but is not held
 * while the device is stopped or opened.
 */
#include <algorithm>

#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/audio/output/output_session_rules.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"
#include "engine/session/session_rules.h"

namespace player {

namespace {
constexpr const char* kTag = "Session";

const char* sampleKind(const platform::AudioOutputBackend::Config& c) {
    return c.isFloat ? "float" : "int";
}

// Only 24-bit integer samples come in two layouts, so float and the other widths give an empty
// string.
const char* packingOf(const platform::AudioOutputBackend::Config& c) {
    if (c.isFloat || c.bitsPerSample != 24) return "";
    return c.packed24 ? " packed" : " padded";
}
}  // namespace

void BriskenSession::setAudioBackendFactory(BackendFactory factory) {
    // Read on the loop by the next creation.
    onLoopSync([&] { config_.audioBackendFactory = std::move(factory); });
}

// The player:: prefix is needed: without it the name would find this member and not the free
// function.
platform::AudioOutputBackend::Config BriskenSession::backendConfigFor(uint32_t sampleRate,
                                                                      uint8_t channels) const {
    const SessionEngine::Tuning tuning = engine_ ? engine_->tuning() : SessionEngine::Tuning{};
    return player::backendConfigFor(sampleRate, channels, tuning.audioBufferMs,
                                    fixedSampleRate_.load());
}

// Uses the callback size of the back end in place now, so a rebuild has to call it after the
// device was reopened.
uint32_t BriskenSession::derivedMixerMs(uint32_t sampleRate) const {
    const SessionEngine::Tuning tuning = engine_ ? engine_->tuning() : SessionEngine::Tuning{};
    platform::AudioOutputBackend* backend = backendPtr();
    return static_cast<uint32_t>(session_rules::mixerBufferMs(
        tuning.mixerBufferMs, sampleRate, backend ? backend->getCallbackFrames() : 0));
}

// Either the session's flag or the stored preference is enough; clearing the flag does not end
// exclusive mode while the preference is set.
bool BriskenSession::wantsExclusive() const {
    if (exclusiveMode_.load()) return true;
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    return prefs && prefs->exclusiveMode();
}

// Engine loop (see the class comment): the back end and the chain are replaced only there.
bool BriskenSession::createAudioBackend(uint32_t sampleRate, uint8_t channels, bool start,
                                        bool reportErrors) {
    // Zero stands for the session's own setting, so a call with (0, 0) opens at fixedSampleRate_
    // and channels_.
    if (sampleRate == 0) sampleRate = fixedSampleRate_.load();
    if (channels == 0) channels = channels_.load();
    if (!config_.audioBackendFactory) {
        logError(kTag, "No audio backend factory configured");
        reportError(kErrorNoBackendFactory);
        return false;
    }
    // The old back end goes first: the mixer stream must not hold it while it is destroyed.
    std::unique_ptr<platform::AudioOutputBackend> old;
    {
        // The pointer is taken out under the lock but stopped outside it: the format callback
        // locks the same mutex, and a stop that waited for that callback would hang. From here
        // until the new back end is stored, backendPtr() returns null, and it stays null if this
        // function fails.
        std::lock_guard<std::mutex> lock(chainMutex_);
        old = std::move(backend_);
    }
    if (old) {
        if (mixerStream_) mixerStream_->outputBackend = nullptr;
        old->stop();
        old.reset();
    }
    auto backend = config_.audioBackendFactory();
    if (!backend) {
        if (reportErrors) reportError(kErrorBackendInit);
        return false;
    }
    platform::AudioOutputBackend* raw = backend.get();
    backend->setFormatChangedCallback([this, raw] {
        std::lock_guard<std::mutex> lock(chainMutex_);
        // backend_ is set only after init and start, so a format change signalled during either is
        // ignored, as is one from a back end already replaced.
        if (!realtimeMixer_ || backend_.get() != raw) return;
        const auto& c = raw->getConfig();
        logInfo(kTag,
                "Device format changed: %u Hz, %u ch, %u-bit %s%s — re-snapshotting mixer "
                "output layout",
                c.sampleRate, static_cast<unsigned>(c.channels),
                static_cast<unsigned>(c.bitsPerSample), sampleKind(c), packingOf(c));
        realtimeMixer_->connectOutput(*raw);
    });
    if (config_.loop) {
        Alive alive = alive_;
        EventLoop* loop = config_.loop;
        // The loop pointer is captured by value so that posting does not touch the session.
        // `alive` is tested again inside the posted task because the session may end between the
        // post and its run.
        backend->setRecoveryNeededCallback([this, alive, loop] {
            if (!alive->load()) return;
            loop->post([this, alive] {
                if (alive->load()) recoverLostAudioDevice();
            });
        });
    }
    // Exclusive mode and the pinned device are set ahead of init, so the device is opened with
    // both already known.
    backend->setExclusive(wantsExclusive());
    const platform::AudioOutputBackend::Config bc = backendConfigFor(sampleRate, channels);
    const std::string pinned = pinnedOutputDeviceUid();
    if (!pinned.empty()) backend->setRequestedDevice(pinned);
    // reportErrors silences only a factory that returns nothing and a failed init; a missing
    // factory or a failed start is reported regardless.
    if (!backend->init(bc)) {
        if (reportErrors) reportError(kErrorBackendInit);
        return false;
    }
    if (start && !backend->start()) {
        logError(kTag, "Failed to start audio backend");
        reportError(kErrorBackendStart);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(chainMutex_);
        backend_ = std::move(backend);
    }
    if (adoptSystemDefaultAfterFallback(pinned)) notifyDeviceChanged();
    backendUnavailable_ = false;
    deviceChangeRetryPending_ = false;
    // A working output ends the pending open retry. The exchange takes the id and zeroes it in one
    // step, so the same timer is not cleared twice.
    if (const uint64_t id = audioOpenRetryTimerId_.exchange(0); id && config_.loop)
        config_.loop->clearTimer(id);
    return true;
}

// Zero means there was no earlier format to return to. Passing true as `restoring` keeps a failed
// restore from starting another one.
bool BriskenSession::recoverPreviousOutput(uint32_t sampleRate, uint8_t channels) {
    if (sampleRate == 0 || channels == 0) return false;
    logWarn(kTag, "Reconfigure failed — restoring the previous output at %u Hz / %u ch", sampleRate,
            static_cast<unsigned>(channels));
    return rebuildAudioInfra(sampleRate, channels, true) != nullptr;
}

// Returns the mixer now in use, whose format may differ from the one asked for, or null on
// failure. Null also comes back when the previous output was restored, so the caller has to read
// mixerStream() to see what is in place.
std::shared_ptr<BriskenSession::Mixer> BriskenSession::rebuildAudioInfra(uint32_t sampleRate,
                                                                         uint8_t channels,
                                                                         bool restoring) {
    const std::shared_ptr<Mixer> oldMixer = mixerStream();
    // With no old mixer the zero format stands in; it equals no real one, so a mixer is created
    // and its rate announced below.
    const AudioFormat oldFormat = oldMixer ? oldMixer->getFormat() : AudioFormat{0, 0, 0};
    platform::AudioOutputBackend* backend = backendPtr();
    const bool hadBackend = backend != nullptr;
    uint32_t prevRate = 0;
    uint8_t prevChannels = 0;
    if (backend) {
        prevRate = backend->getConfig().sampleRate;
        prevChannels = backend->getConfig().channels;
        backend->stop();
    }
    const float oldGain = masterGain();
    if (oldMixer) {
        oldMixer->outputBackend = nullptr;
        oldMixer->levelingGainObserver = nullptr;  // it pointed at the real-time mixer below
    }
    std::unique_ptr<RealtimeMixer<double>> oldRt;
    {
        // Taken out and destroyed only after the device was stopped above, because the back end
        // was connected to this object.
        std::lock_guard<std::mutex> lock(chainMutex_);
        oldRt = std::move(realtimeMixer_);
    }
    oldRt.reset();

    // A restore is tried once, and only when there was an output to go back to.
    auto abandon = [&]() -> std::shared_ptr<Mixer> {
        if (!restoring && hadBackend) recoverPreviousOutput(prevRate, prevChannels);
        return nullptr;
    };

    uint32_t rate = sampleRate;
    uint8_t ch = channels;
    if (backend) {
        // Reopening the existing back end comes first; a new one is created only if that fails,
        // and is not started because no real-time mixer exists yet. Creation replaces the object,
        // which is why the pointer is read again afterwards.
        if (!backend->reinit(backendConfigFor(sampleRate, channels))) {
            if (!createAudioBackend(sampleRate, channels, false, true)) return abandon();
        }
        backend = backendPtr();
        // From here the delivered format counts, not the requested one: if 192000 Hz was asked and
        // 48000 Hz delivered, the mixer, its buffer and the equalizer are all built for 48000.
        rate = backend->getConfig().sampleRate;
        ch = backend->getConfig().channels;
        if (const std::string uid = backend->getDeviceUID(); !uid.empty()) {
            // A shared-mode answer does not show what the device gives in exclusive mode, and
            // recording it would make reconfigureForBackend skip the next attempt.
            if (backend->isExclusiveDowngraded()) {
                logInfo(kTag,
                        "Output device '%s' delivered %u Hz (shared) while exclusive was "
                        "unavailable for %u Hz — not caching, will retry exclusive",
                        uid.c_str(), rate, sampleRate);
            } else {
                // The lookup only limits the log to the first mismatch. The record below is made
                // either way, also when the device gave exactly what was asked.
                if (!rateCache_.lookup(uid, sampleRate, channels) &&
                    (rate != sampleRate || ch != channels)) {
                    logInfo(kTag,
                            "Output device '%s' delivered %u Hz / %u ch when asked for %u Hz / "
                            "%u ch — caching to skip future futile attempts",
                            uid.c_str(), rate, static_cast<unsigned>(ch), sampleRate,
                            static_cast<unsigned>(channels));
                }
                rateCache_.record(uid, sampleRate, channels, rate, ch);
            }
        }
    }

    const SessionEngine::Tuning tuning = engine_ ? engine_->tuning() : SessionEngine::Tuning{};
    const uint32_t bufferMs = derivedMixerMs(rate);
    std::shared_ptr<Mixer> mixer;
    // The old mixer is kept only if the format is the same and its buffer is long enough: one of
    // 200 ms serves a need of 150, one of 100 is replaced.
    if (oldMixer && oldFormat.sampleRate == rate && oldFormat.channels == ch &&
        oldMixer->config().bufferMs >= bufferMs) {
        mixer = oldMixer;
    } else {
        // Woken once a few device periods are free, as the first mixer is.
        mixer = Mixer::create(
            {tuning.maxMixerInputs, bufferMs, rate, ch,
             mixerRefillMarkMs(bufferMs, rate, backend ? backend->getCallbackFrames() : 0)});
        if (!mixer) return abandon();
        mixer->start();
        // A new mixer takes over the controller's pause, and the device then follows the mixer's
        // state after its start below.
        if (auto c = controller(); c && c->isPaused()) mixer->pause(0);
        if (tuning.mixerBufferMs < bufferMs) {
            logInfo(kTag,
                    "Mixer jitter buffer: %u ms (floor %u ms, raised for %u-frame device "
                    "callback at %u Hz)",
                    bufferMs, tuning.mixerBufferMs, backend ? backend->getCallbackFrames() : 0u,
                    rate);
        } else {
            logInfo(kTag, "Mixer jitter buffer: %u ms", bufferMs);
        }
    }

    auto rt = std::make_unique<RealtimeMixer<double>>();
    rt->addInput(mixer);
    rt->setEqualizer(std::make_unique<BiquadEQ>(rate, true));
    RealtimeMixer<double>* rtRaw = rt.get();
    {
        std::lock_guard<std::mutex> lock(chainMutex_);
        realtimeMixer_ = std::move(rt);
    }
    restoreEqFromPrefs(true);
    if (Preferences* prefs = engine_ ? engine_->preferences() : nullptr) {
        // The stored volume wins over the gain of the old chain and is capped at 100; the old gain
        // is used only without preferences.
        const uint8_t volume = std::min<uint8_t>(prefs->masterVolume(), 100);
        rtRaw->setMasterGain(session_rules::volumeGain(volume));
    } else {
        rtRaw->setMasterGain(oldGain);
    }
    if (backend) rtRaw->connectOutput(*backend);
    {
        std::lock_guard<std::mutex> lock(visualizerTapMutex_);
        if (visualizerTap_) rtRaw->setVisualizerTap(visualizerTap_);
    }
    mixer->levelingGainObserver = [rtRaw](float dB) { rtRaw->setVizBoostDb(dB); };
    applyDacSettling();

    if (backend) {
        if (!backend->start()) {
            logError(kTag,
                     "rebuildAudioInfra: backend start failed at %u Hz / %u ch — abandoning the "
                     "rebuilt mixer",
                     rate, static_cast<unsigned>(ch));
            // A new mixer was not published yet, so it is stopped here; a reused one is still the
            // session's mixer and must keep running.
            if (mixer != oldMixer) mixer->stop();
            return abandon();
        }
        mixer->outputBackend = backend;
        if (mixer->isPaused())
            backend->pause();
        else
            backend->resume();
    }
    {
        // Published only once the device has started, so a failed rebuild does not leave the
        // session with a mixer that has no output.
        std::lock_guard<std::mutex> lock(chainMutex_);
        mixerStream_ = mixer;
    }
    reapplyLiveRouting();
    if (oldMixer && oldMixer != mixer) oldMixer->stop();
    // Compared with the old mixer's rate, not the requested one: going from 44100 to 48000 is
    // announced, a change of channels alone is not.
    if (rate != oldFormat.sampleRate) {
        notifyObservers([rate](Observer& o) { o.onSessionMixerRateChanged(rate); });
        notifyVizAudioDelay(rate, backend ? backend->getLatencyMs() : 0.0f);
    }
    return mixer;
}

// Gives the real-time mixer in place the stored equalizer, volume and visualizer tap, as
// rebuildAudioInfra does for one it builds. Without preferences the gain stays as it is.
void BriskenSession::dressRealtimeMixer() {
    RealtimeMixer<double>* rt = nullptr;
    {
        std::lock_guard<std::mutex> lock(chainMutex_);
        rt = realtimeMixer_.get();
    }
    if (!rt) return;
    restoreEqFromPrefs(true);
    if (Preferences* prefs = engine_ ? engine_->preferences() : nullptr) {
        const uint8_t volume = std::min<uint8_t>(prefs->masterVolume(), 100);
        rt->setMasterGain(session_rules::volumeGain(volume));
    }
    std::lock_guard<std::mutex> lock(visualizerTapMutex_);
    if (visualizerTap_) rt->setVisualizerTap(visualizerTap_);
}

void BriskenSession::reconfigureForBackend(uint32_t sampleRate, uint8_t channels) {
    auto mixer = mixerStream();
    platform::AudioOutputBackend* backend = backendPtr();
    if (backend && mixer) {
        if (const std::string uid = backend->getDeviceUID(); !uid.empty()) {
            const auto known = rateCache_.lookup(uid, sampleRate, channels);
            const AudioFormat f = mixer->getFormat();
            // Nothing to gain from a rebuild: if 96000 Hz stereo is known to come out as 48000 Hz
            // stereo and the mixer already runs at that, the device is left alone.
            if (known && known->first == f.sampleRate && known->second == f.channels) return;
        }
    }
    auto c = controller();
    // With inputs attached, the controller, if there is one, carries out the change; an idle mixer
    // can be replaced directly.
    if (mixer && mixer->inputCount() > 0) {
        if (c)
            c->reconfigurePipeline(sampleRate, channels, false);
        else
            rebuildAudioInfra(sampleRate, channels, false);
        return;
    }
    auto fresh = rebuildAudioInfra(sampleRate, channels, false);
    // On failure the controller is not given a null mixer and keeps the one it has.
    if (c && fresh) c->setMixer(fresh);
}

}  // namespace player
