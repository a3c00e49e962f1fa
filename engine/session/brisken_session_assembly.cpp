/*
 * Builds the mixers, fills a controller configuration from the engine's tuning, the preferences
 * and the output format, and publishes a new PlaybackController as the session's own. The mixer
 * comes first because the controller is constructed on it. The configuration's callbacks lead back
 * into the session and its output_, so they may only run while the session is alive.
 */
#include "engine/analysis/track_analyzer.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"

namespace player {

void BriskenSession::buildMixerAndController(uint32_t sampleRate, uint8_t channels) {
    const SessionEngine::Tuning tuning = engine_ ? engine_->tuning() : SessionEngine::Tuning{};
    // A null mixer ends the build here, which leaves the previous controller_ and its connections
    // in place.
    auto mixer = output_.buildMixers(sampleRate, channels);
    if (!mixer) return;

    PlaybackController::Config c;
    c.overlap.targetLufs = -14.0f;
    c.overlap.sweetFades = true;
    c.overlap.loudnessLeveling = true;
    c.overlap.sweetFadeMaxSec = 15.0f;
    const std::string cacheDir = engine_ ? engine_->cacheDir() : std::string();
    // The directory "/x" gives "/x/media"; otherwise the Config default stays.
    if (tuning.diskCache && !cacheDir.empty()) c.cacheDirectory = cacheDir + "/media";
    c.cacheMaxBytes = tuning.cacheMaxBytes;
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    if (prefs) {
        const auto raw = prefs->getRaw("cache.precacheCount");
        // A missing or non-numeric value gives 2.
        c.precacheCount = raw && raw->is_number() ? raw->get<uint64_t>() : 2;
        // Evaluated on each call, so it follows later preference changes. The cast comes before
        // the multiplication to keep the product in 64 bits: 512 gives 524288.
        c.precacheSpeedLimit = [prefs] {
            return static_cast<int64_t>(prefs->precacheSpeedLimitKbps()) * 1024;
        };
    }
    c.decoderBufferKb = tuning.decoderBufferKb;
    const SessionOutput::Format format = output_.format();
    c.sampleRateMode = format.sampleRateMode;
    c.sampleRate = format.fixedSampleRate;
    c.channelMode = format.channelMode;
    c.channels = format.channels;
    c.resamplerQuality = format.resamplerQuality;
    c.dsdFilter = format.dsdFilterCutoff;
    c.rebuildAudio = [this](uint32_t rate, uint8_t ch) {
        return rebuildAudioInfra(rate, ch, false);
    };
    c.deviceMaxChannels = [this] { return output_.deviceChannelLimit(); };
    c.negotiateRate = [this](uint32_t rate) { return output_.negotiateRate(rate); };
    c.ensureAudio = [this](uint32_t, uint8_t) {
        ensureAudioAcquired();
        // A stream opened while paused (a restored session's, a seek's) takes the device
        // without a pause that would let it go when idle: the device would run on until Play.
        if (isEffectivelyIdle()) armIdleTimer();
    };
    c.eventLoop = config_.loop;
    // Created once and kept across rebuilds. httpLoop_ holds a raw pointer to curlMulti_, so the
    // order matters.
    if (config_.loop && !curlMulti_) {
        curlMulti_ = std::make_unique<CurlUvMulti>(*config_.loop);
        httpLoop_ = std::make_unique<UvHttpEventLoop>(config_.loop, curlMulti_.get());
    }
    c.curlMulti = curlMulti_.get();

    auto controller = std::make_shared<PlaybackController>(mixer, c);
    // Observers and analyzer are attached before the exchange, so whoever loads controller_ finds
    // them connected.
    controller->addObserver(this);
    if (companion_) controller->addObserver(companion_.get());
    if (trackAnalyzer_) controller->setTrackAnalyzer(trackAnalyzer_.get());
    // The old controller is released after the swap: its destructor joins threads.
    std::shared_ptr<PlaybackController> oldController =
        std::atomic_exchange(&controller_, controller);
    if (companion_) companion_->setController(controller);
    output_.chain().attachMixer();
}

}  // namespace player
