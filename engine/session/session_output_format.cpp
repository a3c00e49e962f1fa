#include <chrono>
#include <thread>

#include "engine/audio/output/output_session_rules.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"

namespace player {

namespace {
constexpr const char* kTag = "Session";
constexpr uint32_t kRebuildFadeMs = 50;
constexpr auto kRebuildFadeWait = std::chrono::milliseconds(60);
}  // namespace

uint32_t BriskenSession::getMixerSampleRate() const {
    if (auto m = mixerStream(); m && m->getFormat().sampleRate) return m->getFormat().sampleRate;
    return fixedSampleRate_.load();
}

uint8_t BriskenSession::getMixerChannels() const {
    if (auto m = mixerStream(); m && m->getFormat().channels) return m->getFormat().channels;
    return channels_.load();
}

void BriskenSession::setSampleRateMode(uint8_t mode, uint32_t sampleRate) {
    sampleRateMode_ = mode;
    if (sampleRate != 0) fixedSampleRate_ = sampleRate;
    auto c = controller();
    if (!c) return;
    // The controller takes the settings in call order and, when playing, reconfigures its
    // pipeline at a safe point.
    c->setOutputFormat(mode, fixedSampleRate_.load(), channelMode_.load(), channels_.load());
    if (mode == 0 && sampleRate != 0) maybeRebuildIfIdle(sampleRate, getMixerChannels());
}

void BriskenSession::setChannelMode(uint8_t mode, uint8_t channels) {
    channelMode_ = mode;
    if (channels != 0) channels_ = channels;
    auto c = controller();
    if (!c) return;
    c->setOutputFormat(sampleRateMode_.load(), fixedSampleRate_.load(), mode, channels_.load());
    if (mode == 0 && channels != 0) maybeRebuildIfIdle(getMixerSampleRate(), channels);
}

void BriskenSession::maybeRebuildIfIdle(uint32_t sampleRate, uint8_t channels) {
    runOnLoop([this, sampleRate, channels] {
        auto mixer = mixerStream();
        if (!mixer || mixer->inputCount() > 0) return;
        const AudioFormat f = mixer->getFormat();
        if (f.sampleRate == sampleRate && f.channels == channels) return;
        auto fresh = rebuildAudioInfra(sampleRate, channels, false);
        if (auto c = controller(); c && fresh) c->setMixer(fresh);
    });
}

void BriskenSession::setExclusiveMode(bool on) {
    runOnLoop([this, on] {
        exclusiveMode_ = on;
        if (Preferences* prefs = engine_ ? engine_->preferences() : nullptr)
            prefs->set("audio.exclusiveMode", on);
        platform::AudioOutputBackend* backend = backendPtr();
        if (!backend) return;  // the next creation applies it
        backend->setExclusive(on);
        const uint32_t rate = getMixerSampleRate();
        const uint8_t ch = getMixerChannels();
        auto mixer = mixerStream();
        auto c = controller();
        if (mixer && mixer->inputCount() > 0 && c) {
            c->reconfigurePipeline(rate, ch, false);
            return;
        }
        auto fresh = rebuildAudioInfra(rate, ch, false);
        if (c && fresh) c->setMixer(fresh);
    });
}

bool BriskenSession::rebuildAudioBackend() {
    bool rebuilt = false;
    onLoopSync([&] {
        auto c = controller();
        auto mixer = mixerStream();
        const bool playing = c && c->isPlaying();
        const bool paused = c && c->isPaused();
        const uint32_t positionMs = c ? c->getPositionMs() : 0;
        const auto queue = currentQueue();
        if (mixer && (playing || paused)) {
            mixer->pause(kRebuildFadeMs);
            std::this_thread::sleep_for(kRebuildFadeWait);
        }
        if (mixer) mixer->outputBackend = nullptr;
        if (c && (playing || paused)) {
            // The old controller's stop must not read as the end of playback.
            backendRebuildInProgress_ = true;
            c->stopForRebuild();
        }
        if (mixer) mixer->stop();
        std::unique_ptr<platform::AudioOutputBackend> old = chain_.takeBackend();
        if (old) old->stop();
        old.reset();

        const uint32_t rate = mixer ? mixer->getFormat().sampleRate : fixedSampleRate_.load();
        const uint8_t ch = mixer ? mixer->getFormat().channels : channels_.load();
        // Started only once the new real-time mixer is connected to it.
        if (!createAudioBackend(rate, ch, false, true)) {
            // The old chain is stopped for good: a fresh one takes the session's reports
            // again, and playback waits in the open retry until the device is back (the
            // failure was reported once, above).
            backendRebuildInProgress_ = false;
            buildMixerAndController(rate, ch);
            c.reset();
            mixer.reset();
            dressRealtimeMixer();
            if (playing && queue) {
                backendUnavailable_ = true;
                if (auto nc = controller()) nc->play(queue, positionMs);
            }
            return;
        }
        platform::AudioOutputBackend* backend = backendPtr();
        const uint32_t grantedRate = backend->getConfig().sampleRate;
        const uint8_t grantedCh = backend->getConfig().channels;
        if (grantedRate != rate || grantedCh != ch)
            logInfo(kTag, "Device capped: requested %d Hz / %u ch, got %d Hz / %u ch",
                    static_cast<int>(rate), static_cast<unsigned>(ch),
                    static_cast<int>(grantedRate), static_cast<unsigned>(grantedCh));
        buildMixerAndController(grantedRate, grantedCh);
        c.reset();
        mixer.reset();
        dressRealtimeMixer();
        auto fresh = mixerStream();
        if (fresh) fresh->pause(0);
        if (!backend->start()) {
            logError(kTag, "Failed to start audio backend");
            reportError(kErrorBackendStart);
        }
        if (fresh) fresh->outputBackend = backend;
        if (playing && queue) {
            reactivateAudio();
            auto nc = controller();
            if (!nc || !nc->play(queue, positionMs))
                logError(kTag, "Failed to resume playback after audio backend rebuild");
        }
        if (fresh) fresh->resume(kRebuildFadeMs);
        backendRebuildInProgress_ = false;
        rebuilt = true;
    });
    return rebuilt;
}

}  // namespace player
