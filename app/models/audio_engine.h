#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/album_caches.h"
#include "app/models/art_image.h"
#include "app/models/disk_cache_stats.h"
#include "app/models/engine_poll_rules.h"
#include "app/models/library.h"
#include "app/models/mesh_arbiter.h"
#include "app/models/mesh_speaker.h"
#include "app/models/now_playing_transport.h"
#include "app/models/output_device.h"
#include "app/models/ovra_metadata.h"
#include "app/models/ovra_stats.h"
#include "app/models/playback_state.h"
#include "app/models/polled_state.h"
#include "app/models/server.h"
#include "app/models/settings_engine.h"
#include "app/models/signal_stage.h"
#include "app/models/visualizer_tap.h"
#include "app/seam/coalesced_signal.h"
#include "app/seam/published.h"

struct BriskenTrackInfo;

namespace vorlind {

class AlbumQualityCache;
class AudioEngine;
class CredentialStore;
class HubCache;
class DelayedWork;
class EngineApi;
class EngineHandle;
class EnginePoller;
class EngineReaper;
class MainThread;
class NotificationCenter;
class PollTimer;
class UserDefaults;
class WorkQueue;

// How the engine model tells the app delegate about changes; called on the main thread.
class AudioEngineDelegate {
public:
    // After a track callback was applied, album art arrived, a new signal path was stored,
    // or an output device was selected.
    virtual void engineDidUpdateTrack(AudioEngine& engine) = 0;
    // After a state callback was applied.
    virtual void engineDidUpdatePlaybackState(AudioEngine& engine) = 0;

protected:
    ~AudioEngineDelegate() = default;
};

// The app's one observable model of the engine. Menus, the now-playing view, the settings
// window, the system now-playing service and the visualizer window read it (and its
// PlaybackState) and never ask the engine for state of their own.
//
// What it holds is below: published properties announce each assignment (Published); the
// plain fields that views show are announced together through playbackChanged, which
// notifyChanged() coalesces to one send per main-thread turn. connect() creates the engine,
// registers its callbacks, pushes the saved settings into it, binds the art and palette
// caches and starts the engine's services and the 100 ms poll; the callbacks, the poll,
// servers, devices, settings and the mesh fill the fields from then on. The model is always
// held by a shared_ptr (callbacks and jobs hold it weakly) and is released on the main thread.
//
// Threads: the main thread owns every field, property and operation (a few say otherwise).
// Work that may block runs on the Config's work queues with a copy of the engine handle and
// hands its result back to the main thread, where the model is looked up again; the poll runs
// on a thread of its own over an EnginePoller that holds no reference to the model. Without
// an engine handle every operation takes a neutral path: completions run at once with empty
// results, setters only log, getters give empty values.
class AudioEngine final : public ObservableObject,
                          public SettingsEngine,
                          public NowPlayingTransport,
                          public std::enable_shared_from_this<AudioEngine> {
public:
    using MeshSpeaker = vorlind::MeshSpeaker;
    using PolledState = vorlind::PolledState;
    using MeshNowPlayingArbiter = vorlind::MeshNowPlayingArbiter;
    using ServersCompletion = std::function<void(std::vector<Server> servers)>;

    // What the model works with; all of it outlives the model. Null queues are made by the
    // model itself.
    struct Config {
        std::shared_ptr<MainThread> mainThread;
        std::shared_ptr<EngineApi> api;
        std::shared_ptr<EngineReaper> reaper;
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<CredentialStore> credentials;
        std::shared_ptr<WorkQueue> userInitiated;     // flat calls that may block
        std::shared_ptr<WorkQueue> utility;           // log upload, mesh fetches
        NotificationCenter* notifications = nullptr;  // null: the default center
        HubCache* hubCache = nullptr;                 // null: HubCache::shared()
        AlbumQualityCache* albumQuality = nullptr;    // null: AlbumQualityCache::shared()
        // The caches bound to each engine (art for the track and the mesh sender, palettes of
        // upcoming albums); unset: no album art.
        ArtCacheFactory makeArtCache;
        PaletteCacheFactory makePaletteCache;
        std::string meshName;  // the mesh node's name; empty: the host name, else "Vorlind Music"
        std::chrono::milliseconds pollPeriod{100};
        // While playing with no window showing what the poll reads.
        std::chrono::milliseconds unwatchedPollPeriod{1000};
        // While paused or stopped with no window: by default no pass until an engine
        // callback says something changed (PollTimer::kUntilKicked).
        std::chrono::milliseconds idlePollPeriod{0};
        std::chrono::milliseconds signalPathDelay{500};  // after an output-device choice
        // The debug-log upload: the Plex account service (for the user name), further
        // trusted certificates for its endpoint, and the version it reports.
        std::string accountServiceUrl = "https://plex.tv";
        std::string logUploadExtraCaPem;
        std::string appVersion = "1.0.0";
        std::string appBuild = "0";
    };

    // Posted without payload on the main thread each time the engine reports a mesh change.
    static constexpr const char* meshStateChanged = "MeshStateChanged";
    static constexpr int kArtWidth = 800;
    // The poll's passes at the active pace after an engine callback: a play state it did not
    // announce counts once two passes agree on it (engine_poll_rules::adoptedPlayState).
    static constexpr int kFollowPasses = 10;

    explicit AudioEngine(Config config);
    ~AudioEngine();  // disconnect()
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    const Config& config() const { return config_; }

    // Announces that plain fields changed: one playbackChanged send on a later main-thread
    // turn, however often it is called before that turn.
    void notifyChanged() { playbackChanged.notify(); }

    // ---- Connection (once per model) ----
    // Creates the engine and brings it up; the outcome shows in isConnected and errorMessage.
    void connect(const std::string& serverURL, const std::string& token,
                 const std::string& preferredMachineId);
    // Stops polling, detaches the caches, lets go of the engine (destroyed off the main
    // thread once no job holds it).
    void disconnect();
    // Sign-out: the engine forgets the account; the model lets go of it as disconnect does.
    void clearForSignOut();
    // Whether a window shows what the poll reads (the visualizer's overlay, the settings
    // window): without one, a paused or stopped player is polled at the idle pace. Main thread.
    void setPollWatched(bool watched);

    // ---- Servers and libraries ----
    void fetchServers(ServersCompletion completion);
    void refreshServers(ServersCompletion completion);
    void connectServer(const std::string& machineId, ConnectCompletion completion) override;
    void discoverLibrariesStreaming(LibrariesUpdate onUpdate) override;
    void loadCachedLibraries(LibrariesCompletion completion) override;
    void selectLibrary(const std::string& sectionKey) override;
    // That server's resolved URL (the id, else the current server's, else serverURL).
    std::string serverURLFor(const std::string& machineId) const;
    std::string authTokenFor(const std::string& machineId) const;
    std::string augmentationServiceMachineId() const override;
    void setAugmentationServiceMachineId(const std::string& machineId) override;

    // ---- Transport ----
    void playPause() override;
    void pause() override;
    void next() override;
    void previous() override;
    void stop() override;
    void seek(uint32_t positionMs) override;
    std::optional<uint8_t> volumePercent() override;
    void setVolumePercent(uint8_t percent) override;
    // After the computer wakes: the engine re-creates its sockets.
    void notifySocketsInvalidated();

    // ---- Settings pushes ----
    void setSampleRateMode(uint8_t mode, uint32_t fixedRate) override;
    void setResamplerQuality(uint8_t quality) override;
    void setCacheMaxSizeBytes(uint64_t bytes) override;
    void setDsdFilterCutoff(uint8_t cutoff) override;
    void setChannelMode(uint8_t mode, uint8_t fixedChannels) override;
    void setPlayerName(const std::string& name) override;
    void setLoudnessLeveling(bool on);
    void setExclusiveMode(bool on);
    void setSweetFades(bool on);
    void setPrecacheCount(uint32_t count) override;
    void setPrecacheSpeedLimitKbps(uint32_t kbps) override;
    void setMaxStreamBitrateWiFi(int32_t kbps) override;
    void setConversionBitrate(int32_t kbps) override;
    void setDownmixToStereo(bool on);
    void setOvraBufferMs(uint32_t ms) override;
    void setDacSettlingDelayMs(uint32_t ms) override;
    void setSweetFadeMaxMs(uint32_t ms) override;
    void setPauseFadeMs(uint32_t ms) override;
    void setResumeFadeMs(uint32_t ms) override;
    void setSeekFadeMs(uint32_t ms) override;
    DiskCacheStatsSnapshot diskCacheStatsSnapshot() override;

    // ---- Mesh speakers and the live-stream receiver ----
    std::vector<MeshSpeaker> getMeshSpeakers();
    // The same, read on a work queue (the engine answers from its loop, which may be busy
    // for a while); the completion runs on the main thread, with an empty list without an
    // engine.
    void fetchMeshSpeakers(std::function<void(std::vector<MeshSpeaker> speakers)> completion);
    void setMeshSinks(const std::vector<std::string>& uuids);
    void setMeshSpeakerVolume(const std::string& uuid, int32_t volume);
    // Installs (empty: removes) the engine's mesh-change callback; it runs on the main thread.
    void setMeshChangedCallback(std::function<void()> callback);
    // Starts the receiver of the live stream on the calling (main) thread.
    void startOvra(int32_t port, int32_t bufferMs, const std::optional<std::string>& group);
    // What the live stream's sender plays; none without a receiver or metadata.
    std::optional<OvraMetadata> ovraMetadata() const;
    // Loads the sender's art for the current generation `token` of meshArtToken.
    void loadMeshArt(const std::string& thumbPath, const std::string& machineId, int64_t token);

    // ---- Output devices, signal path, upcoming tracks, the visualizer tap ----
    void refreshOutputDevices();
    void selectOutputDevice(const std::string& uid, const std::optional<OutputFormat>& format);
    // Reads the signal path on a work queue and stores it here.
    void refreshSignalPath();
    void refreshUpcomingTracks();
    // The engine's mixed audio goes to `callback` on the audio thread (empty: nowhere). What
    // the callback holds is released only once no call of it can be running (VisualizerTap).
    void setVisualizerTapCallback(VisualizerTap::Callback callback);
    bool hasVisualizerTapCallback() const;

    // ---- Debug-log upload ----
    // Both callbacks run on the main thread; the completion once.
    void sendDebugLogs(std::function<void(double fraction)> onProgress,
                       std::function<void(bool success, const std::string& message)> completion);

    // ---- SettingsEngine ----
    ObservableObject& changePublisher() override { return *this; }
    std::vector<Server> serviceServerList() const override { return serviceServers; }
    std::optional<Server> currentConnectedServer() const override { return connectedServer.get(); }
    void setConnectedServer(std::optional<Server> server) override {
        connectedServer = std::move(server);
    }

    CoalescedSignal playbackChanged;

    // The current track.
    std::string trackTitle;
    std::string trackArtist;
    std::string trackAlbumArtist;
    std::string trackAlbum;
    std::string trackRatingKey;             // the track's library key
    std::string trackParentRatingKey;       // its album's
    std::string trackGrandparentRatingKey;  // its artist's

    // The live-stream sender's track, when the mesh arbiter gives it the display.
    bool meshOwnsDisplay = false;
    std::string meshTitle;
    std::string meshArtist;
    std::string meshAlbum;
    std::string meshTrackKey;
    bool meshIsPlaying = false;
    std::string meshThumbPath;
    std::string meshQueueSource;
    ArtImageRef meshArtImage;
    // Generation of art requests for the sender's track: a request that completes under an
    // older number is dropped.
    int64_t meshArtToken = 0;

    uint32_t durationMs = 0;
    // Where the current track is in its queue, as its track callback said (count 0: unknown).
    int32_t trackQueueIndex = 0;
    int32_t trackQueueCount = 0;
    bool isPlaying = false;
    bool isPaused = false;
    // A queue load is under way: the poll leaves its snapshot unapplied meanwhile; a track
    // callback, and a state callback that reports not playing, clear it.
    bool isLoadingQueue = false;
    std::optional<std::string> albumArtURL;
    ArtImageRef albumArtImage;

    PlaybackState playbackState;
    std::vector<SignalStage> signalPath;

    Published<std::vector<OutputDevice>> outputDevices{*this, {}};
    Published<std::string> selectedDeviceUID{*this, ""};  // empty: the system default
    Published<std::optional<OutputFormat>> selectedFormat{*this, std::nullopt};
    Published<bool> isConnected{*this, false};
    Published<std::optional<std::string>> errorMessage{*this, std::nullopt};

    std::string serverURL;
    std::string authToken;
    Published<std::optional<Server>> connectedServer{*this, std::nullopt};
    std::vector<Server> allServers;      // the account's media servers
    std::vector<Server> serviceServers;  // its service sources

    std::weak_ptr<AudioEngineDelegate> delegate;
    std::function<void()> visualizerFlushCallback;        // drop buffered audio
    std::function<void()> visualizerReconfigureCallback;  // re-read the audio delay

    // Present between connect and disconnect (or sign-out).
    std::shared_ptr<AlbumArtCache> artCache;
    std::shared_ptr<AlbumPaletteCache> paletteCache;

    std::string currentThumbPath;
    std::string machineId;              // the engine's current server
    std::string currentTrackMachineId;  // the server of the current track

    // Present between connect and disconnect (or sign-out).
    std::shared_ptr<EngineHandle> handle;
    std::unique_ptr<PollTimer> pollTimer;
    int64_t discoveryGeneration = 0;

    Published<std::string> selectedSectionKey{*this, ""};
    Published<bool> ovraRunning{*this, false};
    Published<std::string> ovraState{*this, "Idle"};
    Published<OvraStatsData> ovraStats{*this, OvraStatsData{}};

private:
    void log(int level, const std::string& text) const;
    WorkQueue& userQueue();
    WorkQueue& utilityQueue();
    NotificationCenter& notifications();
    std::weak_ptr<AudioEngine> weakSelf() { return weak_from_this(); }

    void registerCallbacks();
    void restoreSettings();
    void onTrack(const BriskenTrackInfo& info);
    void onState(bool playing, bool paused);
    void onError(const char* code);
    void onDeviceChanged();
    void storeSignalPath(std::vector<SignalStage> stages, bool notify, bool tellDelegate);
    void readSignalPathLater(WorkQueue& queue, bool notify, bool tellDelegate);
    // Runs `task` now when on the main thread, else posts it there.
    void onMain(std::function<void()> task);
    void applyAlbumArt(ArtImageRef image);
    // The shared steps of disconnect and sign-out: poll stopped, caches detached, the tap
    // silenced, the handle let go of, the connection flags cleared.
    void releaseEngine();

    void startPolling();
    void syncPollInputs();
    // The poll's pace for the model's state now (engine_poll_rules::pollPeriod).
    std::chrono::milliseconds pollPace() const;
    void updatePollPace();
    // An engine callback came: the next passes run at the active pace, whatever the state.
    void followEngine();
    void applyPolled(PolledState state);
    void applyToPlaybackState(PolledState& state);
    // Where the engine plays (or pauses) without having said so through its state callback.
    void applyPolledPlayState(const PolledState& state);
    void applyMeshState(const MeshNowPlayingArbiter::Output& out);
    void loadServers(bool refresh, ServersCompletion completion);
    void restoreOutputDevice();

    const Config config_;
    std::shared_ptr<EngineReaper> reaper_;
    std::shared_ptr<WorkQueue> ownUserQueue_;
    std::shared_ptr<WorkQueue> ownUtilityQueue_;
    const std::shared_ptr<VisualizerTap> tap_;
    const std::shared_ptr<EnginePoller> poller_;
    std::unique_ptr<DelayedWork> delayed_;
    // The engine's play state as the last poll read it.
    std::optional<engine_poll_rules::PlayState> lastPolledPlay_;
    struct PollHandOver;
    std::shared_ptr<PollHandOver> handOver_;
    bool pollWatched_ = false;
    // Passes still to be taken at the active pace after the last engine callback.
    int followPasses_ = 0;
};

}  // namespace vorlind
