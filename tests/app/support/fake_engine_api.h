#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/engine_api/engine_api.h"

namespace vtest {

// A scripted stand-in for the engine behind EngineApi, for tests of app logic:
// - create() makes a fake engine (a handle of its own) from the script's `createSucceeds`;
// - every call is written to a log ("setPauseFadeMs 300"), which calls() returns;
// - getters answer from the engine's Script, which a test fills with with();
// - installed callbacks are kept, and the fire* helpers call them on the calling thread;
// - destroy() records its thread and marks the engine gone; any later call through that
//   handle is counted in callsAfterDestroy() (the fault the shared handle rules out);
// - a null handle gives the flat interface's neutral results.
//
// Threads: any; one mutex guards the fake's state, and callbacks run without it held.
class FakeEngineApi final : public vorlind::EngineApi {
public:
    struct Upcoming {
        std::string title, artist, album, thumbPath, machineId;
        uint32_t durationMs = 0;
        int32_t queueIndex = 0;
        int64_t diskCachedBytes = -1;
        int64_t fileSize = -1;
        bool fullyCached = false;
    };
    struct Device {
        std::string uid, name;
        uint8_t transportType = 0;
        bool isDefault = false;
        std::vector<BriskenAudioFormat> formats;
    };
    struct Stage {
        BriskenSignalStage stage{};  // label and detail come from the two texts below
        std::optional<std::string> label, detail;
    };
    struct ServerEntry {
        std::string name, machineId, sourceTitle;
        bool owned = false, service = false, connected = false;
    };
    struct LibraryEntry {
        std::string serverName, machineId, sectionKey, sectionTitle, sourceTitle;
        bool owned = false, service = false;
    };
    struct SpeakerEntry {
        std::string uuid, name, address;
        bool alive = false, isLocal = false, isSending = false;
        int32_t volume = 0;
    };

    // What the live stream's sender says it plays (brisken_ovra_get_metadata).
    struct Metadata {
        std::string source, trackId, title, artist, album, thumb, queueSource, queueId;
        uint32_t positionMs = 0, durationMs = 0;
        uint8_t playbackState = 0;
    };

    // What an engine answers.
    struct Script {
        // The engine's play state; fireState() sets it as it reports it.
        bool playing = false;
        bool paused = false;
        uint32_t positionMs = 0;
        uint32_t cachedPositionMs = 0;
        uint8_t masterVolume = 100;  // setMasterVolume writes it
        int32_t mixerFillPct = 0;
        BriskenBufferingInfo buffering{};
        BriskenCacheStats cacheStats{0, -1, 0, 0, 0, 0.0, false, {}, 0};
        std::string serverUrl, authToken, machineId;
        std::map<std::string, std::string> serverUrlFor, authTokenFor;
        std::vector<Upcoming> upcoming;
        std::vector<float> seekprint;
        std::vector<Stage> signalPath;
        uint32_t mixerSampleRate = 44100;
        float audioLatencyMs = 0.0f;
        std::vector<Device> devices;
        std::string outputDeviceUid = "default";
        bool setOutputDeviceAccepts = true;
        std::vector<ServerEntry> servers;
        bool connectServerSucceeds = true;
        std::vector<LibraryEntry> libraryCache;
        std::optional<std::string> playerName = std::string("Fake Player");
        bool restoreSessionSucceeds = false;
        std::vector<SpeakerEntry> speakers;
        bool ovraRunning = false;
        bool ovraStartSucceeds = true;
        BriskenOvraStats ovraStats{};
        std::optional<Metadata> ovraMetadata;  // none: no receiver or nothing received
        // Handed out once by the next osdMeshTakeSeekprint; none: nothing new (-1).
        std::optional<std::vector<float>> meshSeekprint;
        // Discovery keeps its callback for fireDiscovery() instead of answering at once.
        bool holdDiscovery = false;
        std::optional<std::string> artworkBaseDir;
        uint64_t cacheTotalBytes = 0, cacheLimitBytes = 0;
        int32_t cacheFileCount = 0;
        // What clearCaches answers (bytes freed, files deleted, files kept in use).
        BriskenClearStats clearStats{0, 0, 0};
    };

    FakeEngineApi();
    ~FakeEngineApi() override;

    // ---- Scripting ----
    // What the next create() does; a failing create returns null.
    void setCreateSucceeds(bool succeeds);
    // Runs `edit` on the script of every engine create() makes from now on, before create()
    // returns (so that an engine answers as scripted from its first call).
    void setCreateScript(std::function<void(Script&)> edit);
    // Runs `edit` on the engine's script under the fake's lock.
    void with(BriskenEngine* h, const std::function<void(Script&)>& edit);
    // Called by destroy() on its thread, before the engine is marked gone (a test may block
    // here to hold a destroy in progress).
    void setOnDestroy(std::function<void(BriskenEngine*)> hook);
    // Called with each call's log line as it is made, on the calling thread, without the
    // fake's state lock (a test may look at what the caller had done before the call). Once
    // setOnCall returns, the hook it replaced is not running and never runs again; the hook
    // must not call setOnCall itself.
    void setOnCall(std::function<void(const std::string&)> hook);

    // ---- Checking ----
    std::vector<std::string> calls() const;
    std::vector<std::string> callsOf(BriskenEngine* h) const;
    void clearCalls();
    int createdCount() const;
    int destroyedCount() const;
    bool isDestroyed(BriskenEngine* h) const;
    std::optional<std::thread::id> destroyThread(BriskenEngine* h) const;
    int callsAfterDestroy() const { return afterDestroy_.load(); }
    // How many arrays the fake handed out are still not freed.
    static int liveArrays();

    // ---- The engine's side ----
    void fireTrack(BriskenEngine* h, const BriskenTrackInfo& info);
    void fireState(BriskenEngine* h, bool playing, bool paused);
    void fireVizDelay(BriskenEngine* h, uint32_t rate, float delayMs);
    void fireError(BriskenEngine* h, const char* code);
    void fireSignalPath(BriskenEngine* h);
    void fireDeviceChanged(BriskenEngine* h);
    void fireMeshChanged(BriskenEngine* h);
    bool hasCallback(BriskenEngine* h, const std::string& kind) const;
    // The visualizer tap installed now (null function: none).
    std::pair<BriskenTapFn, void*> tapOf(BriskenEngine* h) const;
    // Calls the installed visualizer tap as the audio thread would; false without one.
    bool fireTap(BriskenEngine* h, const float* samples, uint32_t count);
    // Calls the oldest held discovery callback with these sections (the engine's records,
    // freed after the call); false when none is held. `done` lets it go.
    bool fireDiscovery(BriskenEngine* h, const std::vector<LibraryEntry>& sections, bool done);
    // What getLogFilePath answers (process-wide, as the logger's path is).
    void setLogFilePath(std::string path);
    // Posts `task` through the installed main dispatcher, as the engine does for its "main"
    // callbacks; false when none is installed.
    bool postToMain(std::function<void()> task);
    void firePin(PinAuthSession* s, const char* code, const char* pinId);
    void fireToken(PinAuthSession* s, const char* token, const char* user);
    void firePinError(PinAuthSession* s, const char* message);

    // ---- EngineApi ----
    // The commands of the table only record their call ("setPauseFadeMs 300").
#define VTEST_FAKE_COMMAND_0(method, function) void method(BriskenEngine* h) override;
#define VTEST_FAKE_COMMAND_1(method, function, A) void method(BriskenEngine* h, A a) override;
#define VTEST_FAKE_COMMAND_2(method, function, A, B) \
    void method(BriskenEngine* h, A a, B b) override;
    VORLIND_ENGINE_COMMANDS(VTEST_FAKE_COMMAND_0, VTEST_FAKE_COMMAND_1, VTEST_FAKE_COMMAND_2)
#undef VTEST_FAKE_COMMAND_0
#undef VTEST_FAKE_COMMAND_1
#undef VTEST_FAKE_COMMAND_2
    void setMainDispatcher(BriskenMainPostFn post, void* ctx) override;
    void setLogAppName(const char* name) override;
    void log(int32_t level, const char* tag, const char* text) override;
    std::string getLogFilePath() override;
    std::optional<std::string> clientIdentifier() override;
    bool setAccountService(const char* accountBaseUrl, const char* signInBaseUrl) override;
    bool setCloudPrefsService(const char* baseUrl, const char* extraCaPem) override;
    BriskenEngine* create(const BriskenConfig* config) override;
    void destroy(BriskenEngine* h) override;

    void setTrackCallback(BriskenEngine* h, TrackCallback fn) override;
    void setStateCallback(BriskenEngine* h, StateCallback fn) override;
    void setVizAudioDelayCallback(BriskenEngine* h, VizDelayCallback fn) override;
    void setErrorCallback(BriskenEngine* h, ErrorCallback fn) override;
    void setSignalPathCallback(BriskenEngine* h, NotifyCallback fn) override;
    void setDeviceChangedCallback(BriskenEngine* h, NotifyCallback fn) override;
    void setMeshChangedCallback(BriskenEngine* h, NotifyCallback fn) override;
    void setVisualizerTap(BriskenEngine* h, BriskenTapFn fn, void* ctx) override;

    bool restoreSession(BriskenEngine* h) override;
    uint32_t getCachedPositionMs(BriskenEngine* h) override;
    void startCompanion(BriskenEngine* h) override;
    void setMasterVolume(BriskenEngine* h, uint8_t percent) override;
    uint8_t getMasterVolume(BriskenEngine* h) override;

    bool isPlaying(BriskenEngine* h) override;
    bool isPaused(BriskenEngine* h) override;
    uint32_t getPositionMs(BriskenEngine* h) override;
    int32_t getMixerFillPct(BriskenEngine* h) override;
    void getBufferingInfo(BriskenEngine* h, BriskenBufferingInfo* out) override;
    void getCacheStats(BriskenEngine* h, BriskenCacheStats* out) override;
    std::string getServerUrl(BriskenEngine* h) override;
    std::string getAuthToken(BriskenEngine* h) override;
    int32_t getUpcomingTracks(BriskenEngine* h, BriskenUpcomingTrack* out, int32_t max) override;
    int32_t getSeekprint(BriskenEngine* h, float* out, int32_t max) override;
    void getSignalPath(BriskenEngine* h, BriskenSignalPath* out) override;
    uint32_t getMixerSampleRate(BriskenEngine* h) override;
    float getAudioLatencyMs(BriskenEngine* h) override;

    int32_t getOutputDevices(BriskenEngine* h, BriskenAudioDevice* out, int32_t max) override;
    std::string getOutputDeviceUid(BriskenEngine* h) override;
    bool setOutputDevice(BriskenEngine* h, const char* uid, uint32_t sampleRate,
                         uint8_t bitsPerSample, bool isFloat) override;

    vorlind::FlatArray<BriskenServer> getServers(BriskenEngine* h) override;
    vorlind::FlatArray<BriskenServer> refreshServers(BriskenEngine* h) override;
    bool connectServer(BriskenEngine* h, const char* machineId) override;
    std::string getMachineId(BriskenEngine* h) override;
    std::string getServerUrlFor(BriskenEngine* h, const char* machineId) override;
    std::string getAuthTokenFor(BriskenEngine* h, const char* machineId) override;
    void discoverLibrariesStreaming(BriskenEngine* h, LibrariesCallback fn) override;
    vorlind::FlatArray<BriskenDiscoveredLibrary> loadLibraryCache(BriskenEngine* h) override;

    std::optional<std::string> getPlayerName(BriskenEngine* h) override;
    void setPlayerName(BriskenEngine* h, const char* name) override;
    void getCacheStatsSummary(BriskenEngine* h, uint64_t* totalBytes, uint64_t* limitBytes,
                              int32_t* fileCount) override;

    vorlind::FlatArray<BriskenMeshSpeaker> getMeshSpeakers(BriskenEngine* h) override;
    bool ovraStart(BriskenEngine* h, int32_t port, int32_t bufferMs, const char* group) override;
    bool ovraIsRunning(BriskenEngine* h) override;
    void ovraGetStats(BriskenEngine* h, BriskenOvraStats* out) override;
    bool ovraGetMetadata(BriskenEngine* h, char* source, char* trackId, char* title, char* artist,
                         char* album, char* thumb, char* queueSource, char* queueId, int32_t size,
                         uint32_t* positionMs, uint32_t* durationMs,
                         uint8_t* playbackState) override;
    const uint8_t* osdMeshTakeArt(BriskenEngine* h, int32_t* width, int32_t* height) override;
    int32_t osdMeshTakeSeekprint(BriskenEngine* h, float* out, int32_t max) override;

    std::optional<std::string> artworkBaseDir(BriskenEngine* h) override;
    BriskenClearStats clearCaches(BriskenEngine* h) override;
    void cloudPrefsPush(const char* token, const char* key, const char* valueJson,
                        int64_t updatedAt) override;
    uint8_t cloudPrefsPull(const char* token, const char* key, int64_t localUpdatedAt,
                           std::string& outJson, int64_t& outUpdatedAt) override;

    PinAuthSession* pinAuthCreate(const char* clientId, const char* ignored, const char* version,
                                  const char* deviceName, const char* platform) override;
    void pinAuthRequest(PinAuthSession* s, bool strong, PinCallback onPin,
                        MessageCallback onError) override;
    void pinAuthPoll(PinAuthSession* s, const char* pinId, TokenCallback onToken,
                     MessageCallback onError) override;
    std::string pinAuthUrl(PinAuthSession* s, const char* code) override;
    void pinAuthCancel(PinAuthSession* s) override;
    void pinAuthDestroy(PinAuthSession* s) override;

    struct Engine;
    struct Pin;

private:
    // Logs the call; the engine behind a live handle, null for a null or destroyed one.
    template <typename... Args>
    Engine* enter(BriskenEngine* h, const char* name, const Args&... args);
    void note(BriskenEngine* h, std::string line);

    mutable std::mutex mutex_;
    std::vector<std::pair<BriskenEngine*, std::string>> calls_;
    std::vector<std::unique_ptr<Engine>> engines_;
    std::vector<std::unique_ptr<Pin>> pins_;
    bool createSucceeds_ = true;
    std::function<void(Script&)> createScript_;
    std::function<void(BriskenEngine*)> onDestroy_;
    std::mutex hookMutex_;  // held while the hook runs
    std::function<void(const std::string&)> onCall_;
    std::string logFilePath_;
    BriskenMainPostFn post_ = nullptr;
    void* postCtx_ = nullptr;
    std::atomic<int> afterDestroy_{0};
};

}  // namespace vtest
