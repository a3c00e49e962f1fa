#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/engine_api/flat_array.h"
#include "engine/flat/brisken_flat.h"

// The commands that are their flat function argument for argument and answer nothing, one
// row each: the method, the flat function and the argument types. The interface's methods,
// the real implementation and the scripted fake's record of each call are all made from
// these rows: VORLIND_ENGINE_COMMANDS(X0, X1, X2) calls X<n>(method, function, types...)
// for a command of n arguments after the handle.
#define VORLIND_ENGINE_COMMANDS(X0, X1, X2)                                         \
    X0(playPause, brisken_play_pause)                                               \
    X0(next, brisken_next)                                                          \
    X0(previous, brisken_previous)                                                  \
    X0(stop, brisken_stop)                                                          \
    X1(seek, brisken_seek, uint32_t)                                                \
    X0(notifySocketsInvalidated, brisken_notify_sockets_invalidated)                \
    X0(clearForSignOut, brisken_clear_for_sign_out)                                 \
    X1(startQuorvane, brisken_start_quorvane, const char*)                          \
    X1(selectLibrary, brisken_select_library, const char*)                          \
    X2(setSampleRateMode, brisken_set_sample_rate_mode, uint8_t, uint32_t)          \
    X1(setResamplerQuality, brisken_set_resampler_quality, uint8_t)                 \
    X1(setDsdFilterCutoff, brisken_set_dsd_filter_cutoff, uint8_t)                  \
    X2(setChannelMode, brisken_set_channel_mode, uint8_t, uint8_t)                  \
    X1(setCacheMaxSizeBytes, brisken_set_cache_max_size_bytes, uint64_t)            \
    X1(setLoudnessLeveling, brisken_set_loudness_leveling, bool)                    \
    X1(setExclusiveMode, brisken_set_exclusive_mode, bool)                          \
    X1(setSweetFades, brisken_set_sweet_fades, bool)                                \
    X1(setDownmixToStereo, brisken_set_downmix_to_stereo, bool)                     \
    X1(setSweetFadeMaxMs, brisken_set_sweet_fade_max_ms, uint32_t)                  \
    X1(setPauseFadeMs, brisken_set_pause_fade_ms, uint32_t)                         \
    X1(setResumeFadeMs, brisken_set_resume_fade_ms, uint32_t)                       \
    X1(setSeekFadeMs, brisken_set_seek_fade_ms, uint32_t)                           \
    X1(setDacSettlingDelayMs, brisken_set_dac_settling_delay_ms, uint32_t)          \
    X1(setOvraBufferMs, brisken_set_ovra_buffer_ms, int32_t)                        \
    X1(setPrecacheCount, brisken_set_precache_count, uint32_t)                      \
    X1(setPrecacheSpeedLimitKbps, brisken_set_precache_speed_limit_kbps, uint32_t)  \
    X1(setMaxStreamBitrateWifi, brisken_set_max_stream_bitrate_wifi, int32_t)       \
    X1(setConversionBitrate, brisken_set_conversion_bitrate, int32_t)               \
    X1(setMeshSinks, brisken_set_mesh_sinks, const char*)                           \
    X2(setMeshSpeakerVolume, brisken_set_mesh_speaker_volume, const char*, int32_t) \
    X0(osdMeshTick, brisken_osd_mesh_tick)                                          \
    X1(artworkTouch, brisken_artwork_touch, const char*)                            \
    X2(palettePut, brisken_palette_put, const char*, const char*)                   \
    X0(paletteClear, brisken_palette_clear)

namespace vorlind {

// The engine's flat interface (brisken_*) as the desktop app uses it, as a C++ interface:
// makeFlatEngineApi (flat_engine_api.h) gives the one over the real functions, and tests
// put a scripted fake in its place, so that the app's logic runs without an engine.
//
// Each operation is the flat function of the same name (brisken_get_position_ms →
// getPositionMs) with the flat interface's contract: a null handle gives the neutral result,
// records are the flat records, caller arrays are filled up to their capacity. Where the
// C++ form differs it is only in kind, never in meaning:
// - texts a getter returns are copied into a std::string at once (null reads as empty);
//   texts the interface allocates for the caller become an optional string (none for null);
// - arrays the interface allocates come back as a FlatArray that frees them;
// - callbacks are function objects; an empty one clears the callback. The flat interface's
//   threads hold: track, state, error, signal-path, device and mesh callbacks and the PIN
//   results arrive on the main thread, the visualizer-delay callback on an engine thread,
//   library discovery on the caller's thread (early ends) or the discovery's workers;
// - a callback installed with a function object keeps it until it is replaced or cleared,
//   or the handle is destroyed; the PIN callbacks are dropped unrun when their session is
//   destroyed before they arrive.
// Text arguments stay `const char*`, so that the calls that give null a meaning (a null
// group, uid or name) can still pass one.
//
// Threads: as the flat interface (engine/flat/brisken_flat.h): any thread, one getter of a
// handle on one thread at a time.
class EngineApi {
public:
    using TrackCallback = std::function<void(const BriskenTrackInfo& info)>;
    using StateCallback = std::function<void(bool playing, bool paused)>;
    using VizDelayCallback = std::function<void(uint32_t sampleRateHz, float delayMs)>;
    using ErrorCallback = std::function<void(const char* code)>;
    using NotifyCallback = std::function<void()>;
    using LibrariesCallback =
        std::function<void(const BriskenDiscoveredLibrary* records, int32_t count, bool done)>;
    using PinCallback = std::function<void(const char* code, const char* pinId)>;
    using TokenCallback = std::function<void(const char* token, const char* userName)>;
    using MessageCallback = std::function<void(const char* message)>;

    virtual ~EngineApi() = default;

#define VORLIND_ENGINE_COMMAND_0(method, function) virtual void method(BriskenEngine* h) = 0;
#define VORLIND_ENGINE_COMMAND_1(method, function, A) \
    virtual void method(BriskenEngine* h, A a) = 0;
#define VORLIND_ENGINE_COMMAND_2(method, function, A, B) \
    virtual void method(BriskenEngine* h, A a, B b) = 0;
    VORLIND_ENGINE_COMMANDS(VORLIND_ENGINE_COMMAND_0, VORLIND_ENGINE_COMMAND_1,
                            VORLIND_ENGINE_COMMAND_2)
#undef VORLIND_ENGINE_COMMAND_0
#undef VORLIND_ENGINE_COMMAND_1
#undef VORLIND_ENGINE_COMMAND_2

    // ---- Process, life cycle and log ----
    virtual void setMainDispatcher(BriskenMainPostFn post, void* ctx) = 0;
    virtual void setLogAppName(const char* name) = 0;
    virtual void log(int32_t level, const char* tag, const char* text) = 0;
    virtual std::string getLogFilePath() = 0;
    virtual std::optional<std::string> clientIdentifier() = 0;
    virtual bool setAccountService(const char* accountBaseUrl, const char* signInBaseUrl) = 0;
    virtual bool setCloudPrefsService(const char* baseUrl, const char* extraCaPem) = 0;
    virtual BriskenEngine* create(const BriskenConfig* config) = 0;
    virtual void destroy(BriskenEngine* h) = 0;

    // ---- Callbacks ----
    virtual void setTrackCallback(BriskenEngine* h, TrackCallback fn) = 0;
    virtual void setStateCallback(BriskenEngine* h, StateCallback fn) = 0;
    virtual void setVizAudioDelayCallback(BriskenEngine* h, VizDelayCallback fn) = 0;
    virtual void setErrorCallback(BriskenEngine* h, ErrorCallback fn) = 0;
    virtual void setSignalPathCallback(BriskenEngine* h, NotifyCallback fn) = 0;
    virtual void setDeviceChangedCallback(BriskenEngine* h, NotifyCallback fn) = 0;
    virtual void setMeshChangedCallback(BriskenEngine* h, NotifyCallback fn) = 0;
    // The audio output's callback thread calls `fn`: a plain function, no allocation.
    virtual void setVisualizerTap(BriskenEngine* h, BriskenTapFn fn, void* ctx) = 0;

    // ---- Session, services and transport ----
    virtual bool restoreSession(BriskenEngine* h) = 0;
    virtual uint32_t getCachedPositionMs(BriskenEngine* h) = 0;
    virtual void startCompanion(BriskenEngine* h) = 0;
    // The player's own volume, 0 to 100 (a null handle reads 100).
    virtual void setMasterVolume(BriskenEngine* h, uint8_t percent) = 0;
    virtual uint8_t getMasterVolume(BriskenEngine* h) = 0;

    // ---- Polled state ----
    virtual bool isPlaying(BriskenEngine* h) = 0;
    virtual bool isPaused(BriskenEngine* h) = 0;
    virtual uint32_t getPositionMs(BriskenEngine* h) = 0;
    virtual int32_t getMixerFillPct(BriskenEngine* h) = 0;
    virtual void getBufferingInfo(BriskenEngine* h, BriskenBufferingInfo* out) = 0;
    virtual void getCacheStats(BriskenEngine* h, BriskenCacheStats* out) = 0;
    virtual std::string getServerUrl(BriskenEngine* h) = 0;
    virtual std::string getAuthToken(BriskenEngine* h) = 0;
    // Texts in the records stay valid until the next call on this handle.
    virtual int32_t getUpcomingTracks(BriskenEngine* h, BriskenUpcomingTrack* out, int32_t max) = 0;
    virtual int32_t getSeekprint(BriskenEngine* h, float* out, int32_t max) = 0;
    // Texts in the record stay valid until the next call on this handle.
    virtual void getSignalPath(BriskenEngine* h, BriskenSignalPath* out) = 0;
    virtual uint32_t getMixerSampleRate(BriskenEngine* h) = 0;
    virtual float getAudioLatencyMs(BriskenEngine* h) = 0;

    // ---- Output devices ----
    // Texts in the records stay valid until the next call on this handle.
    virtual int32_t getOutputDevices(BriskenEngine* h, BriskenAudioDevice* out, int32_t max) = 0;
    virtual std::string getOutputDeviceUid(BriskenEngine* h) = 0;
    virtual bool setOutputDevice(BriskenEngine* h, const char* uid, uint32_t sampleRate,
                                 uint8_t bitsPerSample, bool isFloat) = 0;

    // ---- Servers and libraries (the blocking ones say so) ----
    virtual FlatArray<BriskenServer> getServers(BriskenEngine* h) = 0;        // blocking
    virtual FlatArray<BriskenServer> refreshServers(BriskenEngine* h) = 0;    // blocking
    virtual bool connectServer(BriskenEngine* h, const char* machineId) = 0;  // blocking
    virtual std::string getMachineId(BriskenEngine* h) = 0;
    virtual std::string getServerUrlFor(BriskenEngine* h, const char* machineId) = 0;
    virtual std::string getAuthTokenFor(BriskenEngine* h, const char* machineId) = 0;
    virtual void discoverLibrariesStreaming(BriskenEngine* h, LibrariesCallback fn) = 0;
    virtual FlatArray<BriskenDiscoveredLibrary> loadLibraryCache(BriskenEngine* h) = 0;

    // ---- Settings ----
    virtual std::optional<std::string> getPlayerName(BriskenEngine* h) = 0;
    virtual void setPlayerName(BriskenEngine* h, const char* name) = 0;
    // Each out-pointer may be null.
    virtual void getCacheStatsSummary(BriskenEngine* h, uint64_t* totalBytes, uint64_t* limitBytes,
                                      int32_t* fileCount) = 0;

    // ---- Mesh and live stream ----
    virtual FlatArray<BriskenMeshSpeaker> getMeshSpeakers(BriskenEngine* h) = 0;
    virtual bool ovraStart(BriskenEngine* h, int32_t port, int32_t bufferMs, const char* group) = 0;
    virtual bool ovraIsRunning(BriskenEngine* h) = 0;
    virtual void ovraGetStats(BriskenEngine* h, BriskenOvraStats* out) = 0;
    virtual bool ovraGetMetadata(BriskenEngine* h, char* source, char* trackId, char* title,
                                 char* artist, char* album, char* thumb, char* queueSource,
                                 char* queueId, int32_t size, uint32_t* positionMs,
                                 uint32_t* durationMs, uint8_t* playbackState) = 0;
    // RGBA8 pixels owned by the handle until the next take; null when nothing new.
    virtual const uint8_t* osdMeshTakeArt(BriskenEngine* h, int32_t* width, int32_t* height) = 0;
    virtual int32_t osdMeshTakeSeekprint(BriskenEngine* h, float* out, int32_t max) = 0;

    // ---- Artwork, palettes, caches and cloud preferences ----
    virtual std::optional<std::string> artworkBaseDir(BriskenEngine* h) = 0;
    virtual BriskenClearStats clearCaches(BriskenEngine* h) = 0;
    virtual void cloudPrefsPush(const char* token, const char* key, const char* valueJson,
                                int64_t updatedAt) = 0;
    // Blocking: 0 failed, 1 nothing newer, 2 a newer value in `outJson`.
    virtual uint8_t cloudPrefsPull(const char* token, const char* key, int64_t localUpdatedAt,
                                   std::string& outJson, int64_t& outUpdatedAt) = 0;

    // ---- PIN sign-in (a session handle of its own) ----
    virtual PinAuthSession* pinAuthCreate(const char* clientId, const char* ignored,
                                          const char* version, const char* deviceName,
                                          const char* platform) = 0;
    virtual void pinAuthRequest(PinAuthSession* s, bool strong, PinCallback onPin,
                                MessageCallback onError) = 0;
    virtual void pinAuthPoll(PinAuthSession* s, const char* pinId, TokenCallback onToken,
                             MessageCallback onError) = 0;
    virtual std::string pinAuthUrl(PinAuthSession* s, const char* code) = 0;
    virtual void pinAuthCancel(PinAuthSession* s) = 0;
    virtual void pinAuthDestroy(PinAuthSession* s) = 0;
};

}  // namespace vorlind
