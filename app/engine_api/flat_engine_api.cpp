#include "app/engine_api/flat_engine_api.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vorlind {
namespace {

std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

std::optional<std::string> takeMalloced(char* s) {
    if (s == nullptr) return std::nullopt;
    std::string copy(s);
    std::free(s);
    return copy;
}

template <typename Fn>
void deleteBox(void* ctx) {
    delete static_cast<Fn*>(ctx);
}

// A function object as a callback's context, released by the engine's destroy notifier.
template <typename Fn>
void* box(Fn fn) {
    return new Fn(std::move(fn));
}

void trackTrampoline(BriskenTrackInfo info, void* ctx) {
    (*static_cast<EngineApi::TrackCallback*>(ctx))(info);
}
void stateTrampoline(bool playing, bool paused, void* ctx) {
    (*static_cast<EngineApi::StateCallback*>(ctx))(playing, paused);
}
void vizDelayTrampoline(uint32_t rate, float delayMs, void* ctx) {
    (*static_cast<EngineApi::VizDelayCallback*>(ctx))(rate, delayMs);
}
void errorTrampoline(const char* code, void* ctx) {
    (*static_cast<EngineApi::ErrorCallback*>(ctx))(code);
}
void notifyTrampoline(void* ctx) { (*static_cast<EngineApi::NotifyCallback*>(ctx))(); }

void librariesTrampoline(BriskenDiscoveredLibrary* records, int32_t count, bool done, void* ctx) {
    auto* fn = static_cast<EngineApi::LibrariesCallback*>(ctx);
    (*fn)(records, count, done);
    if (done) delete fn;  // the discovery's last call
}

// The PIN session's callbacks have no destroy notifier and a cancelled poll never calls
// back, so their function objects are kept here by id (the id is the context) and dropped
// when their call arrives or when their session is destroyed.
struct PinCalls {
    PinAuthSession* session = nullptr;
    EngineApi::PinCallback onPin;
    EngineApi::TokenCallback onToken;
    EngineApi::MessageCallback onError;
};

std::mutex& pinMutex() {
    static std::mutex m;
    return m;
}

std::map<std::uintptr_t, PinCalls>& pinCalls() {
    static std::map<std::uintptr_t, PinCalls> calls;
    return calls;
}

void* keepPinCalls(PinCalls calls) {
    static std::uintptr_t next = 0;
    std::lock_guard<std::mutex> lock(pinMutex());
    const std::uintptr_t id = ++next;
    pinCalls().emplace(id, std::move(calls));
    return reinterpret_cast<void*>(id);
}

std::optional<PinCalls> takePinCalls(void* ctx) {
    std::lock_guard<std::mutex> lock(pinMutex());
    auto it = pinCalls().find(reinterpret_cast<std::uintptr_t>(ctx));
    if (it == pinCalls().end()) return std::nullopt;
    PinCalls calls = std::move(it->second);
    pinCalls().erase(it);
    return calls;
}

void dropPinCalls(PinAuthSession* session) {
    std::vector<PinCalls> dropped;  // released outside the lock
    std::lock_guard<std::mutex> lock(pinMutex());
    for (auto it = pinCalls().begin(); it != pinCalls().end();) {
        if (it->second.session == session) {
            dropped.push_back(std::move(it->second));
            it = pinCalls().erase(it);
        } else {
            ++it;
        }
    }
}

void pinTrampoline(const char* code, const char* pinId, void* ctx) {
    if (auto calls = takePinCalls(ctx); calls && calls->onPin) calls->onPin(code, pinId);
}
void tokenTrampoline(const char* token, const char* user, void* ctx) {
    if (auto calls = takePinCalls(ctx); calls && calls->onToken) calls->onToken(token, user);
}
void messageTrampoline(const char* message, void* ctx) {
    if (auto calls = takePinCalls(ctx); calls && calls->onError) calls->onError(message);
}

}  // namespace

void FlatEngineApi::setMainDispatcher(BriskenMainPostFn post, void* ctx) {
    brisken_set_main_dispatcher(post, ctx);
}
void FlatEngineApi::setLogAppName(const char* name) { brisken_set_log_app_name(name); }
void FlatEngineApi::log(int32_t level, const char* tag, const char* t) {
    brisken_log(level, tag, t);
}
std::string FlatEngineApi::getLogFilePath() { return text(brisken_get_log_file_path()); }
std::optional<std::string> FlatEngineApi::clientIdentifier() {
    return takeMalloced(brisken_client_identifier());
}
bool FlatEngineApi::setAccountService(const char* accountBaseUrl, const char* signInBaseUrl) {
    return brisken_set_account_service(accountBaseUrl, signInBaseUrl);
}
bool FlatEngineApi::setCloudPrefsService(const char* baseUrl, const char* extraCaPem) {
    return brisken_set_cloud_prefs_service(baseUrl, extraCaPem);
}
BriskenEngine* FlatEngineApi::create(const BriskenConfig* config) { return brisken_create(config); }
void FlatEngineApi::destroy(BriskenEngine* h) { brisken_destroy(h); }

void FlatEngineApi::setTrackCallback(BriskenEngine* h, TrackCallback fn) {
    if (!fn) return brisken_set_track_callback(h, nullptr, nullptr, nullptr);
    brisken_set_track_callback(h, trackTrampoline, box(std::move(fn)), deleteBox<TrackCallback>);
}
void FlatEngineApi::setStateCallback(BriskenEngine* h, StateCallback fn) {
    if (!fn) return brisken_set_state_callback(h, nullptr, nullptr, nullptr);
    brisken_set_state_callback(h, stateTrampoline, box(std::move(fn)), deleteBox<StateCallback>);
}
void FlatEngineApi::setVizAudioDelayCallback(BriskenEngine* h, VizDelayCallback fn) {
    if (!fn) return brisken_set_viz_audio_delay_callback(h, nullptr, nullptr, nullptr);
    brisken_set_viz_audio_delay_callback(h, vizDelayTrampoline, box(std::move(fn)),
                                         deleteBox<VizDelayCallback>);
}
void FlatEngineApi::setErrorCallback(BriskenEngine* h, ErrorCallback fn) {
    if (!fn) return brisken_set_error_callback(h, nullptr, nullptr, nullptr);
    brisken_set_error_callback(h, errorTrampoline, box(std::move(fn)), deleteBox<ErrorCallback>);
}
void FlatEngineApi::setSignalPathCallback(BriskenEngine* h, NotifyCallback fn) {
    if (!fn) return brisken_set_signal_path_callback(h, nullptr, nullptr, nullptr);
    brisken_set_signal_path_callback(h, notifyTrampoline, box(std::move(fn)),
                                     deleteBox<NotifyCallback>);
}
void FlatEngineApi::setDeviceChangedCallback(BriskenEngine* h, NotifyCallback fn) {
    if (!fn) return brisken_set_device_changed_callback(h, nullptr, nullptr, nullptr);
    brisken_set_device_changed_callback(h, notifyTrampoline, box(std::move(fn)),
                                        deleteBox<NotifyCallback>);
}
void FlatEngineApi::setMeshChangedCallback(BriskenEngine* h, NotifyCallback fn) {
    if (!fn) return brisken_set_mesh_changed_callback(h, nullptr, nullptr, nullptr);
    brisken_set_mesh_changed_callback(h, notifyTrampoline, box(std::move(fn)),
                                      deleteBox<NotifyCallback>);
}
void FlatEngineApi::setVisualizerTap(BriskenEngine* h, BriskenTapFn fn, void* ctx) {
    brisken_set_visualizer_tap(h, fn, ctx);
}

bool FlatEngineApi::restoreSession(BriskenEngine* h) { return brisken_restore_session(h); }
uint32_t FlatEngineApi::getCachedPositionMs(BriskenEngine* h) {
    return brisken_get_cached_position_ms(h);
}
void FlatEngineApi::startCompanion(BriskenEngine* h) { brisken_start_companion(h, 0); }
void FlatEngineApi::startQuorvane(BriskenEngine* h, const char* name) {
    brisken_start_quorvane(h, name);
}
void FlatEngineApi::notifySocketsInvalidated(BriskenEngine* h) {
    brisken_notify_sockets_invalidated(h);
}
void FlatEngineApi::clearForSignOut(BriskenEngine* h) { brisken_clear_for_sign_out(h); }
void FlatEngineApi::playPause(BriskenEngine* h) { brisken_play_pause(h); }
void FlatEngineApi::next(BriskenEngine* h) { brisken_next(h); }
void FlatEngineApi::previous(BriskenEngine* h) { brisken_previous(h); }
void FlatEngineApi::seek(BriskenEngine* h, uint32_t positionMs) { brisken_seek(h, positionMs); }
void FlatEngineApi::setMasterVolume(BriskenEngine* h, uint8_t percent) {
    brisken_set_master_volume(h, percent);
}
uint8_t FlatEngineApi::getMasterVolume(BriskenEngine* h) { return brisken_get_master_volume(h); }

uint32_t FlatEngineApi::getPositionMs(BriskenEngine* h) { return brisken_get_position_ms(h); }
int32_t FlatEngineApi::getMixerFillPct(BriskenEngine* h) { return brisken_get_mixer_fill_pct(h); }
void FlatEngineApi::getBufferingInfo(BriskenEngine* h, BriskenBufferingInfo* out) {
    brisken_get_buffering_info(h, out);
}
void FlatEngineApi::getCacheStats(BriskenEngine* h, BriskenCacheStats* out) {
    brisken_get_cache_stats(h, out);
}
std::string FlatEngineApi::getServerUrl(BriskenEngine* h) {
    return text(brisken_get_server_url(h));
}
std::string FlatEngineApi::getAuthToken(BriskenEngine* h) {
    return text(brisken_get_auth_token(h));
}
int32_t FlatEngineApi::getUpcomingTracks(BriskenEngine* h, BriskenUpcomingTrack* out, int32_t max) {
    return brisken_get_upcoming_tracks(h, out, max);
}
int32_t FlatEngineApi::getSeekprint(BriskenEngine* h, float* out, int32_t max) {
    return brisken_get_seekprint(h, out, max);
}
void FlatEngineApi::getSignalPath(BriskenEngine* h, BriskenSignalPath* out) {
    brisken_get_signal_path(h, out);
}
uint32_t FlatEngineApi::getMixerSampleRate(BriskenEngine* h) {
    return brisken_get_mixer_sample_rate(h);
}
float FlatEngineApi::getAudioLatencyMs(BriskenEngine* h) { return brisken_get_audio_latency_ms(h); }

int32_t FlatEngineApi::getOutputDevices(BriskenEngine* h, BriskenAudioDevice* out, int32_t max) {
    return brisken_get_output_devices(h, out, max);
}
std::string FlatEngineApi::getOutputDeviceUid(BriskenEngine* h) {
    return text(brisken_get_output_device_uid(h));
}
bool FlatEngineApi::setOutputDevice(BriskenEngine* h, const char* uid, uint32_t sampleRate,
                                    uint8_t bitsPerSample, bool isFloat) {
    return brisken_set_output_device(h, uid, sampleRate, bitsPerSample, isFloat);
}

FlatArray<BriskenServer> FlatEngineApi::getServers(BriskenEngine* h) {
    BriskenServer* array = nullptr;
    const int32_t count = brisken_get_servers(h, &array);
    return FlatArray<BriskenServer>(array, count, brisken_free_servers);
}
FlatArray<BriskenServer> FlatEngineApi::refreshServers(BriskenEngine* h) {
    BriskenServer* array = nullptr;
    const int32_t count = brisken_refresh_servers(h, &array);
    return FlatArray<BriskenServer>(array, count, brisken_free_servers);
}
bool FlatEngineApi::connectServer(BriskenEngine* h, const char* machineId) {
    return brisken_connect_server(h, machineId);
}
std::string FlatEngineApi::getMachineId(BriskenEngine* h) {
    return text(brisken_get_machine_id(h));
}
std::string FlatEngineApi::getServerUrlFor(BriskenEngine* h, const char* machineId) {
    return text(brisken_get_server_url_for(h, machineId));
}
std::string FlatEngineApi::getAuthTokenFor(BriskenEngine* h, const char* machineId) {
    return text(brisken_get_auth_token_for(h, machineId));
}
void FlatEngineApi::discoverLibrariesStreaming(BriskenEngine* h, LibrariesCallback fn) {
    if (!fn) return;
    if (h == nullptr) {
        // The engine makes no call for a null handle, so the function object would never be
        // released: the neutral answer is the discovery's early end.
        fn(nullptr, 0, true);
        return;
    }
    auto* kept = new LibrariesCallback(std::move(fn));
    brisken_discover_libraries_streaming(h, librariesTrampoline, kept);
    // A refused call (made on the engine loop) starts nothing and calls nothing back; a
    // discovery that started has cleared the refusal first.
    const char* refused = brisken_last_error();
    if (refused != nullptr && refused[0] != '\0') {
        (*kept)(nullptr, 0, true);
        delete kept;
    }
}
FlatArray<BriskenDiscoveredLibrary> FlatEngineApi::loadLibraryCache(BriskenEngine* h) {
    BriskenDiscoveredLibrary* array = nullptr;
    const int32_t count = brisken_load_library_cache(h, &array);
    return FlatArray<BriskenDiscoveredLibrary>(array, count, brisken_free_discovered_libraries);
}
void FlatEngineApi::selectLibrary(BriskenEngine* h, const char* sectionKey) {
    brisken_select_library(h, sectionKey);
}

std::optional<std::string> FlatEngineApi::getPlayerName(BriskenEngine* h) {
    const char* name = brisken_get_player_name(h);
    if (name == nullptr) return std::nullopt;
    return std::string(name);
}
void FlatEngineApi::setPlayerName(BriskenEngine* h, const char* name) {
    brisken_set_player_name(h, name);
}
void FlatEngineApi::setSampleRateMode(BriskenEngine* h, uint8_t mode, uint32_t fixedRate) {
    brisken_set_sample_rate_mode(h, mode, fixedRate);
}
void FlatEngineApi::setResamplerQuality(BriskenEngine* h, uint8_t level) {
    brisken_set_resampler_quality(h, level);
}
void FlatEngineApi::setDsdFilterCutoff(BriskenEngine* h, uint8_t level) {
    brisken_set_dsd_filter_cutoff(h, level);
}
void FlatEngineApi::setChannelMode(BriskenEngine* h, uint8_t mode, uint8_t fixedChannels) {
    brisken_set_channel_mode(h, mode, fixedChannels);
}
void FlatEngineApi::setCacheMaxSizeBytes(BriskenEngine* h, uint64_t bytes) {
    brisken_set_cache_max_size_bytes(h, bytes);
}
void FlatEngineApi::setLoudnessLeveling(BriskenEngine* h, bool on) {
    brisken_set_loudness_leveling(h, on);
}
void FlatEngineApi::setExclusiveMode(BriskenEngine* h, bool on) {
    brisken_set_exclusive_mode(h, on);
}
void FlatEngineApi::setSweetFades(BriskenEngine* h, bool on) { brisken_set_sweet_fades(h, on); }
void FlatEngineApi::setDownmixToStereo(BriskenEngine* h, bool on) {
    brisken_set_downmix_to_stereo(h, on);
}
void FlatEngineApi::setSweetFadeMaxMs(BriskenEngine* h, uint32_t ms) {
    brisken_set_sweet_fade_max_ms(h, ms);
}
void FlatEngineApi::setPauseFadeMs(BriskenEngine* h, uint32_t ms) {
    brisken_set_pause_fade_ms(h, ms);
}
void FlatEngineApi::setResumeFadeMs(BriskenEngine* h, uint32_t ms) {
    brisken_set_resume_fade_ms(h, ms);
}
void FlatEngineApi::setSeekFadeMs(BriskenEngine* h, uint32_t ms) {
    brisken_set_seek_fade_ms(h, ms);
}
void FlatEngineApi::setDacSettlingDelayMs(BriskenEngine* h, uint32_t ms) {
    brisken_set_dac_settling_delay_ms(h, ms);
}
void FlatEngineApi::setOvraBufferMs(BriskenEngine* h, int32_t ms) {
    brisken_set_ovra_buffer_ms(h, ms);
}
void FlatEngineApi::setPrecacheCount(BriskenEngine* h, uint32_t count) {
    brisken_set_precache_count(h, count);
}
void FlatEngineApi::setPrecacheSpeedLimitKbps(BriskenEngine* h, uint32_t kbps) {
    brisken_set_precache_speed_limit_kbps(h, kbps);
}
void FlatEngineApi::setMaxStreamBitrateWifi(BriskenEngine* h, int32_t kbps) {
    brisken_set_max_stream_bitrate_wifi(h, kbps);
}
void FlatEngineApi::setConversionBitrate(BriskenEngine* h, int32_t kbps) {
    brisken_set_conversion_bitrate(h, kbps);
}
void FlatEngineApi::getCacheStatsSummary(BriskenEngine* h, uint64_t* totalBytes,
                                         uint64_t* limitBytes, int32_t* fileCount) {
    brisken_get_cache_stats_summary(h, totalBytes, limitBytes, fileCount);
}

FlatArray<BriskenMeshSpeaker> FlatEngineApi::getMeshSpeakers(BriskenEngine* h) {
    BriskenMeshSpeaker* array = nullptr;
    const int32_t count = brisken_get_mesh_speakers(h, &array);
    return FlatArray<BriskenMeshSpeaker>(array, count, brisken_free_mesh_speakers);
}
void FlatEngineApi::setMeshSinks(BriskenEngine* h, const char* ids) {
    brisken_set_mesh_sinks(h, ids);
}
void FlatEngineApi::setMeshSpeakerVolume(BriskenEngine* h, const char* uuid, int32_t volume) {
    brisken_set_mesh_speaker_volume(h, uuid, volume);
}
bool FlatEngineApi::ovraStart(BriskenEngine* h, int32_t port, int32_t bufferMs, const char* group) {
    return brisken_ovra_start(h, port, bufferMs, group);
}
bool FlatEngineApi::ovraIsRunning(BriskenEngine* h) { return brisken_ovra_is_running(h); }
void FlatEngineApi::ovraGetStats(BriskenEngine* h, BriskenOvraStats* out) {
    brisken_ovra_get_stats(h, out);
}
bool FlatEngineApi::ovraGetMetadata(BriskenEngine* h, char* source, char* trackId, char* title,
                                    char* artist, char* album, char* thumb, char* queueSource,
                                    char* queueId, int32_t size, uint32_t* positionMs,
                                    uint32_t* durationMs, uint8_t* playbackState) {
    return brisken_ovra_get_metadata(h, source, trackId, title, artist, album, thumb, queueSource,
                                     queueId, size, positionMs, durationMs, playbackState);
}
void FlatEngineApi::osdMeshTick(BriskenEngine* h) { brisken_osd_mesh_tick(h); }
const uint8_t* FlatEngineApi::osdMeshTakeArt(BriskenEngine* h, int32_t* width, int32_t* height) {
    return brisken_osd_mesh_take_art(h, width, height);
}
int32_t FlatEngineApi::osdMeshTakeSeekprint(BriskenEngine* h, float* out, int32_t max) {
    return brisken_osd_mesh_take_seekprint(h, out, max);
}

std::optional<std::string> FlatEngineApi::artworkBaseDir(BriskenEngine* h) {
    return takeMalloced(brisken_artwork_base_dir(h));
}
void FlatEngineApi::artworkTouch(BriskenEngine* h, const char* key) {
    brisken_artwork_touch(h, key);
}
void FlatEngineApi::palettePut(BriskenEngine* h, const char* key, const char* json) {
    brisken_palette_put(h, key, json);
}
void FlatEngineApi::paletteClear(BriskenEngine* h) { brisken_palette_clear(h); }
BriskenClearStats FlatEngineApi::clearCaches(BriskenEngine* h) { return brisken_clear_caches(h); }
void FlatEngineApi::cloudPrefsPush(const char* token, const char* key, const char* valueJson,
                                   int64_t updatedAt) {
    brisken_cloud_prefs_push(token, key, valueJson, updatedAt);
}
uint8_t FlatEngineApi::cloudPrefsPull(const char* token, const char* key, int64_t localUpdatedAt,
                                      std::string& outJson, int64_t& outUpdatedAt) {
    char* json = nullptr;
    int64_t updated = 0;
    const uint8_t result = brisken_cloud_prefs_pull(token, key, localUpdatedAt, &json, &updated);
    if (json != nullptr) {
        outJson = json;
        std::free(json);
    }
    if (result == 2) outUpdatedAt = updated;
    return result;
}

PinAuthSession* FlatEngineApi::pinAuthCreate(const char* clientId, const char* ignored,
                                             const char* version, const char* deviceName,
                                             const char* platform) {
    return brisken_pin_auth_create(clientId, ignored, version, deviceName, platform);
}
void FlatEngineApi::pinAuthRequest(PinAuthSession* s, bool strong, PinCallback onPin,
                                   MessageCallback onError) {
    if (s == nullptr) return;
    const bool pin = static_cast<bool>(onPin);
    const bool error = static_cast<bool>(onError);
    void* ctx = keepPinCalls(PinCalls{s, std::move(onPin), nullptr, std::move(onError)});
    brisken_pin_auth_request(s, strong, pin ? pinTrampoline : nullptr,
                             error ? messageTrampoline : nullptr, ctx);
}
void FlatEngineApi::pinAuthPoll(PinAuthSession* s, const char* pinId, TokenCallback onToken,
                                MessageCallback onError) {
    if (s == nullptr || pinId == nullptr) return;
    const bool token = static_cast<bool>(onToken);
    const bool error = static_cast<bool>(onError);
    void* ctx = keepPinCalls(PinCalls{s, nullptr, std::move(onToken), std::move(onError)});
    brisken_pin_auth_poll(s, pinId, token ? tokenTrampoline : nullptr,
                          error ? messageTrampoline : nullptr, ctx);
}
std::string FlatEngineApi::pinAuthUrl(PinAuthSession* s, const char* code) {
    return text(brisken_pin_auth_url(s, code));
}
void FlatEngineApi::pinAuthCancel(PinAuthSession* s) { brisken_pin_auth_cancel(s); }
void FlatEngineApi::pinAuthDestroy(PinAuthSession* s) {
    if (s == nullptr) return;
    dropPinCalls(s);
    brisken_pin_auth_destroy(s);
}

}  // namespace vorlind
