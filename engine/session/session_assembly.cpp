/*
 * Builds a complete playback chain for a rate and channel count: a mixer, the real-time mixer that
 * takes it as input and is connected to the back end, and a controller configured from tuning,
 * preferences and the session's atomics. The new chain is wired up first and then swapped in under
 * chainMutex_, while the old one is released outside the lock. The controller's config holds
 * callbacks into the session, so a later format change comes back through rebuildAudioInfra.
 */
#include <cmath>

#include "engine/analysis/track_analyzer.h"
#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/audio/output/output_session_rules.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"
#include "engine/session/session_rules.h"

namespace player {

namespace {
constexpr const char* kTag = "Session";
}

void BriskenSession::buildMixerAndController(uint32_t sampleRate, uint8_t channels) {
    const SessionEngine::Tuning tuning = engine_ ? engine_->tuning() : SessionEngine::Tuning{};
    platform::AudioOutputBackend* backend = backendPtr();
    const uint32_t callbackFrames = backend ? backend->getCallbackFrames() : 0;
    const uint64_t bufferMs =
        session_rules::mixerBufferMs(tuning.mixerBufferMs, sampleRate, callbackFrames);
    // The device's reads wake the fill thread once a few of its periods are free, not at
    // every period.
    auto mixer = Mixer::create(
        {tuning.maxMixerInputs, bufferMs, sampleRate, channels,
         mixerRefillMarkMs(static_cast<uint32_t>(bufferMs), sampleRate, callbackFrames)});
    // Giving up here leaves the current chain untouched, since no member has been changed yet.
    if (!mixer) return;
    mixer->start();
    mixer->outputBackend = backend;

    auto rt = std::make_unique<RealtimeMixer<double>>();
    rt->addInput(mixer);
    rt->setEqualizer(std::make_unique<BiquadEQ>(sampleRate, true));
    if (backend) rt->connectOutput(*backend);
    RealtimeMixer<double>* rtRaw = rt.get();
    // The hook holds a bare pointer to the real-time mixer, so it has to be cleared before that
    // object goes.
    mixer->levelingGainObserver = [rtRaw](float dB) { rtRaw->setVizBoostDb(dB); };

    PlaybackController::Config c;
    c.overlap.targetLufs = -14.0f;
    c.overlap.sweetFades = true;
    c.overlap.loudnessLeveling = true;
    c.overlap.sweetFadeMaxSec = 15.0f;
    const std::string cacheDir = engine_ ? engine_->cacheDir() : std::string();
    if (tuning.diskCache && !cacheDir.empty()) c.cacheDirectory = cacheDir + "/media";
    c.cacheMaxBytes = tuning.cacheMaxBytes;
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    if (prefs) {
        const auto raw = prefs->getRaw("cache.precacheCount");
        // A missing or non-numeric preference gives 2; a stored 0 is a number and stays 0.
        c.precacheCount = raw && raw->is_number() ? raw->get<uint64_t>() : 2;
        // Evaluated at each call, so a changed limit applies without a new controller: 500 becomes
        // 512000. The preferences must outlive the controller.
        c.precacheSpeedLimit = [prefs] {
            return static_cast<int64_t>(prefs->precacheSpeedLimitKbps()) * 1024;
        };
    }
    c.decoderBufferKb = tuning.decoderBufferKb;
    c.sampleRateMode = sampleRateMode_.load();
    c.sampleRate = fixedSampleRate_.load();
    c.channelMode = channelMode_.load();
    c.channels = channels_.load();
    c.resamplerQuality = resamplerQuality_.load();
    c.dsdFilter = dsdFilterCutoff_.load();
    c.rebuildAudio = [this](uint32_t rate, uint8_t ch) {
        return rebuildAudioInfra(rate, ch, false);
    };
    c.deviceMaxChannels = [this]() -> uint8_t {
        // A non-zero session limit wins over the device's own; 0 comes back only when neither the
        // session nor a back end gives a number.
        if (const uint8_t limit = deviceMaxChannels_.load()) return limit;
        platform::AudioOutputBackend* b = backendPtr();
        return b ? b->getDeviceMaxChannels() : 0;
    };
    c.negotiateRate = [this](uint32_t rate) {
        platform::AudioOutputBackend* b = backendPtr();
        return b ? b->clampSampleRate(rate) : rate;
    };
    c.ensureAudio = [this](uint32_t, uint8_t) { ensureAudioAcquired(); };
    c.eventLoop = config_.loop;
    // Made once and kept, so controllers built later share the same transfers object; without a
    // loop the controller gets a null one.
    if (config_.loop && !curlMulti_) {
        curlMulti_ = std::make_unique<CurlUvMulti>(*config_.loop);
        httpLoop_ = std::make_unique<UvHttpEventLoop>(config_.loop, curlMulti_.get());
    }
    c.curlMulti = curlMulti_.get();

    auto controller = std::make_shared<PlaybackController>(mixer, c);
    controller->addObserver(this);
    if (companion_) controller->addObserver(companion_.get());
    if (trackAnalyzer_) controller->setTrackAnalyzer(trackAnalyzer_.get());

    // The old chain is released after the lock: its destructors join threads.
    std::shared_ptr<Mixer> oldMixer;
    // Locals are destroyed in reverse order, so this function lets go of the controller first,
    // then the real-time mixer, and last the mixer it reads from.
    std::unique_ptr<RealtimeMixer<double>> oldRt;
    std::shared_ptr<PlaybackController> oldController;
    {
        std::lock_guard<std::mutex> lock(chainMutex_);
        oldMixer = std::exchange(mixerStream_, mixer);
        oldRt = std::exchange(realtimeMixer_, std::move(rt));
        oldController = std::exchange(controller_, controller);
    }
    if (companion_) companion_->setController(controller);
    // Whoever still holds the old controller may drive the old mixer: its hook must not
    // reach the real-time mixer released below.
    if (oldMixer && oldMixer != mixer) oldMixer->levelingGainObserver = nullptr;
    if (backend) {
        if (mixer->isPaused())
            backend->pause();
        else
            backend->resume();
    }
}

// The lock covers only the read: the pointer stays good just until the loop next replaces the back
// end, so don't keep it across a rebuild.
platform::AudioOutputBackend* BriskenSession::backendPtr() const {
    std::lock_guard<std::mutex> lock(chainMutex_);
    return backend_.get();
}

}  // namespace player
