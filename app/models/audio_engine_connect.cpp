// The engine model's connection: creating the engine, its callbacks and their handlers, the
// start-up restore of the saved settings, and letting go of the engine.

#include <unistd.h>

#include <atomic>
#include <optional>
#include <utility>

#include "app/engine_api/engine_api.h"
#include "app/engine_api/engine_handle.h"
#include "app/models/art_url_rules.h"
#include "app/models/audio_engine.h"
#include "app/models/engine_poll_rules.h"
#include "app/models/engine_poller.h"
#include "app/models/engine_reads.h"
#include "app/models/settings_keys.h"
#include "app/models/settings_restore_rules.h"
#include "app/seam/credential_store.h"
#include "app/seam/main_thread.h"
#include "app/seam/notification_center.h"
#include "app/seam/poll_timer.h"
#include "app/seam/user_defaults.h"
#include "app/seam/work_queue.h"

namespace vorlind {
namespace {

// Carries one engine from creation to release and turns its callbacks into changes of the model's
// state. connect wraps the engine in a shared handle, registers the callbacks, applies the saved
// settings, attaches the caches and starts the poll last; releaseEngine takes this apart in the
// order poll, caches, tap, handle. The track and state callbacks first call followEngine, which
// lets the poll leave its idle pace, and then their own handler. Signal path readings and polled
// snapshots are made on other threads and posted to the main thread, where the model is looked up
// through a weak pointer and the task ends if it is gone.
std::string meshNodeName(const std::string& configured) {
    if (!configured.empty()) return configured;
    char name[256] = {};
    // The buffer is zeroed and the call is given one byte less than its size, so the name stays
    // null-terminated even where it is cut off. A failed call or an empty host name falls through
    // to the fixed name.
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "Vorlind Music";
}

}  // namespace

void AudioEngine::connect(const std::string& url, const std::string& token,
                          const std::string& preferredMachineId) {
    // The guard comes before serverURL is written, so a second connect leaves the address of the
    // running engine alone.
    if (handle) {
        log(2, "connect: already connected");  // one engine per model
        return;
    }
    serverURL = url;
    // Value-initialised, so a field not set below is zero. The three strings are borrowed from the
    // parameters, which stay alive through the call to create.
    BriskenConfig c{};
    c.server_url = url.c_str();
    c.token = token.c_str();
    c.preferred_machine_id = preferredMachineId.c_str();
    c.audio_buffer_ms = 46;
    c.mixer_buffer_ms = 100;
    c.decoder_buffer_kb = 256;
    c.max_mixer_inputs = 8;
    c.enable_disk_cache = true;
    // Without an api raw stays null and no reaper is made. The reaper is created with the first
    // engine and kept in the model, so a connect after a disconnect uses the same one.
    BriskenEngine* raw = config_.api ? config_.api->create(&c) : nullptr;
    if (raw != nullptr && !reaper_) reaper_ = std::make_shared<EngineReaper>();
    // The tap's address goes to the engine below: it lives until the engine is destroyed.
    handle = EngineHandle::adopt(raw, config_.api, reaper_, {tap_});
    if (!handle) {
        errorMessage = std::string("Failed to create audio engine");
        if (!delegate.expired()) log(3, "Vorlind Amp error: Failed to create audio engine");
        return;
    }
    EngineApi& api = handle->api();
    // Registered before the settings, the device and the session are restored, so that a change
    // these steps cause reaches the handlers. There is no poll timer at this point, which is why
    // onTrack and updatePollPace test for one.
    registerCallbacks();
    isConnected = true;
    syncPollInputs();

    // Two requests for the list: the first takes the servers as the engine has them, the second,
    // posted to the main thread, has them refreshed. With empty completions the results just fill
    // allServers and serviceServers.
    fetchServers({});
    config_.mainThread->post([weak = weakSelf()] {
        if (auto model = weak.lock()) model->refreshServers({});
    });
    // The saved settings go in before the device is chosen and the session restored, so both steps
    // meet an engine that already has them.
    restoreSettings();
    if (config_.makeArtCache) artCache = config_.makeArtCache(handle);
    if (config_.makePaletteCache) paletteCache = config_.makePaletteCache(handle);
    api.setVisualizerTap(raw, &VisualizerTap::trampoline, tap_.get());
    api.setDeviceChangedCallback(raw, [weak = weakSelf()] {
        if (auto model = weak.lock()) {
            model->followEngine();
            model->onDeviceChanged();
        }
    });
    // The saved choice is applied first; where no uid is stored, the refresh after it takes over
    // the device that the engine then reports.
    restoreOutputDevice();
    refreshOutputDevices();
    // A restored session supplies the position and the machine id before the first poll pass.
    // Without one both keep the values they had.
    if (api.restoreSession(raw)) {
        playbackState.positionMs = api.getCachedPositionMs(raw);
        std::lock_guard<std::mutex> lock(handle->readLock());
        machineId = api.getMachineId(raw);
    }
    api.startCompanion(raw);
    api.startQuorvane(raw, meshNodeName(config_.meshName).c_str());
    // Brings no mesh data itself: it quickens the poll and posts meshStateChanged, while the
    // sender's now-playing arrives with the snapshots, through applyPolled.
    setMeshChangedCallback([weak = weakSelf(), center = &notifications()] {
        if (auto model = weak.lock()) model->followEngine();
        center->post(meshStateChanged);
    });
    // Started last, so the first pass reads an engine whose settings, device and session have been
    // restored.
    startPolling();
}

// Needs a handle, which connect has checked before calling. The lambdas hold the model weakly
// because the model itself holds the engine through the handle: a strong pointer here would close
// a circle and keep both alive.
void AudioEngine::registerCallbacks() {
    EngineApi& api = handle->api();
    BriskenEngine* raw = handle->raw();
    const std::weak_ptr<AudioEngine> weak = weakSelf();
    // Each callback also brings the poll's next passes at once: paused or stopped, the poll
    // sleeps until the engine says something changed.
    api.setTrackCallback(raw, [weak](const BriskenTrackInfo& info) {
        if (auto model = weak.lock()) {
            model->followEngine();
            model->onTrack(info);
        }
    });
    api.setStateCallback(raw, [weak](bool playing, bool paused) {
        if (auto model = weak.lock()) {
            model->followEngine();
            model->onState(playing, paused);
        }
    });
    // Arrives on an engine thread: it only hands over to the main thread, where the model is
    // looked up (never owned here, so it is never let go of on that thread).
    api.setVizAudioDelayCallback(raw, [weak, main = config_.mainThread](uint32_t, float) {
        main->post([weak] {
            auto model = weak.lock();
            if (model && model->visualizerReconfigureCallback)
                model->visualizerReconfigureCallback();
        });
    });
    api.setErrorCallback(raw, [weak](const char* code) {
        // The local strong reference keeps the model alive through onError, which for one code
        // lets go of the engine.
        if (auto model = weak.lock()) model->onError(code);
    });
    api.setSignalPathCallback(raw, [weak] {
        auto model = weak.lock();
        if (!model) return;
        model->followEngine();
        if (model->handle) model->readSignalPathLater(model->userQueue(), true, true);
    });
}

// Deciding and applying are kept apart: planRestore works out from the stored settings what is to
// be set, and the lines below send what the plan holds. A value missing from the plan is not sent,
// so the engine keeps its own.
void AudioEngine::restoreSettings() {
    namespace rules = settings_restore_rules;
    if (!config_.defaults) return;
    EngineApi& api = handle->api();
    BriskenEngine* h = handle->raw();
    const rules::RestorePlan p = rules::planRestore(rules::readStoredSettings(*config_.defaults));
    if (p.sampleRateMode)
        api.setSampleRateMode(h, p.sampleRateMode->first, p.sampleRateMode->second);
    if (p.resamplerQuality) api.setResamplerQuality(h, *p.resamplerQuality);
    if (p.dsdFilterCutoff) api.setDsdFilterCutoff(h, *p.dsdFilterCutoff);
    // A planned name goes to the engine. Otherwise, if the plan asks for it, the name travels the
    // other way and the engine's is stored in the defaults; nothing is stored when the engine
    // gives none.
    if (p.playerName) {
        api.setPlayerName(h, p.playerName->c_str());
    } else if (p.adoptEngineName) {
        if (auto name = api.getPlayerName(h))
            config_.defaults->setString(settings_keys::kPlayerName, *name);
    }
    if (p.loudnessLeveling) api.setLoudnessLeveling(h, *p.loudnessLeveling);
    if (p.exclusiveMode) api.setExclusiveMode(h, *p.exclusiveMode);
    if (p.sweetFades) api.setSweetFades(h, *p.sweetFades);
    if (p.sweetFadeMaxMs) api.setSweetFadeMaxMs(h, *p.sweetFadeMaxMs);
    if (p.pauseFadeMs) api.setPauseFadeMs(h, *p.pauseFadeMs);
    if (p.resumeFadeMs) api.setResumeFadeMs(h, *p.resumeFadeMs);
    if (p.seekFadeMs) api.setSeekFadeMs(h, *p.seekFadeMs);
    if (p.dacSettlingDelayMs) api.setDacSettlingDelayMs(h, *p.dacSettlingDelayMs);
    if (p.ovraBufferMs) api.setOvraBufferMs(h, *p.ovraBufferMs);
}

// Sets the track's fields and the art address, announces them, and then starts the slower work:
// picture, upcoming list, signal path and prefetch. The delegate hears of the track at the end,
// and again from applyAlbumArt and storeSignalPath when their results come in. Null texts in the
// record become empty strings, so the steps below test for empty alone.
void AudioEngine::onTrack(const BriskenTrackInfo& info) {
    auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    isLoadingQueue = false;
    // A new track brings a new position, seekprint and upcoming list: read now, also at the
    // idle pace (a track changed while paused).
    if (pollTimer) pollTimer->tickNow();
    trackTitle = text(info.title);
    trackArtist = text(info.artist);
    trackAlbumArtist = text(info.album_artist);
    trackAlbum = text(info.album);
    trackRatingKey = text(info.rating_key);
    trackParentRatingKey = text(info.parent_rating_key);
    trackGrandparentRatingKey = text(info.grandparent_rating_key);
    log(1, "trackCallback ratingKey='" + trackRatingKey + "' parentKey='" + trackParentRatingKey +
               "' grandparentKey='" + trackGrandparentRatingKey + "'");
    durationMs = info.duration_ms;
    trackQueueIndex = info.queue_index;
    trackQueueCount = info.queue_count;
    currentThumbPath = text(info.thumb_path);

    const std::string trackMachine = text(info.machine_id);
    std::string url;
    // A track that names its machine gets that server's address. One that does not is taken to
    // belong to the connected server, whose id is read afresh from the engine; an empty answer
    // leaves machineId as it was.
    if (!trackMachine.empty()) {
        currentTrackMachineId = trackMachine;
        url = serverURLFor(trackMachine);
    } else {
        if (handle) {
            // The lock ends with this block, so it is not held when authTokenFor goes through the
            // same handle further down.
            std::lock_guard<std::mutex> lock(handle->readLock());
            std::string engineId = handle->api().getMachineId(handle->raw());
            if (!engineId.empty()) machineId = std::move(engineId);
        }
        currentTrackMachineId = machineId;
        url = serverURL;
    }
    if (url.empty()) url = serverURL;
    const std::string token = authTokenFor(currentTrackMachineId);

    albumArtURL = art_url_rules::artURL(currentThumbPath, url, token, kArtWidth);
    // Cleared before the notification, so that listeners do not see the new title beside the
    // previous track's picture.
    albumArtImage = nullptr;
    notifyChanged();

    if (artCache && !currentThumbPath.empty()) {
        // The cache may answer on the main thread or on another one. On the main thread the
        // picture is applied directly, which saves a pass through the queue; from elsewhere it is
        // posted, because applyAlbumArt changes the model.
        artCache->fetch(currentThumbPath, url, token, currentTrackMachineId, kArtWidth,
                        [weak = weakSelf(), main = config_.mainThread](ArtImageRef image) {
                            auto apply = [weak, image] {
                                if (auto model = weak.lock()) model->applyAlbumArt(image);
                            };
                            if (main->isCurrent())
                                apply();
                            else
                                main->post(apply);
                        });
    }
    // Comes before the prefetch below, which takes its items from the list read here.
    refreshUpcomingTracks();
    if (handle) readSignalPathLater(userQueue(), true, true);

    if (artCache) {
        std::vector<AlbumArtItem> items;
        // Entries without an art address are skipped. For the others the address is turned back
        // into its thumbnail path, since the cache is asked by path, as in the fetch above.
        for (const UpcomingTrack& t : playbackState.upcomingTracks.get()) {
            if (!t.artURL) continue;
            std::string thumb = art_url_rules::thumbPathOfArtURL(*t.artURL);
            // An absolute thumbnail address is its own art address.
            if (thumb.empty()) thumb = *t.artURL;
            items.push_back({std::move(thumb), currentTrackMachineId});
        }
        if (!items.empty()) {
            artCache->prefetch(items, url, token, kArtWidth);
            if (paletteCache) paletteCache->prefetch(artCache, items, url, token);
        }
    }
    if (auto d = delegate.lock()) d->engineDidUpdateTrack(*this);
}

// Tells the delegate once more, because the track notice of onTrack may have gone out while there
// was no picture yet.
void AudioEngine::applyAlbumArt(ArtImageRef image) {
    albumArtImage = std::move(image);
    notifyChanged();
    if (auto d = delegate.lock()) d->engineDidUpdateTrack(*this);
}

// Reached from the engine's state callback and, through applyPolledPlayState, from the poll. The
// old flags are kept because the steps below depend on the change. Going from playing to playing
// and paused notifies and flushes the visualizer; the same report again does neither, though the
// delegate is still told.
void AudioEngine::onState(bool playing, bool paused) {
    const bool wasPlaying = isPlaying;
    const bool wasPaused = isPaused;
    isPlaying = playing;
    isPaused = paused;
    syncPollInputs();
    updatePollPace();
    if (wasPlaying != playing || wasPaused != paused) notifyChanged();
    // A report that nothing plays ends the wait for a queue. Left set, the flag would make
    // applyPolledPlayState and applyToPlaybackState go on returning early.
    if (!playing && isLoadingQueue) isLoadingQueue = false;
    const bool stopped = wasPlaying && !playing;
    const bool becamePaused = !wasPaused && paused;
    if ((stopped || becamePaused) && visualizerFlushCallback) visualizerFlushCallback();
    if (auto d = delegate.lock()) d->engineDidUpdatePlaybackState(*this);
}

// One code has a path of its own: auth_expired removes the stored token and the selected library
// and server, lets go of the engine and leaves errorMessage untouched. The other codes become
// errorMessage as they are.
void AudioEngine::onError(const char* code) {
    if (code == nullptr) return;
    const std::string text(code);
    if (text == "auth_expired") {
        if (config_.credentials) config_.credentials->removeAsync(settings_keys::kAuthToken);
        if (config_.defaults) {
            config_.defaults->remove(settings_keys::kSelectedLibrary);
            config_.defaults->remove(settings_keys::kSelectedServer);
        }
        disconnect();
        return;
    }
    errorMessage = text;
    if (!delegate.expired()) log(3, "Vorlind Amp error: " + text);
}

void AudioEngine::onDeviceChanged() {
    const bool exclusive = config_.defaults &&
                           config_.defaults->getBool(settings_keys::kExclusiveMode).value_or(false);
    // An empty uid stands for the default device. With exclusive mode off it is applied again,
    // without a format, so that the engine takes up the default anew; a device chosen by uid is
    // left alone and just the list is reread.
    if (!exclusive && selectedDeviceUID.get().empty()) selectOutputDevice("", std::nullopt);
    refreshOutputDevices();
}

// The two flags let a caller pick whom the reading reaches: refreshSignalPath notifies the model's
// listeners, the delayed read after a device choice tells the delegate, and the callbacks ask for
// both.
void AudioEngine::storeSignalPath(std::vector<SignalStage> stages, bool notify, bool tellDelegate) {
    signalPath = std::move(stages);
    if (notify) notifyChanged();
    if (tellDelegate) {
        if (auto d = delegate.lock()) d->engineDidUpdateTrack(*this);
    }
}

void AudioEngine::readSignalPathLater(WorkQueue& queue, bool notify, bool tellDelegate) {
    if (!handle) return;
    // The task holds its own reference to the handle, so the handle outlives the reading even if
    // the model lets go of it meanwhile. The model is held weakly and looked up on the main
    // thread, where its fields are written.
    queue.post([h = handle, main = config_.mainThread, weak = weakSelf(), notify, tellDelegate] {
        std::vector<SignalStage> stages = readSignalPath(*h);
        main->post([weak, stages = std::move(stages), notify, tellDelegate]() mutable {
            if (auto model = weak.lock())
                model->storeSignalPath(std::move(stages), notify, tellDelegate);
        });
    });
}

void AudioEngine::refreshSignalPath() { readSignalPathLater(utilityQueue(), true, false); }

// The order matters: the poll ends before its engine is let go, the caches drop their handle, and
// the tap is cleared while the model can still reach the engine. Queued tasks may hold references
// of their own, so the handle can outlive this call. Afterwards handle is empty, which is what
// allows a new connect.
void AudioEngine::releaseEngine() {
    if (pollTimer) pollTimer->cancel();
    pollTimer.reset();
    if (artCache) artCache->detachHandle();
    if (paletteCache) paletteCache->detachHandle();
    // Silenced now; the tap itself stays valid until the engine is destroyed.
    if (handle) handle->api().setVisualizerTap(handle->raw(), nullptr, nullptr);
    handle.reset();
    isConnected = false;
    isPlaying = false;
    isPaused = false;
    syncPollInputs();
    tap_->collect();
}

void AudioEngine::disconnect() { releaseEngine(); }

// Which snapshots of the poll go to the main thread: every one at the active pace; at the
// idle pace only one that differs from the last handed over, so that a paused app with no
// window wakes its main thread only when something moved. The first after a change of pace
// always goes.
struct AudioEngine::PollHandOver {
    // Written on the main thread by startPolling and updatePollPace and read on the poll thread,
    // hence atomic.
    std::atomic<bool> idle{false};
    // Starts out true, so the first snapshot after startPolling goes over even at the idle pace.
    std::atomic<bool> forced{true};
    std::optional<PolledState> last;  // poll thread only

    // Called for each successful reading. At the idle pace, with forced set and the model in
    // agreement, readings A, A, B give yes, no, yes: the first is forced, the second equals last,
    // the third differs.
    bool wanted(const PolledState& state) {
        // Read and cleared in one step: a request that updatePollPace makes after this point stays
        // set for the next reading.
        const bool force = forced.exchange(false);
        if (!idle.load()) {
            // Forgotten at the active pace, so that once the poll is idle again a reading is not
            // held back for equalling one from before.
            last.reset();
            return true;
        }
        // An engine that plays or pauses where the model does not say so always goes: the
        // model takes such a reading once two passes agree on it.
        const bool disagrees =
            state.isPlaying != state.modelWasPlaying || state.isPaused != state.modelWasPaused;
        if (!force && !disagrees && last && *last == state) return false;
        last = state;
        return true;
    }
};

// Gathers the state that pollPeriod chooses from. A mesh that owns the display or an arriving live
// stream counts as playing, so the pace can follow it though the model's own flags say stopped.
// These are plain model fields, so the call belongs on the main thread.
std::chrono::milliseconds AudioEngine::pollPace() const {
    const bool meshPlaying =
        meshOwnsDisplay || engine_poll_rules::liveStreamArrives(playbackState.ovraState.get());
    return engine_poll_rules::pollPeriod(
        {isPlaying, isPaused, playbackState.isBuffering.get(), isLoadingQueue, pollWatched_,
         followPasses_ > 0, meshPlaying},
        {config_.pollPeriod, config_.unwatchedPollPeriod, config_.idlePollPeriod});
}

void AudioEngine::startPolling() {
    syncPollInputs();
    // A new object for each start, so a tick of an earlier timer cannot use up the forced
    // hand-over of this one.
    handOver_ = std::make_shared<PollHandOver>();
    const std::chrono::milliseconds period = pollPace();
    handOver_->idle = period != config_.pollPeriod;
    // The tick runs off the main thread and holds the poller and the hand-over strongly but the
    // model weakly, so the model may go away during a pass. An empty reading from the poller posts
    // nothing.
    pollTimer = std::make_unique<PollTimer>(
        // A tick held up in a busy engine is not waited for long when the model lets go.
        PollTimer::Config{"app-poll", period, std::chrono::milliseconds(500)},
        [poller = poller_, main = config_.mainThread, weak = weakSelf(), handOver = handOver_] {
            std::optional<PolledState> state = poller->poll();
            if (!state || !handOver->wanted(*state)) return;
            main->post([weak, s = std::move(*state)]() mutable {
                if (auto model = weak.lock()) model->applyPolled(std::move(s));
            });
        });
}

void AudioEngine::updatePollPace() {
    // Before startPolling and after releaseEngine there is no timer, and a callback that arrives
    // then changes no pace.
    if (!pollTimer || !handOver_) return;
    const std::chrono::milliseconds period = pollPace();
    const bool idle = period != config_.pollPeriod;
    if (idle == handOver_->idle.load()) return;
    handOver_->idle = idle;
    // Set before the new period takes effect, so the first pass at the new pace finds it.
    handOver_->forced = true;
    pollTimer->setPeriod(period);
}

// Each snapshot applied on the main thread takes one off followPasses_, so a callback quickens the
// poll for a bounded number of passes. A further callback fills the count up again and does not
// add to it.
void AudioEngine::followEngine() {
    followPasses_ = kFollowPasses;
    updatePollPace();
}

void AudioEngine::setPollWatched(bool watched) {
    pollWatched_ = watched;
    updatePollPace();
}

}  // namespace vorlind
