#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/facade/album_quality_store.h"
#include "engine/facade/brisken_engine_config.h"
#include "engine/facade/discovered_lib.h"
#include "engine/facade/life_gate.h"
#include "engine/facade/worker_set.h"
#include "engine/lyrics/lyrics_controller.h"
#include "engine/plex/plex_device.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/session/brisken_session.h"
#include "engine/session/session_engine.h"

namespace platform {
class HttpEventLoop;
class NetworkMonitor;
}  // namespace platform

namespace player {

class AppStateCache;
class CurlUvMulti;
class PlayHistoryCache;
class PlexBrowserRegistry;
class PlexDeviceManager;
class UvHttpEventLoop;

// The engine: the named playback sessions (one, "default"), the account's device registry,
// the shared HTTP loop, the network monitor, the state caches, the library list, artwork
// downloads and album-quality labels. The player operations are the default session's own:
// callers take defaultSession() and call it, so that one absent session has one set of
// neutral answers, the caller's.
//
// Threads: built on the host's thread before the loop thread runs; destroyed on the loop
// thread, or on a host thread (loop running or stopped), in which case loop-bound services
// are taken down on the loop. Every other operation may be called from any host thread and
// from session code on the loop; the blocking ones (discovery, refresh, album quality,
// history sync) never on the loop thread. The account token and the identity strings are
// read and written under identityMutex_, so a token change may arrive at any time.
// Background work (discovery and artwork workers, loop completions) is tracked: the
// destructor closes the gate first and joins every worker, so nothing of it runs, or
// reaches the host, after the destructor has returned.
class BriskenEngine : public SessionEngine {
public:
    struct ArtworkRequest {
        std::string localPath;
        std::string url;  // carries the server's token: never logged unmasked, never a key
        std::string cacheKey;
        bool cached = false;
    };

    using LibraryCallback = std::function<void(const std::vector<DiscoveredLib>&, bool done)>;

    explicit BriskenEngine(const BriskenEngineConfig& config);
    ~BriskenEngine() override;
    BriskenEngine(const BriskenEngine&) = delete;
    BriskenEngine& operator=(const BriskenEngine&) = delete;

    // ---- Sessions and services ----
    std::shared_ptr<BriskenSession> createSession(const BriskenSession::Config& config);
    void removeSession(const std::string& name);
    std::shared_ptr<BriskenSession> getSession(const std::string& name);
    std::shared_ptr<BriskenSession> defaultSession() const;
    PlexDeviceManager* ensureDeviceManager() override;
    PlexDeviceManager* deviceManager() override;
    platform::HttpEventLoop* sharedHttpLoop() override;
    bool isReady() const;

    // ---- Host callbacks (set once, right after creation) ----
    void setMainDispatcher(std::function<void(std::function<void()>)> dispatcher);
    void drainCallbacks();
    void setTrackCallback(std::function<void(const TrackInfo&)> cb);
    void setStateCallback(std::function<void(bool playing, bool paused)> cb);
    void setVizAudioDelayCallback(std::function<void(uint32_t, float)> cb);
    void setErrorCallback(std::function<void(const std::string& code)> cb);
    void setSignalPathCallback(std::function<void()> cb);
    void setDeviceChangedCallback(std::function<void()> cb);
    void setMeshChangedCallback(std::function<void()> cb);
    void setLyricsCallback(std::function<void(const LyricsState&)> cb);

    // ---- Settings ----
    void setClientName(const std::string& name);
    std::string getClientName() const;
    void setAudioBufferMs(uint32_t ms);
    uint32_t audioBufferMs() const { return audioBufferMs_.load(); }
    int32_t getMaxStreamBitrateWiFi() const;
    int32_t getConversionBitrate() const;
    bool getDownmixToStereo() const;
    void notifyNetworkMonitor();

    // ---- Overlap settings (the controller's settings record) and streaming limits ----
    void setLoudnessLeveling(bool on);
    void setSweetFades(bool on);
    void setSweetFadeMaxDurationMs(uint32_t ms);
    void setMaxStreamBitrateWiFi(int32_t kbps);
    void setConversionBitrate(int32_t kbps);
    void setDownmixToStereo(bool on);

    // ---- Sign-in state and caches ----
    void setAuthToken(const std::string& token);
    void fillPlexConfig(PlexMediaBrowser::Config& config) const;
    void clearForSignOut();
    network::CacheManager::ClearStats clearAllCaches() override;
    void didClearCaches();
    int32_t syncHistory();
    int32_t getHistoryEventCount() const;

    // ---- Artwork ----
    ArtworkRequest prepareArtwork(const std::string& thumb, const std::string& machineId);
    void downloadArtworkAsync(const std::string& url, const std::string& localPath,
                              const std::string& cacheKey, std::function<void(bool)> done);
    void commitArtwork(const std::string& cacheKey);

    // ---- Album quality ----
    std::optional<std::string> cachedAlbumQuality(const std::string& machineId,
                                                  const std::string& albumKey);
    std::string fetchAlbumQuality(const std::string& machineId, const std::string& albumKey);
    void scheduleAlbumQualitySave(const std::string& machineId);
    void flushAlbumQualityCache();

    // ---- Servers and libraries ----
    std::vector<PlexDevice> buildServerList();
    std::vector<DiscoveredLib> fetchLibrariesForServer(const PlexDevice& device);
    void discoverLibraries(LibraryCallback callback);
    std::vector<DiscoveredLib> discoverLibrariesBlocking();
    std::vector<DiscoveredLib> refreshLibraries();
    std::shared_ptr<PlexMediaBrowser> browserForServer(const std::string& machineId) override;
    void warmupConnection(std::function<void()> done, const std::string& machineId);
    void saveLibraryCache(const std::vector<DiscoveredLib>& libs);
    std::vector<DiscoveredLib> loadLibraryCache();

    // ---- SessionEngine ----
    Preferences* preferences() override { return prefs_; }
    AppStateCache* appStateCache() override { return appStateCache_.get(); }
    std::string configDir() const override { return configDir_; }
    std::string cacheDir() const override { return cacheDir_; }
    Identity identity() const override;
    void setClientIdentifier(const std::string& id) override;
    std::string accountToken() const override;
    Tuning tuning() const override;
    platform::NetworkMonitor* networkMonitor() override { return networkMonitor_.get(); }
    void warmupConnection(const std::string& machineId) override;
    PrefDefaultLookup prefDefaultLookup() const override { return config_.prefDefaultLookup; }

    // The configuration as the engine holds it now (token and client name included).
    BriskenEngineConfig config() const;

private:
    std::shared_ptr<BriskenSession> sessionForCall() const { return defaultSession(); }
    std::vector<std::shared_ptr<BriskenSession>> allSessions();
    void tearDownLoopServices();
    bool awaitConnection(PlexDeviceManager& devices, const std::string& machineId);
    void finishArtwork(const std::string& localPath, const std::string& cacheKey, bool ok);
    static bool downloadUnlessStopped(const std::string& url, const std::string& path,
                                      const std::shared_ptr<std::atomic<bool>>& stop);

    mutable std::mutex identityMutex_;  // guards config_'s strings and authToken_
    BriskenEngineConfig config_;
    Preferences* prefs_ = nullptr;
    std::string authToken_;
    std::string configDir_;
    std::string cacheDir_;
    std::atomic<uint32_t> audioBufferMs_{50};
    uint32_t mixerBufferMs_ = 100;
    uint32_t decoderBufferKb_ = 256;
    uint32_t maxMixerInputs_ = 8;
    bool diskCacheEnabled_ = true;
    bool ownsLogger_ = false;
    std::unique_ptr<CurlUvMulti> curlMulti_;
    std::unique_ptr<UvHttpEventLoop> httpLoop_;
    std::once_flag httpLoopOnce_;
    std::unique_ptr<PlexDeviceManager> deviceManager_;
    std::atomic<PlexDeviceManager*> deviceManagerPtr_{nullptr};
    std::unique_ptr<AppStateCache> appStateCache_;
    std::unique_ptr<PlayHistoryCache> playHistory_;
    std::unique_ptr<platform::NetworkMonitor> networkMonitor_;
    AlbumQualityStore albumQuality_;
    std::once_flag deviceManagerOnce_;
    mutable std::mutex sessionsMutex_;
    std::unordered_map<std::string, std::shared_ptr<BriskenSession>> sessions_;
    std::string defaultSessionName_ = "default";
    std::shared_ptr<BriskenSession> defaultSession_;

    // ---- Background work ----
    // Closed first in the destructor: completions on the loop enter it before touching the
    // engine, and threads are joined before anything they use goes away.
    LifeGate gate_;
    WorkerSet workers_;
    std::mutex libraryCacheMutex_;  // one writer of libraries.json (and its temporary) at a time
    std::mutex artworkMutex_;
    // Waiters of each download in flight, by local path: one transfer per file at a time.
    std::unordered_map<std::string, std::vector<std::function<void(bool)>>> artworkInFlight_;
    // Raised at shut-down: downloads still in flight abort and write nothing.
    std::shared_ptr<std::atomic<bool>> artworkStop_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<PlexBrowserRegistry> browserRegistry_;  // the device registry for browsers

    // ---- Callbacks the session does not deliver yet ----
    std::function<void(uint32_t, float)> vizAudioDelayCallback_;
    std::function<void()> signalPathCallback_;
    std::function<void()> deviceChangedCallback_;
    std::function<void()> meshChangedCallback_;
};

}  // namespace player
