#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"
#include "engine/session/session_rules.h"

namespace player {

namespace {
constexpr const char* kTag = "Session";
constexpr uint32_t kOpenRetryMs = 1000;
// How often an idle release looks again whether the device has played out, and how many
// times (2 s) before it releases the device anyway.
constexpr uint32_t kIdleDrainCheckMs = 20;
constexpr uint32_t kIdleDrainChecks = 100;
}  // namespace

bool BriskenSession::hasOutputBackend() const { return backendPtr() != nullptr; }

bool BriskenSession::outputAcquired() {
    bool acquired = false;
    onLoopSync([&] {
        chain_.withOutput([&](OutputChain::Realtime*, OutputChain::Backend* backend) {
            acquired = backend && backend->isAcquired();
        });
    });
    return acquired;
}

float BriskenSession::getAudioLatencyMs() const {
    return chain_.withOutput([](OutputChain::Realtime*, OutputChain::Backend* backend) {
        return backend ? backend->getLatencyMs() : 0.0f;
    });
}

void BriskenSession::setDacSettlingDelayMs(uint32_t ms) {
    if (Preferences* p = engine_ ? engine_->preferences() : nullptr)
        p->set("audio.dacSettlingDelayMs", static_cast<long long>(ms));
}

bool BriskenSession::needsSound() const {
    auto c = controller();
    return (c && c->isPlaying() && !c->isPaused()) || live_.remoteSendActive() ||
           live_.needsSound();
}

bool BriskenSession::isEffectivelyIdle() const { return !needsSound(); }

// Engine loop from here on: the chain is only rebuilt there.
void BriskenSession::ensureAudioAcquired() {
    uint32_t rate = fixedSampleRate_.load();
    uint8_t ch = channels_.load();
    if (auto m = mixerStream()) {
        const AudioFormat f = m->getFormat();
        if (f.sampleRate) rate = f.sampleRate;
        if (f.channels) ch = f.channels;
    }
    platform::AudioOutputBackend* backend = backendPtr();
    if (!backend) {
        logInfo(kTag, "Initializing audio backend at %u Hz, %u ch", rate,
                static_cast<unsigned>(ch));
        const bool wasUnavailable = backendUnavailable_.load();
        if (!createAudioBackend(rate, ch, false, !wasUnavailable)) {
            if (wasUnavailable)
                logWarn(kTag, "Audio backend is still unavailable");
            else
                logError(kTag, "Failed to initialize audio backend");
            armAudioOpenRetry();
            return;
        }
        backend = backendPtr();
        const uint32_t r = backend->getConfig().sampleRate;
        const uint8_t c = backend->getConfig().channels;
        auto mixer = mixerStream();
        if (mixer && (mixer->getFormat().sampleRate != r || mixer->getFormat().channels != c)) {
            // The device opened at another format than asked: the pipeline follows it.
            reconfigureForBackend(r, c);
            ensureOutputRunning();
            return;
        }
        auto ctl = controller();
        const bool starting = ctl && ctl->isPlaying();
        if (mixer && !starting && mixer->inputCount() == 0 &&
            mixer->config().bufferMs < derivedMixerMs(r)) {
            // The device's callbacks are longer than the idle mixer's buffer covers. Not
            // while a track is being opened: its stream would land in the mixer let go.
            auto fresh = rebuildAudioInfra(r, c, false);
            if (ctl && fresh) ctl->setMixer(fresh);
            ensureOutputRunning();
            return;
        }
        chain_.connectRealtime();
        applyDacSettling();
        if (!backend->start()) logError(kTag, "Failed to start audio backend");
        // The receiver plays each frame when the device it now has will sound it.
        live_.publishDeviceQueue();
        if (mixer) {
            mixer->outputBackend = backend;
            if (mixer->isPaused())
                backend->pause();
            else
                backend->resume();
        }
        ensureOutputRunning();
        return;
    }
    const auto& bc = backend->getConfig();
    if (bc.sampleRate == rate && bc.channels == ch) {
        if (backend->isAcquired()) {
            ensureOutputRunning();
            return;
        }
        logInfo(kTag, "Idle: re-acquiring audio device");
        applyDacSettling();
        if (!backend->acquire()) logError(kTag, "Idle: failed to re-acquire audio device");
        // The device reopened may queue another depth than the one it was released with.
        live_.publishDeviceQueue();
        return;
    }
    logInfo(kTag, "Idle: re-acquiring at %u Hz / %u ch (was %u Hz / %u ch)", rate,
            static_cast<unsigned>(ch), bc.sampleRate, static_cast<unsigned>(bc.channels));
    auto fresh = rebuildAudioInfra(rate, ch, false);
    if (auto ctl = controller(); ctl && fresh) ctl->setMixer(fresh);
}

void BriskenSession::ensureOutputRunning() {
    platform::AudioOutputBackend* backend = backendPtr();
    if (!backend || backend->isRunning()) return;
    logInfo(kTag, "Output not running — starting %u Hz / %u ch", backend->getConfig().sampleRate,
            static_cast<unsigned>(backend->getConfig().channels));
    chain_.connectRealtime();
    applyDacSettling();
    if (!backend->start()) {
        logError(kTag, "Failed to start audio backend");
        return;
    }
    live_.publishDeviceQueue();
    if (auto mixer = mixerStream()) {
        mixer->outputBackend = backend;
        if (mixer->isPaused())
            backend->pause();
        else
            backend->resume();
    }
}

void BriskenSession::applyDacSettling() {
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

void BriskenSession::armIdleTimer() {
    if (!onLoopThread()) {
        // The idle timer belongs to the loop: other threads hand the arming over.
        runOnLoop([this] { armIdleTimer(); });
        return;
    }
    const uint32_t ms = idleReleaseMs_.load();
    if (ms == 0 || !config_.loop || idleTimerId_ != 0 || !outputAcquired()) return;
    Alive alive = context_.alive();
    idleTimerId_ = config_.loop->setTimeout(
        [this, alive] {
            if (alive->load()) onIdleTimer();
        },
        ms);
}

void BriskenSession::cancelIdleTimer() {
    if (!onLoopThread()) {
        runOnLoop([this] { cancelIdleTimer(); });
        return;
    }
    if (idleTimerId_ && config_.loop) config_.loop->clearTimer(idleTimerId_);
    idleTimerId_ = 0;
    idleDrainChecks_ = 0;
}

void BriskenSession::onIdleTimer() {
    idleTimerId_ = 0;
    if (needsSound()) return;
    // The last of what played is still in the mixer's ring and the device's queue when a
    // short idle delay runs out: it plays out before the device goes. A device that stops
    // taking frames is let go all the same after a bound.
    // (A paused mix holds nothing more to hear: what is left of it plays out faded away.)
    if (auto mixer = mixerStream(); mixer && config_.loop && !mixer->isPaused() &&
                                    !mixer->heardThrough(mixer->audibleEndFrame()) &&
                                    idleDrainChecks_ < kIdleDrainChecks) {
        ++idleDrainChecks_;
        Alive alive = context_.alive();
        idleTimerId_ = config_.loop->setTimeout(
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
        }
    });
}

void BriskenSession::armAudioOpenRetry() {
    backendUnavailable_ = true;
    if (!config_.loop || !context_.isAlive() || audioOpenRetryTimerId_.load() != 0) return;
    Alive alive = context_.alive();
    const uint64_t id = config_.loop->setTimeout(
        [this, alive] {
            if (!alive->load()) return;
            audioOpenRetryTimerId_ = 0;
            retryAudioOpen();
        },
        kOpenRetryMs);
    uint64_t expected = 0;
    if (!audioOpenRetryTimerId_.compare_exchange_strong(expected, id)) config_.loop->clearTimer(id);
}

void BriskenSession::retryAudioOpen() {
    if (!backendUnavailable_.load()) return;
    if (hasOutputBackend()) {
        cancelAudioOpenRetry();
        return;
    }
    if (needsSound()) {
        logInfo(kTag, "Retrying unavailable audio backend");
        ensureAudioAcquired();
    } else {
        cancelAudioOpenRetry();
    }
}

void BriskenSession::cancelAudioOpenRetry() {
    backendUnavailable_ = false;
    deviceChangeRetryPending_ = false;
    if (const uint64_t id = audioOpenRetryTimerId_.exchange(0); id && config_.loop)
        config_.loop->clearTimer(id);
}

void BriskenSession::reactivateAudio() {
    if (!onLoopThread()) {
        runOnLoop([this] { reactivateAudio(); });
        return;
    }
    ensureAudioAcquired();
    if (platform::AudioOutputBackend* b = backendPtr()) b->reactivateSession();
    if (auto m = mixerStream()) notifyVizAudioDelay(m->getFormat().sampleRate, getAudioLatencyMs());
}

}  // namespace player
