#include <chrono>
#include <thread>

#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/session/brisken_session.h"

namespace player {

namespace {
constexpr const char* kTag = "Session";
constexpr uint32_t kSwitchFadeMs = 50;
constexpr auto kSwitchFadeWait = std::chrono::milliseconds(60);
}  // namespace

bool BriskenSession::setOutputDevice(const std::string& uid, uint32_t sampleRate,
                                     uint8_t bitsPerSample, bool isFloat) {
    const std::string pinned = devices_.pin(uid);
    bool ok = true;
    const platform::AudioDeviceFormat format{sampleRate, bitsPerSample, isFloat};
    onLoopSync([&] { ok = switchOutputDevice(pinned, sampleRate ? &format : nullptr); });
    return ok;
}

// Engine loop.
bool BriskenSession::switchOutputDevice(const std::string& pinned,
                                        const platform::AudioDeviceFormat* format) {
    platform::AudioOutputBackend* backend = backendPtr();
    if (!backend) return true;  // the next creation opens the pinned device
    auto c = controller();
    auto mixer = mixerStream();
    const auto queue = currentQueue();
    const bool playing = c && c->isPlaying();
    const bool active = c && (c->isPlaying() || c->isPaused());
    const uint32_t positionMs = c ? c->getPositionMs() : 0;
    const bool faded = mixer && active;
    if (faded) {
        mixer->pause(kSwitchFadeMs);
        std::this_thread::sleep_for(kSwitchFadeWait);
    }
    if (format) {
        // An exact device format: the chain is built anew around it.
        if (active) c->stop();
        if (mixer) mixer->stop();
        if (const std::string old = backend->getDeviceUID(); !old.empty())
            output_.rateCache().invalidate(old);
        if (mixer) mixer->outputBackend = nullptr;
        if (!backend->setOutputDevice(pinned, format)) return false;
        backend->setRequestedDevice(pinned);  // what a later recovery reopens
        backend->stop();  // the new real-time mixer is connected while the device is halted
        buildMixerAndController(format->sampleRate, backend->getConfig().channels);
        c.reset();  // the old controller goes now, before anything it queued can run
        mixer.reset();
        dressRealtimeMixer();
        applyDacSettling();
        auto fresh = mixerStream();
        if (fresh) fresh->pause(0);
        if (!backend->start()) logError(kTag, "Failed to start audio backend");
        if (fresh) fresh->outputBackend = backend;
        if (playing && queue) {
            reactivateAudio();
            if (auto nc = controller()) nc->play(queue, positionMs);
        }
        if (fresh) fresh->resume(kSwitchFadeMs);
        return true;
    }
    if (const std::string old = backend->getDeviceUID(); !old.empty())
        output_.rateCache().invalidate(old);
    if (!backend->setOutputDevice(pinned, nullptr)) {
        if (faded) mixer->resume(kSwitchFadeMs);
        return false;
    }
    backend->setRequestedDevice(pinned);
    applyDacSettling();
    if (mixer) {
        const auto& bc = backend->getConfig();
        const AudioFormat f = mixer->getFormat();
        if (bc.sampleRate != f.sampleRate || bc.channels != f.channels)
            reconfigureForBackend(bc.sampleRate, bc.channels);
    }
    if (faded) mixer->resume(kSwitchFadeMs);
    return true;
}

}  // namespace player
