#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/audio/core/audio_stage.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_device_enumerator.h"
#include "engine/audio/output/audio_output_backend.h"
#include "engine/audio/output/audio_output_signal_path.h"
#include "engine/bridge/quorvane_bridge.h"
#include "engine/foundation/known_prefs.h"
#include "engine/output_chain/output_chain.h"
#include "engine/ovra/ovra_receiver.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/plex/browse_records.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_media_browser_registry.h"
#include "engine/session/live_input.h"
#include "engine/session/output_device_choice.h"
#include "engine/session/output_timing.h"
#include "engine/session/overlay_feed.h"
#include "engine/session/queue_loader.h"
#include "engine/session/queue_view.h"
#include "engine/session/rate_negotiation_cache.h"
#include "engine/session/server_info.h"
#include "engine/session/session_context.h"
#include "engine/session/session_engine.h"
#include "engine/session/session_equaliser.h"
#include "engine/session/session_lyrics.h"
#include "engine/session/session_mesh.h"
#include "engine/session/session_output.h"
#include "engine/session/session_persistence.h"
#include "engine/session/session_seekprints.h"
#include "engine/session/session_source.h"
#include "engine/session/source_resolution.h"
#include "engine/session/track_info.h"
#include "engine/state/session_state.h"

namespace player {

struct AnalysisResult;
class CurlUvMulti;
class EventLoop;
class PlexCompanion;
class PlexMediaBrowser;
class PlexDeviceManager;
class SeekprintCache;
class SessionMeshLink;
class TrackAnalyzer;
class UvHttpEventLoop;

// One player: the place where host calls, companion commands, mesh commands and controller
// events meet. What it holds is in parts, each with its own state, lock and thread rule:
// - context_ (SessionContext): the engine loop, the liveness flag, the host's main thread,
//   the observers and the clocks, which every other part shares;
// - output_ (SessionOutput): the output chain, its format and the device's life cycle;
//   devices_ (OutputDeviceChoice): which device it plays on; timing_ (OutputTiming): the
//   visualizer's audio delay and the calibrations; equaliser_ (SessionEqualiser);
// - queue_ (QueueLoader): the play queue and the one way a queue starts playing;
//   persistence_ (SessionPersistence): the saved session; seekprints_ (SessionSeekprints);
//   lyrics_ (SessionLyrics); source_ (SessionSource): the server, its clients and libraries;
// - live_ (LiveInput): the received stream and the routing to the live sender; overlay_
//   (OverlayFeed): the overlay's media of a received track; mesh_ (SessionMesh): the mesh
//   bridge, seen through meshLink_ (SessionMeshLink).
// The session itself keeps the controller (built with the mixers in one assembly), the
// companion and its hooks, the transport commands, the controller's observer slots, the
// live settings and the published playback state, and forwards every other name to a part.
//
// Threads:
// - the engine loop (Config::loop) runs every controller callback, every timer, the
//   companion's hooks, and every rebuild of back end, mixer or controller; operations that
//   build or tear down the chain from another thread hand themselves to the loop and wait;
// - host threads call the commands and queries (playPause hops to the loop; getPositionMs
//   comes from the poll thread; loadQueue, restoreSession and the server and browse calls
//   block their caller and must not be called on the loop);
// - host callbacks leave through postToMain, on the host's main thread.
// The controller is replaced on the loop and read elsewhere through an atomic copy; the
// published state has the session's one lock.
class BriskenSession : public PlaybackController::Observer {
public:
    using Mixer = MixerStream<double>;
    using BackendFactory = std::function<std::unique_ptr<platform::AudioOutputBackend>()>;
    using EnumeratorFactory = std::function<std::unique_ptr<platform::AudioDeviceEnumerator>()>;
    using Clock = std::function<int64_t()>;  // milliseconds

    struct Config {
        std::string name = "default";
        uint8_t channelMode = 1;
        uint8_t channels = 2;
        uint8_t sampleRateMode = 0;
        uint32_t fixedSampleRate = 44100;
        uint8_t resamplerQuality = 1;
        uint8_t dsdFilterCutoff = 2;
        uint16_t companionPort = 0;
        bool enableTrackAnalysis = false;
        std::string preferredServerId;
        BackendFactory audioBackendFactory;
        EnumeratorFactory deviceEnumeratorFactory;
        std::string outputDeviceUid;
        uint32_t idleReleaseMs = 5000;
        EventLoop* loop = nullptr;
        // Companion settings a host on a shared machine (or a test) narrows.
        std::string companionDiscoveryBindAddress = "0.0.0.0";
        uint16_t companionDiscoveryPort = 32412;
        std::string companionAccountBaseUrl = "https://plex.tv";
    };

    using Observer = SessionObserver;

    using EqBand = SessionEqualiser::Band;

    using MainDispatcher = SessionContext::MainDispatcher;
    using TrackCallback = SessionContext::TrackCallback;
    using StateCallback = SessionContext::StateCallback;
    using SeekedCallback = SessionContext::SeekedCallback;
    using ErrorCallback = SessionContext::ErrorCallback;

    BriskenSession(SessionEngine* engine, const Config& config);
    ~BriskenSession() override;
    BriskenSession(const BriskenSession&) = delete;
    BriskenSession& operator=(const BriskenSession&) = delete;

    // ---- Structure ----
    void postToMain(std::function<void()> task) { context_.postToMain(std::move(task)); }
    void drainCallbacks() { context_.drainCallbacks(); }
    void addObserver(Observer* observer) { context_.addObserver(observer); }
    void removeObserver(Observer* observer) { context_.removeObserver(observer); }
    void reportError(const std::string& code) { context_.reportError(code); }
    // Host callbacks: installed before the loop runs and not replaced while it runs.
    void setMainDispatcher(MainDispatcher d) { context_.setMainDispatcher(std::move(d)); }
    void setTrackCallback(TrackCallback cb) { context_.setTrackCallback(std::move(cb)); }
    void setStateCallback(StateCallback cb) { context_.setStateCallback(std::move(cb)); }
    void setSeekedCallback(SeekedCallback cb) { context_.setSeekedCallback(std::move(cb)); }
    void setErrorCallback(ErrorCallback cb) { context_.setErrorCallback(std::move(cb)); }
    // Tests move the monotonic clock of the position-save throttle.
    void setSteadyClock(Clock clock) { context_.setSteadyClock(std::move(clock)); }
    void setWallClock(Clock clockSeconds) { context_.setWallClock(std::move(clockSeconds)); }
    void checkForUpdate() {}
    void applyUpdate() {}

    // ---- Companion ----
    bool startCompanion();
    std::shared_ptr<PlexCompanion> companion() const { return companion_; }

    // ---- Live settings ----
    void setResamplerQuality(uint8_t quality);
    void setDsdFilterCutoff(uint8_t cutoff);
    void setSeekFadeDurationMs(uint32_t ms);
    void setPauseFadeDurationMs(uint32_t ms);
    void setResumeFadeDurationMs(uint32_t ms);
    void setCacheMaxSizeBytes(uint64_t bytes);
    void setPrecacheCount(uint32_t count);
    void setPrecacheSpeedLimitKbps(uint32_t kbps);
    void setSkipDisablesRepeatOne(bool on);
    void setRepeatMode(uint8_t mode);
    PlaybackController::DiskCacheStats getDiskCacheStats() const;
    void applyPrefLive(const std::string& key, const nlohmann::json& value);

    // ---- Equaliser ----
    void setEqEnabled(bool enabled) { equaliser_.setEnabled(enabled); }
    void setEqGain(float dB) { equaliser_.setGain(dB); }
    void setEqBands(const std::vector<EqBand>& bands) { equaliser_.setBands(bands); }
    void setEqState(bool enabled, float dB, const std::vector<EqBand>& bands) {
        equaliser_.setState(enabled, dB, bands);
    }
    void importQuorvaneEQ() { equaliser_.importFromMesh(); }
    int32_t eqBandCount() const { return equaliser_.bandCount(); }

    // ---- Transport ----
    void playPause();
    void pause();
    bool next();
    bool previous();
    void stop();
    // Sign-out: forgets the queue, then stops. Shut-down and a stop still on its way save
    // the current item of a queue the session holds, which would write back the saved
    // session that sign-out clears (and restore it for the next account).
    void stopForSignOut();
    bool seek(uint32_t positionMs);
    bool insertNext(const std::string& key);
    bool insertLast(const std::string& key);
    bool skipToQueueIndex(int index);
    void setMasterVolume(uint8_t volume);
    uint8_t getMasterVolume() const;
    uint32_t getPositionMs();
    uint32_t getDurationMs() const;
    bool isPlaying() const;
    bool isPaused() const;
    std::string currentEffectiveState() const;
    void publishPlaybackState(const std::string& state);
    void publishPlaybackState(const std::string& state, uint32_t positionMs, uint32_t durationMs);
    std::string publishedState() const;

    // ---- Queue loading ----
    bool loadQueue(const std::string& queueUri, const std::string& machineId);
    bool loadAlbum(const std::string& ratingKey, bool shuffle, const std::string& machineId);
    bool loadPlaylist(const std::string& ratingKey, bool shuffle, const std::string& machineId);
    bool loadPlaylistAt(const std::string& ratingKey, const std::string& startKey, bool shuffle,
                        const std::string& machineId);
    bool loadKey(const std::string& key, bool shuffle, const std::string& machineId);
    bool loadKeyAt(const std::string& key, const std::string& startKey, bool shuffle,
                   const std::string& machineId);
    bool loadRadio(const std::string& artistKey, const std::string& machineId);
    bool loadAlbumRadio(const std::string& albumKey, const std::string& sectionKey,
                        const std::string& machineId);
    bool loadTrackRadio(const std::string& trackKey, const std::string& machineId);
    bool loadExistingQueue(const std::string& queueId);
    // Plays files of this machine, from the given index.
    bool playLocalQueue(const std::vector<std::string>& paths, size_t startIndex) {
        return queue_.playLocal(paths, startIndex);
    }
    std::string lastQueueUri() const { return queue_.lastUri(); }
    std::shared_ptr<PlayQueue> currentQueue() const { return queue_.current(); }

    // ---- Persistence ----
    void saveSessionNow() { persistence_.saveNow(); }
    void saveSessionPosition() { persistence_.savePositionIfDue(); }
    bool restoreSession() { return persistence_.restore(); }

    // ---- Now playing ----
    static TrackInfo makeTrackInfo(const PlayQueueItem* item, int queueIndex, int queueSize,
                                   const std::string& fallbackMachineId) {
        return player::makeTrackInfo(item, queueIndex, queueSize, fallbackMachineId);
    }
    int getSeekprint(float* out, int capacity) {
        return seekprints_.forPlaying(currentQueue(), out, capacity);
    }

    // ---- Source and servers ----
    // The blocking ones (resolving, listing, connecting, fetching) must not run on the loop.
    std::string resolveSessionSource() { return source_.resolve(); }
    std::shared_ptr<PlexMediaBrowser> buildSessionClient(const std::string& machineId) {
        return source_.sessionClient(machineId);
    }
    std::shared_ptr<PlexMediaBrowser> createBrowser(const PlexMediaBrowser::Config& config,
                                                    const std::string& machineId) {
        return source_.makeClient(config, machineId);
    }
    // Never resolves.
    std::shared_ptr<PlexMediaBrowser> currentClient() { return source_.currentClient(); }
    std::shared_ptr<PlexMediaBrowser> clientFor(const std::string& machineId) {
        return source_.clientFor(machineId);
    }
    // The current server's, resolving it first.
    std::shared_ptr<PlexMediaBrowser> client() { return source_.client(); }
    std::string getMachineId() const { return source_.machineId(); }
    std::vector<ServerInfo> getServers() { return source_.servers(); }
    std::vector<ServerInfo> refreshServers() { return source_.refreshServers(); }
    bool connectServer(const std::string& machineId) { return source_.connect(machineId); }
    std::string getConnectedServerId() const { return source_.connectedServerId(); }
    std::string getServerUrl() const { return source_.serverUrl(); }
    std::string getServerUrlFor(const std::string& machineId) {
        return source_.serverUrlFor(machineId);
    }
    std::string getAuthTokenFor(const std::string& machineId) {
        return source_.authTokenFor(machineId);
    }
    std::vector<LibraryInfo> fetchLibraries() { return source_.libraries(); }
    void setPreferredServer(const std::string& machineId) { source_.setPreferred(machineId); }
    void selectLibrary(const std::string& sectionKey) { source_.selectLibrary(sectionKey); }
    std::string getSectionKey() { return source_.sectionKey(); }

    // ---- Browse ----
    SearchResults search(const std::string& query);
    BrowseItem fetchItem(const std::string& key);
    BrowseResult fetchArtistAlbums(const std::string& artistKey);
    BrowseResult fetchArtists(const std::string& sectionKey, int offset, int count,
                              const std::string& sort);
    BrowseResult fetchAlbums(const std::string& sectionKey, int offset, int count,
                             const std::string& sort);
    BrowseResult fetchTracks(const std::string& sectionKey, int offset, int count);
    BrowseResult fetchFavoriteTracks(const std::string& sectionKey, int offset, int count,
                                     const std::string& sort);
    BrowseResult fetchPlaylists(int offset, int count, const std::string& sort);
    BrowseResult fetchPlaylistItems(const std::string& playlistKey, int offset, int count);
    BrowseResult fetchFolders(const std::string& sectionKey, const std::string& folderKey,
                              int offset, int count);
    BrowseResult fetchGenres(const std::string& sectionKey);
    BrowseResult fetchGenreChildren(const std::string& sectionKey, const std::string& genreKey,
                                    uint8_t type, int count);
    BrowseResult fetchSimilar(const std::string& key, int limit, float maxDistance);
    BrowseResult fetchMostPlayed(const std::string& sectionKey, uint8_t type, int limit);
    BrowseResult fetchRecentlyPlayed(const std::string& sectionKey, uint8_t type, int limit);
    BrowseResult fetchTopPlayed(const std::string& sectionKey, uint8_t type, int64_t from,
                                int64_t to, int limit);
    BrowseResult fetchBestOf(const std::string& sectionKey, uint8_t type, int year, int limit);
    BrowseResult fetchByKey(const std::string& key, int offset, int count);
    HubResult fetchHubs(const std::string& sectionKey, int count);
    HubResult fetchItemRelated(const std::string& key, int count);
    std::vector<std::string> fetchFirstLetters(const std::string& sectionKey);
    int findArtistOffset(const std::string& sectionKey, const std::string& artistName);
    BrowseResult findArtistsByTitle(const std::vector<std::string>& names);
    SearchResults searchServer(const std::string& machineId, const std::string& query);
    BrowseItem fetchItemServer(const std::string& machineId, const std::string& key);
    BrowseResult fetchArtistAlbumsServer(const std::string& machineId,
                                         const std::string& artistKey);
    BrowseResult fetchTracksServer(const std::string& machineId, const std::string& key);
    BrowseResult fetchPlaylistItemsServer(const std::string& machineId,
                                          const std::string& playlistKey, int offset, int count);
    BrowseResult fetchByKeyServer(const std::string& machineId, const std::string& key, int offset,
                                  int count);
    BrowseResult fetchFoldersServer(const std::string& machineId, const std::string& sectionKey,
                                    const std::string& folderKey, int offset, int count);
    HubResult fetchItemRelatedServer(const std::string& machineId, const std::string& key,
                                     int count);
    HubResult fetchHubsServer(const std::string& machineId, const std::string& sectionKey,
                              int count);
    bool hasArtistRadio(const std::string& artistKey, const std::string& machineId);
    BrowseResult fetchMissingAlbums(const std::string& serviceMachineId,
                                    const std::string& artistName,
                                    const std::vector<BrowseItem>& serverAlbums);

    // ---- Queue view ----
    // Poll-thread read-outs: they rely on the queue's and the controller's own locking.
    std::vector<UpcomingTrackInfo> getUpcomingTracks(int count);
    std::vector<QueueWindowItem> getQueueWindow(int before, int after, int* currentPosition);
    void setRating(const std::string& ratingKey, const std::string& machineId, float rating);
    void updateCurrentItemRating(const std::string& ratingKey, float rating);
    PlaybackController::CacheStats getCacheStats() const;
    std::vector<std::string> getActiveCacheHashes() const;
    int getMixerFillPct() const;
    BufferingInfo getBufferingInfo() const;

    // ---- Getters for the flat interface ----
    // Poll-thread read-outs of what the session already keeps for other threads: the
    // format settings are atomics, the saved position is read under the snapshotter's lock
    // and the next track's start comes from the controller's own atomic.
    uint8_t getSampleRateMode() const { return output_.format().sampleRateMode; }
    uint8_t getChannelMode() const { return output_.format().channelMode; }
    uint8_t getFixedChannels() const { return output_.format().channels; }
    uint8_t getResamplerQuality() const { return output_.format().resamplerQuality; }
    uint8_t getDsdFilterCutoff() const { return output_.format().dsdFilterCutoff; }
    uint32_t getCachedPositionMs() { return persistence_.cachedPositionMs(); }
    uint32_t getNextTrackStartMs() const;

    // ---- Lyrics ----
    using LyricLineInfo = player::LyricLineInfo;
    using LyricsCallback = SessionLyrics::Callback;
    void toggleLyrics() { lyrics_.toggle(); }
    void setLyricsEnabled(bool on) { lyrics_.setEnabled(on); }
    bool getLyricsEnabled() const { return lyrics_.enabled(); }
    LyricsState getLyricsState() const { return lyrics_.state(); }
    int getLyricLines(LyricLineInfo* out, int capacity) const {
        return lyrics_.lines(out, capacity);
    }
    int getActiveLyricLine() const;
    void setLyricsOffsetMs(int ms) { lyrics_.setOffsetMs(ms); }
    int getLyricsOffsetMs() const { return lyrics_.offsetMs(); }
    void setLyricsCallback(LyricsCallback callback) { lyrics_.setCallback(std::move(callback)); }

    // ---- Output device ----
    void reactivateAudio() { output_.reactivate(); }
    bool isEffectivelyIdle() const { return output_.isEffectivelyIdle(); }
    float getAudioLatencyMs() const { return output_.latencyMs(); }
    void setDacSettlingDelayMs(uint32_t ms) { output_.setDacSettlingDelayMs(ms); }
    // For hosts and tests: whether the back end exists and holds its device.
    bool outputAcquired() { return output_.outputAcquired(); }  // asks on the loop
    bool hasOutputBackend() const { return output_.hasBackend(); }
    void setRemoteSendActive(bool active) { live_.setRemoteSendActive(active); }

    // ---- Live stream ----
    using SampleTap = LiveInput::SampleTap;
    // These run on the engine loop; from other threads they hand themselves over and wait.
    bool startOvra(int port, int bufferMs, const std::string& multicastGroup) {
        return live_.start(port, bufferMs, multicastGroup);
    }
    void stopOvra() { live_.stop(); }
    bool isOvraRunning() const { return live_.isRunning(); }
    void updateOvraBufferMs(int ms) { live_.updateBufferMs(ms); }
    int ovraBufferMs() const { return live_.bufferMs(); }
    // The receiver while it exists (statistics, metadata, format); any thread.
    std::shared_ptr<OvraReceiver> ovraReceiver() const { return live_.receiver(); }
    void setOvraSendMirror(const std::string& host, int port) { mesh_.setSendMirror(host, port); }
    void setNetworkTap(SampleTap consumer) { live_.setNetworkTap(std::move(consumer)); }
    void setLocalOutputMuted(bool muted) { live_.setLocalOutputMuted(muted); }
    bool localOutputMuted() const { return live_.localOutputMuted(); }
    void setLoopbackLocalVolume(float volume) { live_.setLoopbackLocalVolume(volume); }
    // The overlay's artwork and seekprint of a remote sender's track: the first tick while a
    // receiver exists makes the media fetcher, every tick hands it the receiver's track.
    // Threads: the host's (its poll thread); the fetcher's lookups run inside the tick.
    void osdMeshTick() { overlay_.tick(); }
    const void* osdMeshTakeArt(int& width, int& height) { return overlay_.takeArt(width, height); }
    void osdMeshReofferArt() { overlay_.reofferArt(); }
    int osdMeshTakeSeekprint(float* dst, int capacity) {
        return overlay_.takeSeekprint(dst, capacity);
    }

    // ---- Mesh ----
    // startQuorvane and setMeshSinks hand themselves to the loop (startQuorvane then answers
    // true at once); stopQuorvane, getMeshSpeakers and setMeshSpeakerVolume run there and wait.
    using MeshSpeaker = SessionMesh::Speaker;
    // The mesh node's ports and services (before startQuorvane).
    void setMeshBridgeConfig(QuorvaneBridge::Config config) { mesh_.setConfig(std::move(config)); }
    bool startQuorvane(const std::string& name) { return mesh_.start(name); }
    void stopQuorvane() { mesh_.stop(); }
    bool isQuorvaneRunning() const { return mesh_.isRunning(); }
    std::vector<MeshSpeaker> getMeshSpeakers() { return mesh_.speakers(); }
    void setMeshSinks(const std::vector<std::string>& sinks) { mesh_.setSinks(sinks); }
    void setMeshSpeakerVolume(const std::string& uuid, int volume) {
        mesh_.setSpeakerVolume(uuid, volume);
    }
    void onMeshChanged() { mesh_.notifyChanged(); }
    bool quorvaneUsesDiscoveryHints() const { return mesh_.usesDiscoveryHints(); }
    void setMeshChangedCallback(std::function<void()> cb) {
        mesh_.setChangedCallback(std::move(cb));
    }
    // Runs `work` on the loop with the bridge (null without one) and waits.
    bool withMeshBridge(const std::function<void(QuorvaneBridge*)>& work) {
        return mesh_.withBridge(work);
    }

    // ---- Back end ----
    // Replaces the factory; the current back end stays and the next creation uses it.
    void setAudioBackendFactory(BackendFactory factory) {
        output_.setBackendFactory(std::move(factory));
    }
    // The mixer buffer in ms for a device rate (the floor, scaled above 96 kHz, at least
    // five device callbacks).
    uint32_t derivedMixerMs(uint32_t sampleRate) const {
        return output_.derivedMixerMs(sampleRate);
    }
    const RateNegotiationCache& rateNegotiationCache() const {
        return output_.rateNegotiationCache();
    }

    // ---- Output device selection ----
    // Threads: the queries from any thread; setOutputDevice and onDeviceChanged from host
    // threads, handing the back-end work to the loop (setOutputDevice waits for it).
    using DeviceOption = OutputDeviceChoice::Option;  // uid, label
    std::vector<platform::AudioDevice> getOutputDevices() { return devices_.devices(); }
    void refreshDeviceOptions() { devices_.refreshOptions(); }
    std::vector<DeviceOption> deviceOptions() const { return devices_.options(); }
    std::string pinnedOutputDeviceUid() const { return devices_.pinned(); }
    std::string getOutputDeviceSelection() const { return devices_.selection(); }
    std::string getActiveOutputDeviceUid() const {
        return const_cast<SessionOutput&>(output_).activeDeviceUid(pinnedOutputDeviceUid());
    }
    bool setOutputDevice(const std::string& uid, uint32_t sampleRate, uint8_t bitsPerSample,
                         bool isFloat);
    void onDeviceChanged() { devices_.onDevicesChanged(); }
    void setDeviceChangedCallback(std::function<void()> callback) {
        devices_.setChangedCallback(std::move(callback));
    }
    std::vector<uint32_t> supportedSampleRates() const {
        return const_cast<SessionOutput&>(output_).supportedSampleRates();
    }

    // ---- Signal path ----
    std::vector<SignalStageInfo> getSignalPath() const;
    void setSignalPathCallback(std::function<void()> callback) {
        signalPathCallback_ = std::move(callback);
    }
    void onSignalPathChanged() override;

    // ---- Calibration and visualizer delay ----
    // startCalibration may be called from any thread; `done` runs on the engine loop.
    void startCalibration(int count, int intervalMs, std::function<void(std::string)> done) {
        timing_.startCalibration(count, intervalMs, std::move(done));
    }
    void setExcessSpeakerLatencyMs(int ms) { timing_.setExcessSpeakerLatencyMs(ms); }
    int excessSpeakerLatencyMs() const { return timing_.excessSpeakerLatencyMs(); }
    using VizAudioDelay = OutputTiming::VizAudioDelay;
    using VizAudioDelayCallback = OutputTiming::VizAudioDelayCallback;
    void setVizAudioDelayCallback(VizAudioDelayCallback cb) {
        timing_.setVizAudioDelayCallback(std::move(cb));
    }
    void notifyVizAudioDelay(uint32_t sampleRate, float delayMs) {
        timing_.notifyVizAudioDelay(sampleRate, delayMs);
    }
    void armVizDelayWatch() { timing_.armWatch(); }
    void cancelVizDelayWatch() { timing_.cancelWatch(); }
    VizAudioDelay getVizAudioDelay() const { return timing_.vizAudioDelay(); }
    void setVisualizerTap(std::function<void(const float*, size_t)> tap) {
        output_.setVisualizerTap(std::move(tap));
    }

    // ---- Output format ----
    // setSampleRateMode and setChannelMode from any thread (the controller's event queue is
    // thread-safe); the rebuilds they cause, setExclusiveMode and rebuildAudioBackend run on
    // the loop (rebuildAudioBackend waits for it).
    void setSampleRateMode(uint8_t mode, uint32_t sampleRate);
    void setChannelMode(uint8_t mode, uint8_t channels);
    void setDeviceMaxChannels(uint8_t channels) { output_.setDeviceMaxChannels(channels); }
    uint32_t getMixerSampleRate() const { return output_.mixerSampleRate(); }
    uint8_t getMixerChannels() const { return output_.mixerChannels(); }
    void maybeRebuildIfIdle(uint32_t sampleRate, uint8_t channels) {
        output_.rebuildIfIdle(sampleRate, channels);
    }
    void setExclusiveMode(bool on) { output_.setExclusiveMode(on); }
    bool rebuildAudioBackend();

    // Chain read-outs (copies).
    std::shared_ptr<PlaybackController> controller() const;
    std::shared_ptr<Mixer> mixerStream() const { return output_.mixer(); }
    float masterGain() const { return output_.masterGain(); }
    // Runs `task` on the engine loop and waits (inline on the loop or without a running loop).
    bool onLoopSync(const std::function<void()>& task) { return context_.onLoopSync(task); }
    // Ends the seekprint lookups for good, waiting for a running one (any thread but a
    // lookup's own). Their network fetches call into the engine, and a fetch may hold the
    // session beyond the engine's own reference: the engine calls this before it goes.
    void stopSeekprints() { seekprints_.stop(); }

    // PlaybackController::Observer (engine loop).
    void onTrackChanged(const PlayQueueItem* item) override;
    void onPlaybackStarted() override;
    void onPlaybackStopped() override;
    void onPlaybackPaused() override;
    void onPlaybackResumed() override;
    void onSeeked(unsigned int positionMs) override;
    void onRepeatModeChanged(unsigned char mode) override;
    void onBufferingStateChanged(bool buffering) override;

private:
    using Alive = SessionContext::Alive;

    // Structure and assembly.
    void initAudio();
    void buildMixerAndController(uint32_t sampleRate, uint8_t channels);
    std::shared_ptr<Mixer> rebuildAudioInfra(uint32_t sampleRate, uint8_t channels,
                                             bool restoring) {
        return output_.rebuildMixers(sampleRate, channels, restoring);
    }
    void restoreVolumeAndEq();
    void analysisCompleted(size_t index, const AnalysisResult& result);
    void postState(bool playing, bool paused) { context_.postState(playing, paused); }
    void notifyObservers(const std::function<void(Observer&)>& fn) { context_.notifyObservers(fn); }
    // Posts (with the liveness flag) or runs inline.
    void runOnLoop(std::function<void()> task) { context_.runOnLoop(std::move(task)); }
    bool onLoopThread() const { return context_.onLoopThread(); }
    int64_t steadyNowMs() const { return context_.steadyNowMs(); }
    int64_t wallNowS() const { return context_.wallNowS(); }

    // Companion.
    void buildCompanion();

    // Live settings and equaliser.
    void applyRepeatMode(uint8_t mode);
    // Quiet: a rebuild, not the start-up.
    void restoreEqFromPrefs(bool quiet = false) { equaliser_.restore(quiet); }

    // Persistence and now playing.
    void makeSeekprintCache() { seekprints_.renew(); }

    // Output device (the output's; loop thread).
    void ensureAudioAcquired() { output_.ensureAcquired(); }
    void armIdleTimer() { output_.armIdleTimer(); }
    void cancelIdleTimer() { output_.cancelIdleTimer(); }
    void cancelAudioOpenRetry() { output_.cancelOpenRetry(); }

    // ---- Signal path ----
    std::function<void()> signalPathCallback_;

    // First: every part posts through it, and it outlives them all.
    SessionContext context_;
    SessionEngine* engine_;
    const std::string name_;
    Config config_;
    // Before the controller: a fetch that ends while the controller is destroyed still
    // publishes through it.
    SessionLyrics lyrics_;

    // ---- Source ----
    // Declared early: every Plex client the session builds points at one of its registry
    // views, and those clients live in queues, the companion and the controller, all gone
    // before it.
    SessionSource source_;
    SessionSource::Hooks sourceHooks();

    // The output chain, its format and the device's life cycle.
    SessionOutput output_;
    SessionOutput::Hooks outputHooks();
    OutputDeviceChoice devices_;
    OutputTiming timing_;
    OutputChain::Realtime* realtimeMixer() const { return output_.realtimeMixer(); }
    BiquadEQ* equaliser() const { return output_.equaliser(); }
    std::shared_ptr<PlaybackController> controller_;  // std::atomic_load and atomic_store

    SessionEqualiser equaliser_;

    std::unique_ptr<CurlUvMulti> curlMulti_;
    std::unique_ptr<UvHttpEventLoop> httpLoop_;

    // After the registry views: its queues hold clients built on them.
    QueueLoader queue_;
    QueueLoader::Hooks queueHooks();

    std::shared_ptr<PlexCompanion> companion_;

    SessionSeekprints seekprints_;

    std::unique_ptr<TrackAnalyzer> trackAnalyzer_;

    SessionPersistence persistence_;
    SessionPersistence::Hooks persistenceHooks();

    std::atomic<bool> shuttingDown_{false};

    mutable std::mutex publishedMutex_;
    std::string publishedState_;

    // ---- Live stream ----
    LiveInput live_;
    LiveInput::Hooks liveHooks();

    OverlayFeed overlay_;
    OverlayFeed::Sources overlaySources();

    // ---- Mesh ----
    friend class SessionMeshLink;
    std::unique_ptr<SessionMeshLink> meshLink_;  // lives as long as the session
    SessionMesh mesh_;
    SessionMesh::Hooks meshHooks();
};

}  // namespace player
