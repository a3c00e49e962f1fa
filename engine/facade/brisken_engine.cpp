/*
 * Sets up the player from its configuration and owns what the sessions share: caches, label store,
 * network monitor, server list and HTTP loop. The constructor prepares these and makes the default
 * session; the server list and HTTP loop are made on first need. Sessions are kept by name under
 * sessionsMutex_, identity and token under identityMutex_. Host callbacks are passed on to the
 * session sessionForCall() gives. Shut-down runs in a strict order: workers, sessions, label
 * flush, then the services tied to the loop.
 */
#include "engine/facade/brisken_engine.h"

extern "C" {
#include <libavutil/log.h>
}

#include <nlohmann/json.hpp>

#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/network_monitor.h"
#include "engine/foundation/preferences.h"
#include "engine/foundation/run_on_loop.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_media_browser_registry.h"
#include "engine/state/app_state_cache.h"
#include "engine/state/play_history_cache.h"
#include "engine/state/single_file_cache.h"

namespace player {

namespace {
constexpr const char* kTag = "Engine";
constexpr uint32_t kDefaultAudioBufferMs = 50;
constexpr uint32_t kDefaultMixerBufferMs = 100;
constexpr uint32_t kDefaultDecoderBufferKb = 256;
constexpr uint32_t kDefaultMaxMixerInputs = 8;
constexpr auto kTeardownLoopWait = std::chrono::seconds(60);

// 0 in the configuration means "not set", so none of these values can be chosen as 0.
uint32_t orDefault(uint32_t value, uint32_t fallback) { return value ? value : fallback; }
}  // namespace

BriskenEngine::BriskenEngine(const BriskenEngineConfig& config)
    : config_(config), prefs_(config.preferences), authToken_(config.authToken) {
    audioBufferMs_ = orDefault(config.audioBufferMs, kDefaultAudioBufferMs);
    mixerBufferMs_ = orDefault(config.mixerBufferMs, kDefaultMixerBufferMs);
    decoderBufferKb_ = orDefault(config.decoderBufferKb, kDefaultDecoderBufferKb);
    maxMixerInputs_ = orDefault(config.maxMixerInputs, kDefaultMaxMixerInputs);
    diskCacheEnabled_ = config.diskCacheEnabled;

    // This level is global to libavutil, so it silences FFmpeg's own log for the whole process,
    // not for this engine alone.
    av_log_set_level(AV_LOG_QUIET);

    if (config_.loop) {
        networkMonitor_ = platform::createNetworkMonitor(*config_.loop);
        logInfo(kTag,
                networkMonitor_
                    ? "Network monitor active (interface-change events enabled)"
                    : "Network monitor unavailable on this platform — using polling fallbacks");
    }

    configDir_ = config_.configDir;
    cacheDir_ = config_.cacheDir;
    // Play history hangs on both folders: without a cache folder it is not made even when a
    // configuration folder is given.
    if (!cacheDir_.empty()) {
        appStateCache_ = std::make_unique<AppStateCache>(cacheDir_);
        int loaded = 0;
        if (SingleFileCache* file = appStateCache_->albumQualityCache()) {
            file->forEach([&](const std::string& key, const nlohmann::json& value) {
                // Leaves only the callback: an entry that is not text is skipped and not counted.
                if (!value.is_string()) return;
                // put() marks no server, so loading does not cause a save.
                albumQuality_.put(key, value.get<std::string>());
                ++loaded;
            });
        }
        if (loaded > 0) logInfo(kTag, "Loaded %d album quality labels", loaded);
        // Without a folder of its own the history would land in the working folder.
        if (!configDir_.empty()) playHistory_ = std::make_unique<PlayHistoryCache>(configDir_);
    }
    // Without a loop no timers are set, and marks wait for an explicit flush. The callbacks
    // capture the loop pointer and not the engine, so the loop must outlive their use.
    if (config_.loop) {
        EventLoop* loop = config_.loop;
        albumQuality_.setTimers({[loop](std::function<void()> task, uint32_t ms) {
                                     return loop->setTimeout(std::move(task), ms);
                                 },
                                 [loop](uint64_t id) { loop->clearTimer(id); }});
    }

    BriskenSession::Config sc;
    // This name is what makes createSession() also fill defaultSession_.
    sc.name = defaultSessionName_;
    sc.channelMode = config_.channelMode;
    sc.channels = config_.channels ? config_.channels : 2;
    // Without preferences the session configuration keeps its own defaults for these four.
    if (prefs_) {
        sc.sampleRateMode = prefs_->sampleRateMode();
        sc.fixedSampleRate = prefs_->fixedSampleRate();
        sc.resamplerQuality = prefs_->resamplerQuality();
        sc.dsdFilterCutoff = prefs_->dsdFilterCutoff();
    }
    sc.companionPort = config_.companionPort;
    sc.enableTrackAnalysis = !configDir_.empty();
    sc.audioBackendFactory = config_.audioBackendFactory;
    sc.deviceEnumeratorFactory = config_.deviceEnumeratorFactory;
    sc.outputDeviceUid = config_.outputDeviceUid;
    sc.idleReleaseMs = config_.idleReleaseMs;
    sc.loop = config_.loop;
    sc.companionDiscoveryBindAddress = config_.companionDiscoveryBindAddress;
    sc.companionDiscoveryPort = config_.companionDiscoveryPort;
    sc.companionAccountBaseUrl = config_.accountBaseUrl;
    // The session receives `this` while the constructor is still running, so the tuning values,
    // folders, caches and label timers are all set before this call.
    createSession(sc);

    // The configured name only fills a gap: a name already stored in the preferences wins.
    if (prefs_ && !config_.clientName.empty() && prefs_->clientName().empty())
        prefs_->set("companion.clientName", config_.clientName);
}

BriskenEngine::~BriskenEngine() {
    // No completion enters the engine from here on, and no worker outlives this line.
    gate_.close();
    artworkStop_->store(true);
    // The stop flag is raised before this join; afterwards no worker would be left to see it.
    workers_.closeAndJoin();
    // Drops the timer but keeps the marks, which the flush further down can still pick up.
    albumQuality_.cancelPending();

    std::unordered_map<std::string, std::shared_ptr<BriskenSession>> sessions;
    std::shared_ptr<BriskenSession> defaultSession;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        // The default session is normally held twice, here and in the map, and both references
        // must go before it can end. Once they are moved out, getSession() and defaultSession()
        // find nothing.
        defaultSession = std::move(defaultSession_);
        sessions.swap(sessions_);
    }
    // A running seekprint fetch calls into the engine and may hold its session past the
    // references dropped below, so the lookups end first, while the engine is whole.
    if (defaultSession) defaultSession->stopSeekprints();
    // The default session is usually in this map too, so stopSeekprints() has to stand a second
    // call.
    for (const auto& [name, session] : sessions)
        if (session) session->stopSeekprints();
    // Sessions shut down outside the lock (their shut-down may call back into the engine).
    defaultSession.reset();
    sessions.clear();

    // Comes after the sessions are released, so labels they add while ending are included, and
    // before the teardown that frees appStateCache_, where the label file lives.
    flushAlbumQualityCache();
    tearDownLoopServices();
}

void BriskenEngine::tearDownLoopServices() {
    // The monitor, the registry and the HTTP loop belong to the loop thread: taken down
    // there when it runs, else here.
    auto body = [this] {
        networkMonitor_.reset();
        playHistory_.reset();
        appStateCache_.reset();
        // Cleared before the manager is destroyed, so deviceManager() gives null rather than a
        // dangling pointer. The registry goes next because it was built on a reference to the
        // manager.
        deviceManagerPtr_.store(nullptr);
        browserRegistry_.reset();
        deviceManager_.reset();
        // Released after the device manager, which was given this loop, and before curlMulti_, to
        // which it holds a raw pointer.
        httpLoop_.reset();
        curlMulti_.reset();
    };
    EventLoop* loop = config_.loop;
    // On the loop thread itself a wait would block the very thread that has to run the body, so it
    // is then called directly, as it is when there is no running loop.
    if (loop && loop->isRunning() && !loop->isLoopThread()) {
        // Waits up to 60 seconds for the loop; failing that, the services are released on this
        // thread.
        if (runOnLoopAndWait(*loop, body, kTeardownLoopWait)) return;
        logWarn(kTag, "shut-down: loop did not answer, releasing services here");
    }
    body();
}

// ---- Sessions ----

std::shared_ptr<BriskenSession> BriskenEngine::createSession(const BriskenSession::Config& config) {
    // Built before the lock is taken: the constructor gets `this`, and a call back into the
    // session functions would deadlock on the non-recursive mutex.
    auto session = std::make_shared<BriskenSession>(this, config);
    std::shared_ptr<BriskenSession> replaced;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        // A new name creates an empty slot, so replaced stays null.
        auto& slot = sessions_[config.name];
        replaced = std::exchange(slot, session);
        // Set under the same lock as the map, so the two agree. The old default is not destroyed
        // here, as replaced still holds it.
        if (config.name == defaultSessionName_) defaultSession_ = session;
    }
    // A replaced session shuts down here, outside the lock, unless someone still holds it.
    replaced.reset();
    return session;
}

void BriskenEngine::removeSession(const std::string& name) {
    // Both are declared outside the locked block, so the session is released when the function
    // returns, with the mutex free. An unknown name changes nothing; removing the default one
    // leaves defaultSession() null.
    std::shared_ptr<BriskenSession> removed;
    std::shared_ptr<BriskenSession> removedDefault;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        auto it = sessions_.find(name);
        if (it != sessions_.end()) {
            removed = std::move(it->second);
            sessions_.erase(it);
        }
        if (name == defaultSessionName_) removedDefault = std::move(defaultSession_);
    }
}

std::shared_ptr<BriskenSession> BriskenEngine::getSession(const std::string& name) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    auto it = sessions_.find(name);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<BriskenSession> BriskenEngine::defaultSession() const {
    // Worker threads ask while the destructor takes it away.
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    return defaultSession_;
}

std::vector<std::shared_ptr<BriskenSession>> BriskenEngine::allSessions() {
    std::vector<std::shared_ptr<BriskenSession>> out;
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    out.reserve(sessions_.size());
    // Hands out shared references, so the caller can walk the sessions without the lock and none
    // ends under it.
    for (const auto& [name, s] : sessions_) out.push_back(s);
    return out;
}

bool BriskenEngine::isReady() const {
    auto s = sessionForCall();
    return s && s->controller() != nullptr;
}

// ---- Services made on first need ----

PlexDeviceManager* BriskenEngine::ensureDeviceManager() {
    // Callers arriving during the first build wait for it. dc copies the identity as it is now;
    // setClientIdentifier() later changes config_ only.
    std::call_once(deviceManagerOnce_, [this] {
        PlexDeviceManager::Config dc;
        {
            std::lock_guard<std::mutex> lock(identityMutex_);
            dc.authToken = authToken_;
            dc.clientIdentifier = config_.clientIdentifier;
            dc.product = config_.clientName;
            dc.version = config_.version;
            dc.platform = config_.platform;
            dc.deviceName = config_.deviceName;
        }
        // The list holds every server's access token: without a configuration folder it is
        // kept in memory only, never in a file other users could reach.
        if (!configDir_.empty()) dc.cachePath = configDir_ + "/devices.json";
        dc.cloudBaseUrl = config_.cloudBaseUrl;
        dc.accountBaseUrl = config_.accountBaseUrl;
        // Null when the engine has no loop. The nested call_once is fine because it uses a flag of
        // its own.
        dc.httpLoop = sharedHttpLoop();
        deviceManager_ = std::make_unique<PlexDeviceManager>(dc);
        deviceManager_->load();
        browserRegistry_ =
            std::make_unique<PlexBrowserRegistryOf<PlexDeviceManager>>(*deviceManager_);
        // Published last, so a thread reading deviceManager() without a lock sees null until the
        // list is loaded and the registry exists.
        deviceManagerPtr_.store(deviceManager_.get());
    });
    return deviceManagerPtr_.load();
}

// Never creates anything: null until ensureDeviceManager() has run, and again after teardown.
PlexDeviceManager* BriskenEngine::deviceManager() { return deviceManagerPtr_.load(); }

platform::HttpEventLoop* BriskenEngine::sharedHttpLoop() {
    std::call_once(httpLoopOnce_, [this] {
        // The once flag is spent here too, so without a loop every call returns null.
        if (!config_.loop) return;
        curlMulti_ = std::make_unique<CurlUvMulti>(*config_.loop);
        httpLoop_ = std::make_unique<UvHttpEventLoop>(config_.loop, curlMulti_.get());
    });
    return httpLoop_.get();
}

// ---- Host callbacks ----

void BriskenEngine::setMainDispatcher(std::function<void(std::function<void()>)> dispatcher) {
    // With no session to take it, the callback is dropped without notice; the same holds for the
    // setters below that store no copy.
    if (auto s = sessionForCall()) s->setMainDispatcher(std::move(dispatcher));
}

void BriskenEngine::drainCallbacks() {
    // Works on a copy of the list, so a callback may add or remove sessions without deadlock.
    for (auto& s : allSessions()) s->drainCallbacks();
}

void BriskenEngine::setTrackCallback(std::function<void(const TrackInfo&)> cb) {
    if (auto s = sessionForCall()) s->setTrackCallback(std::move(cb));
}

void BriskenEngine::setStateCallback(std::function<void(bool, bool)> cb) {
    if (auto s = sessionForCall()) s->setStateCallback(std::move(cb));
}

void BriskenEngine::setErrorCallback(std::function<void(const std::string&)> cb) {
    if (auto s = sessionForCall()) s->setErrorCallback(std::move(cb));
}

void BriskenEngine::setVizAudioDelayCallback(std::function<void(uint32_t, float)> cb) {
    // This setter and the three after it keep a copy in the engine besides the one for the
    // session; it is taken first, as cb is moved from on the next line.
    vizAudioDelayCallback_ = cb;
    if (auto s = sessionForCall()) s->setVizAudioDelayCallback(std::move(cb));
}

void BriskenEngine::setSignalPathCallback(std::function<void()> cb) {
    signalPathCallback_ = cb;
    if (auto s = sessionForCall()) s->setSignalPathCallback(std::move(cb));
}

void BriskenEngine::setDeviceChangedCallback(std::function<void()> cb) {
    deviceChangedCallback_ = cb;
    if (auto s = sessionForCall()) s->setDeviceChangedCallback(std::move(cb));
}

void BriskenEngine::setMeshChangedCallback(std::function<void()> cb) {
    meshChangedCallback_ = cb;
    if (auto s = sessionForCall()) s->setMeshChangedCallback(std::move(cb));
}

void BriskenEngine::setLyricsCallback(std::function<void(const LyricsState&)> cb) {
    if (auto s = sessionForCall()) s->setLyricsCallback(std::move(cb));
}

// ---- What sessions read of the engine ----

SessionEngine::Identity BriskenEngine::identity() const {
    // Copied under the lock because setClientIdentifier() may change the id from another thread.
    std::lock_guard<std::mutex> lock(identityMutex_);
    Identity id;
    id.clientIdentifier = config_.clientIdentifier;
    id.product = config_.clientName;
    id.version = config_.version;
    id.deviceName = config_.deviceName;
    id.platform = config_.platform;
    return id;
}

void BriskenEngine::setClientIdentifier(const std::string& id) {
    std::lock_guard<std::mutex> lock(identityMutex_);
    config_.clientIdentifier = id;
}

std::string BriskenEngine::accountToken() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return authToken_;
}

SessionEngine::Tuning BriskenEngine::tuning() const {
    Tuning t;
    t.audioBufferMs = audioBufferMs_.load();
    t.mixerBufferMs = mixerBufferMs_;
    t.decoderBufferKb = decoderBufferKb_;
    t.maxMixerInputs = maxMixerInputs_;
    t.diskCache = diskCacheEnabled_;
    t.cacheMaxBytes = config_.cacheMaxSizeBytes;
    return t;
}

BriskenEngineConfig BriskenEngine::config() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    // The copy starts as configured and then gets the four values in use, so an audioBufferMs
    // given as 0 is reported as 50.
    BriskenEngineConfig c = config_;
    c.audioBufferMs = audioBufferMs_.load();
    c.mixerBufferMs = mixerBufferMs_;
    c.decoderBufferKb = decoderBufferKb_;
    c.maxMixerInputs = maxMixerInputs_;
    return c;
}

}  // namespace player
