/*
 * Assembles one player from its parts, brings up its audio and takes it apart again in a fixed
 * order. Parts that do not hold each other directly are joined by hooks, lambdas that call back
 * into the session, which passes the call on. Construction ends with the mixer, the controller and
 * the saved settings; destruction does most of its work on the engine loop while the caller waits.
 * The controller is published as an atomic shared pointer, so readers take their own copy and must
 * cope with null.
 */
#include "engine/session/brisken_session.h"
#include "engine/session/session_mesh_link.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "engine/analysis/analysis_result.h"
#include "engine/analysis/track_analyzer.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/state/app_state_cache.h"

namespace player {

namespace {
constexpr const char* kTag = "Session";
constexpr uint32_t kShutdownFadeMs = 50;
// Bounds the whole wait at twenty times the fade; a device that stops reading can end it sooner.
constexpr auto kShutdownFadeLimit = std::chrono::milliseconds(1000);
}  // namespace

// Members are built in the header's declaration order. Most hooks look a part up only when called,
// so source_ can be given hooks to persistence_, which is built later, as long as nothing calls
// them during construction. meshHooks() is the exception: it reads meshLink_ at once, so meshLink_
// must be declared before mesh_.
BriskenSession::BriskenSession(SessionEngine* engine, const Config& config)
    : context_(config.loop),
      engine_(engine),
      name_(config.name),
      config_(config),
      lyrics_(context_, [this] { return currentClient(); }),
      source_(context_, engine, config.preferredServerId, sourceHooks()),
      output_(context_, engine,
              {config.channelMode, config.channels, config.sampleRateMode, config.fixedSampleRate,
               config.resamplerQuality, config.dsdFilterCutoff},
              config.idleReleaseMs, config.audioBackendFactory, outputHooks()),
      devices_(context_, engine, output_, config.deviceEnumeratorFactory, config.outputDeviceUid),
      timing_(context_, output_, [this] { return controller(); }),
      equaliser_(
          context_, engine,
          {[this] { return output_.equaliser(); },
           [this](const std::function<void(QuorvaneBridge*)>& work) { withMeshBridge(work); }}),
      queue_(context_, queueHooks()),
      seekprints_(engine, config.loop, [this] { return trackAnalyzer_.get(); }),
      persistence_(context_, engine, queue_, persistenceHooks()),
      live_(context_, engine, output_.chain(), config.channels, liveHooks()),
      overlay_(overlaySources()),
      meshLink_(std::make_unique<SessionMeshLink>(*this)),
      mesh_(context_, engine, meshHooks()) {
    AppStateCache* cache = engine_ ? engine_->appStateCache() : nullptr;
    // Without an engine or its cache there is no analyzer, even when the setting asks for one, so
    // every use of trackAnalyzer_ has to allow for null.
    if (cache && config_.enableTrackAnalysis) {
        trackAnalyzer_ = config_.loop ? std::make_unique<TrackAnalyzer>(cache, config_.loop)
                                      : std::make_unique<TrackAnalyzer>(cache);
        const std::string cacheDir = engine_->cacheDir();
        if (!cacheDir.empty()) trackAnalyzer_->audioCacheDir = cacheDir + "/media";
        Alive alive = context_.alive();
        // The callback holds its own handle on the liveness flag and tests it before touching the
        // session, so a result that finds it cleared is dropped.
        trackAnalyzer_->resultCallback = [this, alive](size_t index, const AnalysisResult& r) {
            if (alive->load()) analysisCompleted(index, r);
        };
    }
    initAudio();
}

void BriskenSession::initAudio() {
    // Comes first because the volume, equaliser and repeat steps below look up the mixer or the
    // controller and skip their work when they find none.
    buildMixerAndController(output_.format().fixedSampleRate, output_.format().channels);
    devices_.watchDevices();
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    if (prefs) {
        const std::string id = prefs->ensureClientIdentifier();
        engine_->setClientIdentifier(id);
        logInfo(kTag, "Using clientIdentifier: %s", id.c_str());
    }
    if (config_.companionPort != 0) buildCompanion();
    restoreVolumeAndEq();
    if (auto c = controller(); prefs && c) {
        c->transportSettings().setSkipDisablesRepeatOne(prefs->skipDisablesRepeatOne());
        applyRepeatMode(prefs->repeatMode());
    }
}

void BriskenSession::restoreVolumeAndEq() {
    Preferences* prefs = engine_ ? engine_->preferences() : nullptr;
    if (!prefs) return;
    // Only two booleans leave the lambda, so the realtime pointer is not used after withRealtime
    // returns. Without a mixer both are false and nothing is restored.
    const auto [hasMixer, hasEq] = output_.chain().withRealtime([](OutputChain::Realtime* rt) {
        return std::pair<bool, bool>(rt != nullptr, rt && rt->equalizer());
    });
    if (hasMixer) {
        const uint8_t volume = prefs->masterVolume();
        // A saved 100 needs no call and leaves the mixer at its built level; a saved 35 is applied
        // and logged.
        if (volume < 100) {
            setMasterVolume(volume);
            logInfo(kTag, "Restored volume: %d%%", volume);
        }
    }
    // Saved settings win; the mesh's equaliser is tried only when the preferences hold none.
    if (hasEq) {
        if (prefs->hasEqSettings())
            restoreEqFromPrefs();
        else
            importQuorvaneEQ();
    }
}

BriskenSession::~BriskenSession() {
    // Ends the life before anything is dismantled, so callbacks that test the flag, such as the
    // analyzer's, stop entering the session.
    context_.endLife();
    // Waits for a running lyrics fetch while the loop that carries its request still runs;
    // a track change the loop reports meanwhile finds no lyrics.
    lyrics_.shutDown();
    // Everything below touches loop-owned state (timers, the companion's server, the
    // transfer engine), so it runs on the loop; the caller waits.
    onLoopSync([this] {
        timing_.cancelWatch();
        timing_.cancelCalibrations();
        // A retry left pending could try to open the device again after the output has been shut
        // down.
        output_.cancelOpenRetry();
        // The mesh and the receiver still use the chain as they stop.
        stopQuorvane();
        live_.stopOnLoop();
        // Must run while the controller is still published, since persistence_ reads it through
        // its controller hook.
        saveSessionNow();
        cancelIdleTimer();
        // These local references keep both objects alive through the steps below, and each is
        // released by hand once its users have stopped.
        std::shared_ptr<PlaybackController> controller = this->controller();
        std::shared_ptr<Mixer> mixer = output_.mixer();
        // A paused stream is already silent: only audible playback is faded out.
        if (mixer && controller && controller->isPlaying() && !controller->isPaused()) {
            mixer->pause(kShutdownFadeMs);
            // The fade is over once the device has played it: the mix has faded to silence
            // where the device reads it, and the device has played out what it read by then.
            // A device that stops taking frames holds the quit for a bound only.
            const auto start = std::chrono::steady_clock::now();
            // The allowance grows with the output latency: 20.3 ms rounds up to 21, giving 50 + 2
            // * 21 = 92 ms without a newly read frame before the wait is given up.
            const auto stalled = std::chrono::milliseconds(
                50 + 2 * static_cast<long>(std::ceil(getAudioLatencyMs())));
            auto lastRead = start;
            uint64_t read = mixer->deviceReadFrames();
            uint64_t fadeEnd = 0;
            bool faded = false;
            for (auto now = start; now - start < kShutdownFadeLimit && now - lastRead < stalled;
                 now = std::chrono::steady_clock::now()) {
                // The mark is taken once, at the first silent pass. Taking it again on later
                // passes would keep moving the target ahead of what has been heard.
                if (!faded && mixer->masterFadeSilent()) {
                    faded = true;
                    fadeEnd = mixer->deviceReadFrames();
                }
                if (faded && mixer->heardThrough(fadeEnd)) break;
                // Any change in the count shows that the device is still reading and restarts the
                // stall allowance, but not the overall limit.
                if (const uint64_t r = mixer->deviceReadFrames(); r != read) {
                    read = r;
                    lastRead = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        // Set before stop(), so that whatever the stop triggers already sees the session as
        // closing.
        shuttingDown_ = true;
        if (controller) controller->transport().stop();
        // The mixer's underrun hook tells the controller's observers (the companion and
        // this session) on the mixer's fill thread: cut it, and wait for a call in progress,
        // before they go. Nothing is locked here that the hook takes.
        if (mixer) mixer->cutUnderrunCallback();
        // The companion goes while the local reference still holds the controller, so the
        // controller cannot vanish during the companion's own stop.
        if (companion_) {
            companion_->stop();
            companion_.reset();
        }
        // New readers get null from here on. A thread that took its copy earlier can keep the
        // controller alive a little beyond the reset below.
        std::atomic_store(&controller_, std::shared_ptr<PlaybackController>());
        controller.reset();
        // Waits for a running lookup, and must precede the analyzer's reset because seekprints_
        // reaches the analyzer through a raw pointer.
        stopSeekprints();
        if (trackAnalyzer_) {
            trackAnalyzer_->cancelAll();
            trackAnalyzer_.reset();
        }
        mixer.reset();
        output_.shutDown();
        // Released in the order member destruction would use, the reverse of their declaration.
        // From here the source's httpLoop hook answers null.
        httpLoop_.reset();
        curlMulti_.reset();
    });
}

SessionSource::Hooks BriskenSession::sourceHooks() {
    SessionSource::Hooks h;
    h.savedServer = [this] { return persistence_.savedServer(); };
    h.adoptSaved = [this](const std::string& machineId, const std::string& url) {
        persistence_.adoptSavedServer(machineId, url);
    };
    h.setSaved = [this](const std::string& machineId, const std::string& url) {
        persistence_.setSavedServer(machineId, url);
    };
    // Asked afresh on each call, because the pointer is null whenever no HTTP loop exists; callers
    // should not keep it.
    h.httpLoop = [this]() -> platform::HttpEventLoop* { return httpLoop_.get(); };
    h.companionBrowser = [this]() -> std::shared_ptr<PlexMediaBrowser> {
        return companion_ ? companion_->browser() : nullptr;
    };
    return h;
}

SessionPersistence::Hooks BriskenSession::persistenceHooks() {
    SessionPersistence::Hooks h;
    h.controller = [this] { return controller(); };
    h.ownClient = [this] { return currentClient(); };
    // Goes through source_, so a client made for a saved session is built the same way as the
    // session's other clients.
    h.makeClient = [this](const PlexMediaBrowser::Config& config, const std::string& machineId) {
        return createBrowser(config, machineId);
    };
    h.renewSeekprints = [this] { makeSeekprintCache(); };
    h.fetchSeekprint = [this](const std::string& machineId, const std::string& key,
                              const std::string& streamId) {
        seekprints_.fetch(machineId, key, streamId);
    };
    h.serverChanged = [this](const std::shared_ptr<PlexMediaBrowser>& browser) {
        if (companion_) companion_->setBrowser(browser);
    };
    return h;
}

SessionOutput::Hooks BriskenSession::outputHooks() {
    SessionOutput::Hooks h;
    h.controller = [this] { return controller(); };
    // Reports a need for sound that the play queue knows nothing about: sending to a remote, or a
    // live stream.
    h.otherNeedsSound = [this] { return live_.remoteSendActive() || live_.needsSound(); };
    // True asks for the quiet restore, meant for a rebuild rather than the start-up.
    h.restoreEqualiser = [this] { restoreEqFromPrefs(true); };
    h.mixersRebuilt = [this] { live_.reapplyRouting(); };
    h.deviceOpened = [this] {
        live_.publishDeviceQueue();
        timing_.armWatch();
    };
    h.mixerRateChanged = [this](uint32_t rate) {
        notifyObservers([rate](Observer& o) { o.onSessionMixerRateChanged(rate); });
    };
    h.latencyKnown = [this](uint32_t rate, float latencyMs) {
        notifyVizAudioDelay(rate, latencyMs);
    };
    h.pinnedDevice = [this] { return devices_.pinned(); };
    // Listeners are told only when the choice really moved to the default device; the answer goes
    // back to the output either way.
    h.followDefaultIfGone = [this](const std::string& requested) {
        const bool adopted = devices_.followDefaultIfGone(requested);
        if (adopted) devices_.notifyChanged();
        return adopted;
    };
    h.deviceLost = [this] { devices_.recoverLost(); };
    h.buildController = [this](uint32_t rate, uint8_t ch) { buildMixerAndController(rate, ch); };
    h.hasQueue = [this] { return currentQueue() != nullptr; };
    h.replay = [this](uint32_t positionMs, bool bringUpDevice) {
        return queue_.replay(positionMs, bringUpDevice);
    };
    return h;
}

LiveInput::Hooks BriskenSession::liveHooks() {
    LiveInput::Hooks h;
    h.reactivateAudio = [this] { reactivateAudio(); };
    h.releaseWhenIdle = [this] {
        if (isEffectivelyIdle()) armIdleTimer();
    };
    // When sending starts, the idle timer is cancelled before the device is acquired, so a release
    // already pending cannot take it away again. When sending ends, the timer is armed only if
    // nothing else keeps the output busy.
    h.holdDevice = [this](bool sending) {
        if (sending) {
            cancelIdleTimer();
            ensureAudioAcquired();
        } else if (isEffectivelyIdle()) {
            armIdleTimer();
        }
    };
    h.volumeShown = [this](uint8_t step) {
        if (companion_) companion_->setReportedVolume(step);
    };
    h.streamChanged = [this] { onMeshChanged(); };
    return h;
}

SessionMesh::Hooks BriskenSession::meshHooks() {
    SessionMesh::Hooks h;
    // One link object fills both roles. mesh_ gets raw pointers to it, which stay valid because
    // mesh_ is declared after meshLink_ and so destroyed first.
    h.session = meshLink_.get();
    h.observer = meshLink_.get();
    // Looked up on each call, since the companion may be absent and is removed during teardown.
    h.companion = [this] { return companion_.get(); };
    h.seed = [this](QuorvaneBridge& bridge) { meshLink_->seed(bridge); };
    return h;
}

int BriskenSession::getActiveLyricLine() const {
    auto c = controller();
    // Without a controller there is no position to match, so the answer is -1.
    return c ? lyrics_.activeLine(c->getPositionMs()) : -1;
}

std::shared_ptr<PlaybackController> BriskenSession::controller() const {
    return std::atomic_load(&controller_);
}

void BriskenSession::analysisCompleted(size_t index, const AnalysisResult& result) {
    if (!result.valid) return;
    auto queue = currentQueue();
    if (!result.seekprint.empty() && queue) {
        // A seekprint is filed under server and rating key, so an index with no item, or an item
        // without a rating key, stores nothing.
        if (auto item = queue->getItem(index); item && !item->ratingKey.empty())
            seekprints_.put(item->machineId, item->ratingKey, result.seekprint);
    }
    // Sent for every valid result, even when no seekprint was stored. It is posted rather than run
    // here, so the controller takes it from its own event queue.
    if (auto c = controller()) c->postEvent(PlaybackController::EventType::RecomputeOverlap, {});
}

}  // namespace player
