#pragma once

#include "app/engine_api/engine_api.h"

namespace vorlind {

// EngineApi over the real brisken_* functions of the engine library.
//
// Threads: as EngineApi. Function objects given as callbacks are kept on the heap and
// handed to the engine as the callback's context, released by the engine's destroy
// notifier (or, for library discovery, after its last call).
class FlatEngineApi final : public EngineApi {
public:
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
    void startQuorvane(BriskenEngine* h, const char* name) override;
    void notifySocketsInvalidated(BriskenEngine* h) override;
    void clearForSignOut(BriskenEngine* h) override;
    void playPause(BriskenEngine* h) override;
    void next(BriskenEngine* h) override;
    void previous(BriskenEngine* h) override;
    void seek(BriskenEngine* h, uint32_t positionMs) override;
    void setMasterVolume(BriskenEngine* h, uint8_t percent) override;
    uint8_t getMasterVolume(BriskenEngine* h) override;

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

    FlatArray<BriskenServer> getServers(BriskenEngine* h) override;
    FlatArray<BriskenServer> refreshServers(BriskenEngine* h) override;
    bool connectServer(BriskenEngine* h, const char* machineId) override;
    std::string getMachineId(BriskenEngine* h) override;
    std::string getServerUrlFor(BriskenEngine* h, const char* machineId) override;
    std::string getAuthTokenFor(BriskenEngine* h, const char* machineId) override;
    void discoverLibrariesStreaming(BriskenEngine* h, LibrariesCallback fn) override;
    FlatArray<BriskenDiscoveredLibrary> loadLibraryCache(BriskenEngine* h) override;
    void selectLibrary(BriskenEngine* h, const char* sectionKey) override;

    std::optional<std::string> getPlayerName(BriskenEngine* h) override;
    void setPlayerName(BriskenEngine* h, const char* name) override;
    void setSampleRateMode(BriskenEngine* h, uint8_t mode, uint32_t fixedRate) override;
    void setResamplerQuality(BriskenEngine* h, uint8_t level) override;
    void setDsdFilterCutoff(BriskenEngine* h, uint8_t level) override;
    void setChannelMode(BriskenEngine* h, uint8_t mode, uint8_t fixedChannels) override;
    void setCacheMaxSizeBytes(BriskenEngine* h, uint64_t bytes) override;
    void setLoudnessLeveling(BriskenEngine* h, bool on) override;
    void setExclusiveMode(BriskenEngine* h, bool on) override;
    void setSweetFades(BriskenEngine* h, bool on) override;
    void setDownmixToStereo(BriskenEngine* h, bool on) override;
    void setSweetFadeMaxMs(BriskenEngine* h, uint32_t ms) override;
    void setPauseFadeMs(BriskenEngine* h, uint32_t ms) override;
    void setResumeFadeMs(BriskenEngine* h, uint32_t ms) override;
    void setSeekFadeMs(BriskenEngine* h, uint32_t ms) override;
    void setDacSettlingDelayMs(BriskenEngine* h, uint32_t ms) override;
    void setOvraBufferMs(BriskenEngine* h, int32_t ms) override;
    void setPrecacheCount(BriskenEngine* h, uint32_t count) override;
    void setPrecacheSpeedLimitKbps(BriskenEngine* h, uint32_t kbps) override;
    void setMaxStreamBitrateWifi(BriskenEngine* h, int32_t kbps) override;
    void setConversionBitrate(BriskenEngine* h, int32_t kbps) override;
    void getCacheStatsSummary(BriskenEngine* h, uint64_t* totalBytes, uint64_t* limitBytes,
                              int32_t* fileCount) override;

    FlatArray<BriskenMeshSpeaker> getMeshSpeakers(BriskenEngine* h) override;
    void setMeshSinks(BriskenEngine* h, const char* ids) override;
    void setMeshSpeakerVolume(BriskenEngine* h, const char* uuid, int32_t volume) override;
    bool ovraStart(BriskenEngine* h, int32_t port, int32_t bufferMs, const char* group) override;
    bool ovraIsRunning(BriskenEngine* h) override;
    void ovraGetStats(BriskenEngine* h, BriskenOvraStats* out) override;
    bool ovraGetMetadata(BriskenEngine* h, char* source, char* trackId, char* title, char* artist,
                         char* album, char* thumb, char* queueSource, char* queueId, int32_t size,
                         uint32_t* positionMs, uint32_t* durationMs,
                         uint8_t* playbackState) override;
    void osdMeshTick(BriskenEngine* h) override;
    const uint8_t* osdMeshTakeArt(BriskenEngine* h, int32_t* width, int32_t* height) override;
    int32_t osdMeshTakeSeekprint(BriskenEngine* h, float* out, int32_t max) override;

    std::optional<std::string> artworkBaseDir(BriskenEngine* h) override;
    void artworkTouch(BriskenEngine* h, const char* key) override;
    void palettePut(BriskenEngine* h, const char* key, const char* json) override;
    void paletteClear(BriskenEngine* h) override;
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
};

}  // namespace vorlind
