#include "engine/session/session_output.h"

#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/audio/output/output_session_rules.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/session/session_context.h"
#include "engine/session/session_engine.h"
#include "engine/session/session_rules.h"

// The device's life cycle: the back end's creation, acquire, idle release, open retry and
// the read-outs. The mixers' side is session_output_mixers.cpp.

namespace player {

namespace {
constexpr const char* kTag = "Session";
constexpr uint32_t kOpenRetryMs = 1000;
// How often an idle release looks again whether the device has played out, and how many
// times (2 s) before it releases the device anyway.
constexpr uint32_t kIdleDrainCheckMs = 20;
constexpr uint32_t kIdleDrainChecks = 100;
// How often a paused output looks whether it may rest, and how many times at most: the fade
// and the device's queue play out in a fraction of a second of the device's time, and the
// idle release, when it comes first, ends the looking; a device that takes no frames (one
// pumped by hand) may take longer.
constexpr uint32_t kRestCheckMs = 20;
constexpr uint32_t kRestChecks = 1500;
// How long a rested or released output that starts again for the music waits at most for the
// mix's first chunk.
constexpr uint32_t kRestartWaitMs = 1;
constexpr uint32_t kRestartWaits = 40;

const char* sampleKind(const platform::AudioOutputBackend::Config& c) {
    return c.isFloat ? "float" : "int";
}

const char* packingOf(const platform::AudioOutputBackend::Config& c) {
    if (c.isFloat || c.bitsPerSample != 24) return "";
    return c.packed24 ? " packed" : " padded";
}
}  // namespace

SessionOutput::SessionOutput(SessionContext& context, SessionEngine* engine, const Format& format,
                             uint32_t idleReleaseMs, BackendFactory factory, Hooks hooks)
    : context_(context),
      engine_(engine),
      hooks_(std::move(hooks)),
      factory_(std::move(factory)),
      channelMode_(format.channelMode),
      channels_(format.channels),
      sampleRateMode_(format.sampleRateMode),
      fixedSampleRate_(format.fixedSampleRate),
      resamplerQuality_(format.resamplerQuality),
      dsdFilterCutoff_(format.dsdFilterCutoff),
      idleReleaseMs_(idleReleaseMs) {}

OutputChain::Realtime* SessionOutput::realtimeMixer() const {
    return chain_.withRealtime([](OutputChain::Realtime* rt) { return rt; });
}

BiquadEQ* SessionOutput::equaliser() const {
    OutputChain::Realtime* rt = realtimeMixer();
    return rt ? rt->equalizer() : nullptr;
}

float SessionOutput::masterGain() const {
    return chain_.withRealtime(
        [](OutputChain::Realtime* rt) { return rt ? rt->masterGain() : 1.0f; });
}

void SessionOutput::setMasterGain(float linear) {
    chain_.withRealtime([linear](OutputChain::Realtime* rt) {
        if (rt) rt->setMasterGain(linear);
    });
}

bool SessionOutput::outputAcquired() {
    bool acquired = false;
    context_.onLoopSync([&] {
        chain_.withOutput([&](OutputChain::Realtime*, OutputChain::Backend* backend) {
            acquired = backend && backend->isAcquired();
        });
    });
    return acquired;
}

float SessionOutput::latencyMs() const {
    return chain_.withOutput([](OutputChain::Realtime*, OutputChain::Backend* backend) {
        return backend ? backend->getLatencyMs() : 0.0f;
    });
}

void SessionOutput::setDacSettlingDelayMs(uint32_t ms) {
    if (Preferences* p = engine_ ? engine_->preferences() : nullptr)
        p->set("audio.dacSettlingDelayMs", static_cast<long long>(ms));
}

bool SessionOutput::needsSound() const {
    auto c = hooks_.controller();
    return (c && c->isPlaying() && !c->isPaused()) ||
           (hooks_.otherNeedsSound && hooks_.otherNeedsSound());
}

// Engine loop from here on: the chain is only rebuilt there.
void SessionOutput::ensureAcquired() {
    uint32_t rate = fixedSampleRate_.load();
    uint8_t ch = channels_.load();
    if (auto m = chain_.mixer()) {
        const AudioFormat f = m->getFormat();
        if (f.sampleRate) rate = f.sampleRate;
        if (f.channels) ch = f.channels;
    }
    platform::AudioOutputBackend* backend = chain_.backend();
    if (!backend) {
        logInfo(kTag, "Initializing audio backend at %u Hz, %u ch", rate,
                static_cast<unsigned>(ch));
        const bool wasUnavailable = backendUnavailable_.load();
        if (!createBackend(rate, ch, false, !wasUnavailable)) {
            if (wasUnavailable)
                logWarn(kTag, "Audio backend is still unavailable");
            else
                logError(kTag, "Failed to initialize audio backend");
            armOpenRetry();
            return;
        }
        backend = chain_.backend();
        const uint32_t r = backend->getConfig().sampleRate;
        const uint8_t c = backend->getConfig().channels;
        auto mixer = chain_.mixer();
        if (mixer && (mixer->getFormat().sampleRate != r || mixer->getFormat().channels != c)) {
            // The device opened at another format than asked: the pipeline follows it.
            followBackendFormat(r, c);
            ensureRunning();
            return;
        }
        auto ctl = hooks_.controller();
        const bool starting = ctl && ctl->isPlaying();
        if (mixer && !starting && mixer->inputCount() == 0 &&
            mixer->config().bufferMs < derivedMixerMs(r)) {
            // The device's callbacks are longer than the idle mixer's buffer covers. Not
            // while a track is being opened: its stream would land in the mixer let go.
            auto fresh = rebuildMixers(r, c, false);
            if (ctl && fresh) ctl->setMixer(fresh);
            ensureRunning();
            return;
        }
        chain_.connectRealtime();
        applyDacSettling();
        if (!backend->start()) logError(kTag, "Failed to start audio backend");
        // The receiver plays each frame when the device it now has will sound it.
        hooks_.deviceOpened();
        chain_.attachMixer();
        ensureRunning();
        return;
    }
    const auto& bc = backend->getConfig();
    if (bc.sampleRate == rate && bc.channels == ch) {
        if (backend->isAcquired()) {
            restNowIfOnlySilenceQueued(*backend);
            ensureRunning();
            return;
        }
        if (deferStartForMix(*backend)) return;
        restartWaits_ = 0;
        logInfo(kTag, "Idle: re-acquiring audio device");
        applyDacSettling();
        if (!backend->acquire()) logError(kTag, "Idle: failed to re-acquire audio device");
        // The device reopened may queue another depth than the one it was released with.
        hooks_.deviceOpened();
        return;
    }
    logInfo(kTag, "Idle: re-acquiring at %u Hz / %u ch (was %u Hz / %u ch)", rate,
            static_cast<unsigned>(ch), bc.sampleRate, static_cast<unsigned>(bc.channels));
    auto fresh = rebuildMixers(rate, ch, false);
    if (auto ctl = hooks_.controller(); ctl && fresh) ctl->setMixer(fresh);
}

void SessionOutput::restNowIfOnlySilenceQueued(platform::AudioOutputBackend& backend) {
    // The music resumed before a paused output had played out its queue: what it queues
    // past the fade is silence, which the music would wait behind. It rests at once and
    // starts again with the mix.
    if (!restMarked_) return;
    // Still paused (a Play reactivates the device before the controller resumes): the mark
    // waits for the resume, whose own call takes it.
    auto c = hooks_.controller();
    if (!c || !c->isPlaying() || c->isPaused()) return;
    restMarked_ = false;
    if (!backend.isRunning() || (hooks_.otherNeedsSound && hooks_.otherNeedsSound())) return;
    if (restTimerId_ && context_.loop()) context_.loop()->clearTimer(restTimerId_);
    restTimerId_ = 0;
    logInfo(kTag, "Output rests: only silence queued");
    backend.stop();
    outputRested_ = true;
    restartWaits_ = 0;
}

bool SessionOutput::deferStartForMix(platform::AudioOutputBackend& backend) {
    // A device that starts for the music (a Play reactivates it before the controller resumes
    // the mix) would fill its queue with silence ahead of the mix's first chunk, which the
    // woken fill thread has yet to make: the start waits a moment for the resume and that
    // chunk. A received or sent stream starts it at once.
    if (!context_.loop() || (hooks_.otherNeedsSound && hooks_.otherNeedsSound())) return false;
    auto mixer = chain_.mixer();
    if (!mixer || mixer->inputCount() == 0 || restartWaits_ >= kRestartWaits) return false;
    const uint64_t want =
        uint64_t{backend.getCallbackFrames()} * mixer->getFormat().bytesPerFrame();
    if (!mixer->isPaused() && mixer->bufferedBytes() >= want) return false;
    ++restartWaits_;
    if (restartTimerId_ == 0) {
        SessionContext::Alive alive = context_.alive();
        restartTimerId_ = context_.loop()->setTimeout(
            [this, alive] {
                if (!alive->load()) return;
                restartTimerId_ = 0;
                ensureAcquired();
            },
            kRestartWaitMs);
    }
    return true;
}

void SessionOutput::ensureRunning() {
    platform::AudioOutputBackend* backend = chain_.backend();
    if (!backend || backend->isRunning()) return;
    if (outputRested_ && deferStartForMix(*backend)) return;
    outputRested_ = false;
    restartWaits_ = 0;
    logInfo(kTag, "Output not running — starting %u Hz / %u ch", backend->getConfig().sampleRate,
            static_cast<unsigned>(backend->getConfig().channels));
    chain_.connectRealtime();
    applyDacSettling();
    if (!backend->start()) {
        logError(kTag, "Failed to start audio backend");
        return;
    }
    hooks_.deviceOpened();
    chain_.attachMixer();
}

void SessionOutput::applyDacSettling() {
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    if (!prefs) return;
    const uint32_t ms = prefs->dacSettlingDelayMs();
    chain_.withOutput([ms](OutputChain::Realtime* rt, OutputChain::Backend* backend) {
        if (ms == 0 || !backend || !rt) return;
        if (const uint32_t rate = rt->sampleRate(); rate > 0)
            rt->armSettlingSilence(static_cast<uint64_t>(rate) * ms / 1000);
        logInfo(kTag, "DAC settling: %u ms of silence after device open", ms);
    });
}

void SessionOutput::armIdleTimer() {
    if (!context_.onLoopThread()) {
        // The idle timer belongs to the loop: other threads hand the arming over.
        context_.runOnLoop([this] { armIdleTimer(); });
        return;
    }
    armRestCheck();
    const uint32_t ms = idleReleaseMs_.load();
    if (ms == 0 || !context_.loop() || idleTimerId_ != 0 || !outputAcquired()) return;
    SessionContext::Alive alive = context_.alive();
    idleTimerId_ = context_.loop()->setTimeout(
        [this, alive] {
            if (alive->load()) onIdleTimer();
        },
        ms);
}

void SessionOutput::cancelIdleTimer() {
    if (!context_.onLoopThread()) {
        context_.runOnLoop([this] { cancelIdleTimer(); });
        return;
    }
    if (idleTimerId_ && context_.loop()) context_.loop()->clearTimer(idleTimerId_);
    idleTimerId_ = 0;
    idleDrainChecks_ = 0;
    if (restTimerId_ && context_.loop()) context_.loop()->clearTimer(restTimerId_);
    restTimerId_ = 0;
}

void SessionOutput::onIdleTimer() {
    idleTimerId_ = 0;
    if (needsSound()) return;
    // The last of what played is still in the mixer's ring and the device's queue when a
    // short idle delay runs out: it plays out before the device goes. A device that stops
    // taking frames is let go all the same after a bound.
    // (A paused mix holds nothing more to hear: what is left of it plays out faded away.)
    if (auto mixer = chain_.mixer(); mixer && context_.loop() && !mixer->isPaused() &&
                                     !mixer->heardThrough(mixer->audibleEndFrame()) &&
                                     idleDrainChecks_ < kIdleDrainChecks) {
        ++idleDrainChecks_;
        SessionContext::Alive alive = context_.alive();
        idleTimerId_ = context_.loop()->setTimeout(
            [this, alive] {
                if (alive->load()) onIdleTimer();
            },
            kIdleDrainCheckMs);
        return;
    }
    idleDrainChecks_ = 0;
    chain_.withOutput([this](OutputChain::Realtime*, OutputChain::Backend* backend) {
        if (backend && backend->isAcquired()) {
            logInfo(kTag, "Idle: releasing audio device after %u ms", idleReleaseMs_.load());
            backend->release();
            outputRested_ = false;
        }
    });
}

void SessionOutput::armRestCheck() {
    if (!context_.loop() || restTimerId_ != 0) return;
    restChecks_ = 0;
    restMarked_ = false;
    SessionContext::Alive alive = context_.alive();
    restTimerId_ = context_.loop()->setTimeout(
        [this, alive] {
            if (alive->load()) onRestCheck();
        },
        kRestCheckMs);
}

void SessionOutput::onRestCheck() {
    restTimerId_ = 0;
    if (needsSound()) return;
    auto mixer = chain_.mixer();
    const bool again = chain_.withOutput([&](OutputChain::Realtime* rt, OutputChain::Backend* b) {
        if (!b || !b->isAcquired() || !b->isRunning() || !mixer) return false;
        // Only a pause rests: a stopped queue's device plays on until the idle release. The
        // chirps of a calibration play while the music is paused; a pause faded where it is
        // mixed is for a remote speaker, which hears the mix on.
        if (!mixer->isPaused() || (rt && rt->isCalibrating()) || mixer->fadePausesWhereMixed())
            return false;
        if (!mixer->masterFadeSilent()) {
            restMarked_ = false;
            return true;
        }
        if (!restMarked_) {
            // The fade's last frames are still in the device's queue: they are heard first.
            restMark_ = b->submittedFrameCursor();
            restMarked_ = true;
            return true;
        }
        const HeardCursorEstimate heard = b->estimatedHeardFrameCursor();
        if (heard.lookup.status != CursorLookup::kFound ||
            heard.lookup.cursor.epoch != restMark_.epoch ||
            heard.lookup.cursor.frame < restMark_.frame)
            return true;
        logInfo(kTag, "Output rests: nothing to play");
        b->stop();
        outputRested_ = true;
        restartWaits_ = 0;
        return false;
    });
    if (!again || ++restChecks_ >= kRestChecks || !context_.loop()) {
        // The looking ends: a mark left would be taken for a silent paused mix later on.
        restMarked_ = false;
        return;
    }
    SessionContext::Alive alive = context_.alive();
    restTimerId_ = context_.loop()->setTimeout(
        [this, alive] {
            if (alive->load()) onRestCheck();
        },
        kRestCheckMs);
}

void SessionOutput::armOpenRetry() {
    backendUnavailable_ = true;
    if (!context_.loop() || !context_.isAlive() || openRetryTimerId_.load() != 0) return;
    SessionContext::Alive alive = context_.alive();
    const uint64_t id = context_.loop()->setTimeout(
        [this, alive] {
            if (!alive->load()) return;
            openRetryTimerId_ = 0;
            retryOpen();
        },
        kOpenRetryMs);
    uint64_t expected = 0;
    if (!openRetryTimerId_.compare_exchange_strong(expected, id)) context_.loop()->clearTimer(id);
}

void SessionOutput::retryOpen() {
    if (!backendUnavailable_.load()) return;
    if (hasBackend()) {
        cancelOpenRetry();
        return;
    }
    if (needsSound()) {
        logInfo(kTag, "Retrying unavailable audio backend");
        ensureAcquired();
    } else {
        cancelOpenRetry();
    }
}

void SessionOutput::cancelOpenRetry() {
    backendUnavailable_ = false;
    deviceChangeRetryPending_ = false;
    if (const uint64_t id = openRetryTimerId_.exchange(0); id && context_.loop())
        context_.loop()->clearTimer(id);
}

void SessionOutput::reactivate() {
    if (!context_.onLoopThread()) {
        context_.runOnLoop([this] { reactivate(); });
        return;
    }
    // Acquired and running is all that is asked: restarting a running stream would drop what
    // the device holds and set every receiver that lines up with it back.
    ensureAcquired();
    if (auto m = chain_.mixer()) hooks_.latencyKnown(m->getFormat().sampleRate, latencyMs());
}

void SessionOutput::setBackendFactory(BackendFactory factory) {
    // Read on the loop by the next creation.
    context_.onLoopSync([&] { factory_ = std::move(factory); });
}

platform::AudioOutputBackend::Config SessionOutput::backendConfigFor(uint32_t sampleRate,
                                                                     uint8_t channels) const {
    const SessionEngine::Tuning tuning = engine_ ? engine_->tuning() : SessionEngine::Tuning{};
    return player::backendConfigFor(sampleRate, channels, tuning.audioBufferMs,
                                    fixedSampleRate_.load());
}

uint32_t SessionOutput::callbackFramesAhead(uint32_t sampleRate) const {
    if (platform::AudioOutputBackend* backend = chain_.backend())
        return backend->getCallbackFrames();
    // The first Play creates the back end under a mixer that already holds the track, and
    // such a mixer is not rebuilt: sized for no device, its ring would cover fewer than
    // three periods of the device to come and wake its fill thread at every one.
    return backendConfigFor(sampleRate, mixerChannels()).bufferFrames;
}

uint32_t SessionOutput::derivedMixerMs(uint32_t sampleRate) const {
    const SessionEngine::Tuning tuning = engine_ ? engine_->tuning() : SessionEngine::Tuning{};
    return static_cast<uint32_t>(session_rules::mixerBufferMs(tuning.mixerBufferMs, sampleRate,
                                                              callbackFramesAhead(sampleRate)));
}

bool SessionOutput::wantsExclusive() const {
    if (exclusiveMode_.load()) return true;
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    return prefs && prefs->exclusiveMode();
}

// Engine loop (see the class comment): the back end and the chain are replaced only there.
bool SessionOutput::createBackend(uint32_t sampleRate, uint8_t channels, bool start,
                                  bool reportErrors) {
    if (sampleRate == 0) sampleRate = fixedSampleRate_.load();
    if (channels == 0) channels = channels_.load();
    if (!factory_) {
        logError(kTag, "No audio backend factory configured");
        context_.reportError(kErrorNoBackendFactory);
        return false;
    }
    // The old back end goes first: the mixer stream must not hold it while it is destroyed.
    std::unique_ptr<platform::AudioOutputBackend> old = chain_.takeBackend();
    if (old) {
        chain_.detachMixer();
        old->stop();
        old.reset();
    }
    auto backend = factory_();
    if (!backend) {
        if (reportErrors) context_.reportError(kErrorBackendInit);
        return false;
    }
    platform::AudioOutputBackend* raw = backend.get();
    backend->setFormatChangedCallback([this, raw] {
        chain_.withOutput([raw](OutputChain::Realtime* rt, OutputChain::Backend* current) {
            if (!rt || current != raw) return;
            const auto& c = raw->getConfig();
            logInfo(kTag,
                    "Device format changed: %u Hz, %u ch, %u-bit %s%s — re-snapshotting mixer "
                    "output layout",
                    c.sampleRate, static_cast<unsigned>(c.channels),
                    static_cast<unsigned>(c.bitsPerSample), sampleKind(c), packingOf(c));
            rt->connectOutput(*raw);
        });
    });
    if (context_.loop()) {
        SessionContext::Alive alive = context_.alive();
        EventLoop* loop = context_.loop();
        backend->setRecoveryNeededCallback([this, alive, loop] {
            if (!alive->load()) return;
            loop->post([this, alive] {
                if (alive->load()) hooks_.deviceLost();
            });
        });
    }
    backend->setExclusive(wantsExclusive());
    const platform::AudioOutputBackend::Config bc = backendConfigFor(sampleRate, channels);
    const std::string pinned = hooks_.pinnedDevice();
    if (!pinned.empty()) backend->setRequestedDevice(pinned);
    if (!backend->init(bc)) {
        if (reportErrors) context_.reportError(kErrorBackendInit);
        return false;
    }
    if (start && !backend->start()) {
        logError(kTag, "Failed to start audio backend");
        context_.reportError(kErrorBackendStart);
        return false;
    }
    chain_.setBackend(std::move(backend));
    hooks_.followDefaultIfGone(pinned);
    backendUnavailable_ = false;
    deviceChangeRetryPending_ = false;
    if (const uint64_t id = openRetryTimerId_.exchange(0); id && context_.loop())
        context_.loop()->clearTimer(id);
    return true;
}

void SessionOutput::setIdleReleaseMs(uint32_t ms) {
    idleReleaseMs_ = ms;
    cancelIdleTimer();
    if (ms != 0 && isEffectivelyIdle()) armIdleTimer();
}

void SessionOutput::retryOnDeviceChange() {
    bool expected = false;
    if (backendUnavailable_.load() &&
        deviceChangeRetryPending_.compare_exchange_strong(expected, true)) {
        retryOpen();
        deviceChangeRetryPending_ = false;
    }
}

std::string SessionOutput::activeDeviceUid(const std::string& fallback) {
    std::string uid;
    bool haveBackend = false;
    context_.onLoopSync([&] {
        chain_.withOutput([&](OutputChain::Realtime*, OutputChain::Backend* backend) {
            if ((haveBackend = backend != nullptr)) uid = backend->getDeviceUID();
        });
    });
    return haveBackend ? uid : fallback;
}

}  // namespace player
