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

void BriskenSession::setSampleRateMode(uint8_t mode, uint32_t sampleRate) {
    output_.storeSampleRateMode(mode, sampleRate);
    auto c = controller();
    if (!c) return;
    // The controller takes the settings in call order and, when playing, reconfigures its
    // pipeline at a safe point.
    const SessionOutput::Format f = output_.format();
    c->setOutputFormat(mode, f.fixedSampleRate, f.channelMode, f.channels);
    // The other half of the format is read when the rebuild runs: a rebuild asked for just
    // before (a channel count fixed a moment ago) may not have run yet.
    if (mode == 0 && sampleRate != 0) maybeRebuildIfIdle(sampleRate, 0);
}

void BriskenSession::setChannelMode(uint8_t mode, uint8_t channels) {
    output_.storeChannelMode(mode, channels);
    auto c = controller();
    if (!c) return;
    const SessionOutput::Format f = output_.format();
    c->setOutputFormat(f.sampleRateMode, f.fixedSampleRate, mode, f.channels);
    if (mode == 0 && channels != 0) maybeRebuildIfIdle(0, channels);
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
            output_.setRebuildInProgress(true);
            c->stopForRebuild();
        }
        if (mixer) mixer->stop();
        std::unique_ptr<platform::AudioOutputBackend> old = output_.takeBackend();
        if (old) old->stop();
        old.reset();

        const uint32_t rate =
            mixer ? mixer->getFormat().sampleRate : output_.format().fixedSampleRate;
        const uint8_t ch = mixer ? mixer->getFormat().channels : output_.format().channels;
        // Started only once the new real-time mixer is connected to it.
        if (!createAudioBackend(rate, ch, false, true)) {
            // The old chain is stopped for good: a fresh one takes the session's reports
            // again, and playback waits in the open retry until the device is back (the
            // failure was reported once, above).
            output_.setRebuildInProgress(false);
            buildMixerAndController(rate, ch);
            c.reset();
            mixer.reset();
            dressRealtimeMixer();
            if (playing && queue) {
                output_.markUnavailable();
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
        output_.setRebuildInProgress(false);
        rebuilt = true;
    });
    return rebuilt;
}

}  // namespace player
