/*
 * Implements EngineApi by forwarding to the brisken_* C functions, turning their strings, arrays
 * and function-pointer callbacks into owned C++ values and function objects. A callback setter
 * puts its function object on the heap and gives the engine three things: a trampoline with the C
 * signature, the object as context, and the function that deletes it. PIN sign-in instead passes a
 * number as context, looked up in a table that is shared by the whole process and guarded by one
 * mutex. The class has no fields, so what it keeps between calls lives in that table, in the boxes
 * and in the engine.
 */
#include "app/engine_api/flat_engine_api.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vorlind {
namespace {

// Copies at once, so the result no longer depends on the engine's own store; null becomes an empty
// string.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// For strings the engine allocates with malloc and hands over: the copy is made first, then the
// original is freed. Null gives nullopt and frees nothing.
std::optional<std::string> takeMalloced(char* s) {
    if (s == nullptr) return std::nullopt;
    std::string copy(s);
    std::free(s);
    return copy;
}

// Fn must be the very type that box() allocated: the void pointer carries no type, and deleting
// through another one is undefined behaviour.
template <typename Fn>
void deleteBox(void* ctx) {
    delete static_cast<Fn*>(ctx);
}

// A function object as a callback's context, released by the engine's destroy notifier.
template <typename Fn>
void* box(Fn fn) {
    return new Fn(std::move(fn));
}

// In this and the trampolines below that cast ctx to a callback, ctx is the box made by the
// matching setter. Setters never box an empty function, so it is called without a check.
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

// May run several times for one discovery, so the box has to survive until the call with done set.
// The delete follows the call because the function object is still in use while it runs;
// afterwards ctx must not be used again.
void librariesTrampoline(BriskenDiscoveredLibrary* records, int32_t count, bool done, void* ctx) {
    auto* fn = static_cast<EngineApi::LibrariesCallback*>(ctx);
    (*fn)(records, count, done);
    if (done) delete fn;  // the discovery's last call
}

// The PIN session's callbacks have no destroy notifier and a cancelled poll never calls
// back, so their function objects are kept here by id (the id is the context) and dropped
// when their call arrives or when their session is destroyed.
struct PinCalls {
    // Compared in dropPinCalls() to find a session's entries; not dereferenced here.
    PinAuthSession* session = nullptr;
    // A request fills onPin and a poll fills onToken, each leaving the other empty; both may fill
    // onError.
    EngineApi::PinCallback onPin;
    EngineApi::TokenCallback onToken;
    EngineApi::MessageCallback onError;
};

// Guards the table and the id counter in keepPinCalls(). Being a local static, it is built on
// first use, which the language makes thread-safe.
std::mutex& pinMutex() {
    static std::mutex m;
    return m;
}

// Hold pinMutex() for as long as the reference or an iterator into the map is in use.
std::map<std::uintptr_t, PinCalls>& pinCalls() {
    static std::map<std::uintptr_t, PinCalls> calls;
    return calls;
}

// Stores the functions and returns their id dressed as a pointer, which must never be
// dereferenced. Ids count up from 1, so the context is not null, and a late call for an entry
// already removed finds nothing rather than somebody else's functions.
void* keepPinCalls(PinCalls calls) {
    static std::uintptr_t next = 0;
    std::lock_guard<std::mutex> lock(pinMutex());
    const std::uintptr_t id = ++next;
    pinCalls().emplace(id, std::move(calls));
    return reinterpret_cast<void*>(id);
}

// Finds and removes in one locked step, so of two calls with the same id only the first gets the
// functions. The lock is gone by the time the caller runs them, which lets a callback start
// another request or poll, itself needing the lock, without deadlock.
std::optional<PinCalls> takePinCalls(void* ctx) {
    std::lock_guard<std::mutex> lock(pinMutex());
    auto it = pinCalls().find(reinterpret_cast<std::uintptr_t>(ctx));
    if (it == pinCalls().end()) return std::nullopt;
    // Moved out before the erase, which destroys the map's own copy.
    PinCalls calls = std::move(it->second);
    pinCalls().erase(it);
    return calls;
}

void dropPinCalls(PinAuthSession* session) {
    // Declared before the lock so that it is destroyed after it: destroying a function object runs
    // the destructors of whatever it captured, and those could come back to this table.
    std::vector<PinCalls> dropped;  // released outside the lock
    std::lock_guard<std::mutex> lock(pinMutex());
    for (auto it = pinCalls().begin(); it != pinCalls().end();) {
        if (it->second.session == session) {
            dropped.push_back(std::move(it->second));
            // erase() returns the next entry, so the iterator is advanced by hand only when
            // nothing was removed. With ids 3 and 5 for this session and 4 for another, 3 and 5
            // move to dropped and 4 stays.
            it = pinCalls().erase(it);
        } else {
            ++it;
        }
    }
}

// The local calls keeps the function object alive while it runs. No entry means that the session's
// entries were dropped or that this id was already answered; the call is then ignored.
void pinTrampoline(const char* code, const char* pinId, void* ctx) {
    if (auto calls = takePinCalls(ctx); calls && calls->onPin) calls->onPin(code, pinId);
}
void tokenTrampoline(const char* token, const char* user, void* ctx) {
    if (auto calls = takePinCalls(ctx); calls && calls->onToken) calls->onToken(token, user);
}
// Serves both the request and the poll. Taking the entry also discards the success callback stored
// with it, so one id gives one answer, either success or error.
void messageTrampoline(const char* message, void* ctx) {
    if (auto calls = takePinCalls(ctx); calls && calls->onError) calls->onError(message);
}

class FlatEngineApi final : public EngineApi {
public:
// Each macro defines an override that passes its arguments straight to the flat function; the
// digit counts the arguments after the engine handle.
#define VORLIND_FLAT_COMMAND_0(method, function) \
    void method(BriskenEngine* h) override { function(h); }
#define VORLIND_FLAT_COMMAND_1(method, function, A) \
    void method(BriskenEngine* h, A a) override { function(h, a); }
#define VORLIND_FLAT_COMMAND_2(method, function, A, B) \
    void method(BriskenEngine* h, A a, B b) override { function(h, a, b); }
    VORLIND_ENGINE_COMMANDS(VORLIND_FLAT_COMMAND_0, VORLIND_FLAT_COMMAND_1, VORLIND_FLAT_COMMAND_2)
#undef VORLIND_FLAT_COMMAND_0
#undef VORLIND_FLAT_COMMAND_1
#undef VORLIND_FLAT_COMMAND_2

    void setMainDispatcher(BriskenMainPostFn post, void* ctx) override {
        brisken_set_main_dispatcher(post, ctx);
    }
    void setLogAppName(const char* name) override { brisken_set_log_app_name(name); }
    void log(int32_t level, const char* tag, const char* t) override { brisken_log(level, tag, t); }
    std::string getLogFilePath() override { return text(brisken_get_log_file_path()); }
    std::optional<std::string> clientIdentifier() override {
        return takeMalloced(brisken_client_identifier());
    }
    bool setAccountService(const char* accountBaseUrl, const char* signInBaseUrl) override {
        return brisken_set_account_service(accountBaseUrl, signInBaseUrl);
    }
    bool setCloudPrefsService(const char* baseUrl, const char* extraCaPem) override {
        return brisken_set_cloud_prefs_service(baseUrl, extraCaPem);
    }
    BriskenEngine* create(const BriskenConfig* config) override { return brisken_create(config); }
    void destroy(BriskenEngine* h) override { brisken_destroy(h); }

    // An empty function clears the callback by registering nulls, with no box made. Otherwise the
    // box belongs to the engine from this call on. The setters below follow the same pattern.
    void setTrackCallback(BriskenEngine* h, TrackCallback fn) override {
        if (!fn) return brisken_set_track_callback(h, nullptr, nullptr, nullptr);
        // box() deduces its type from fn, so deleteBox must name that same callback type; keep the
        // two together when copying this for a new callback.
        brisken_set_track_callback(h, trackTrampoline, box(std::move(fn)),
                                   deleteBox<TrackCallback>);
    }
    void setStateCallback(BriskenEngine* h, StateCallback fn) override {
        if (!fn) return brisken_set_state_callback(h, nullptr, nullptr, nullptr);
        brisken_set_state_callback(h, stateTrampoline, box(std::move(fn)),
                                   deleteBox<StateCallback>);
    }
    void setVizAudioDelayCallback(BriskenEngine* h, VizDelayCallback fn) override {
        if (!fn) return brisken_set_viz_audio_delay_callback(h, nullptr, nullptr, nullptr);
        brisken_set_viz_audio_delay_callback(h, vizDelayTrampoline, box(std::move(fn)),
                                             deleteBox<VizDelayCallback>);
    }
    void setErrorCallback(BriskenEngine* h, ErrorCallback fn) override {
        if (!fn) return brisken_set_error_callback(h, nullptr, nullptr, nullptr);
        brisken_set_error_callback(h, errorTrampoline, box(std::move(fn)),
                                   deleteBox<ErrorCallback>);
    }
    // The three notify setters share one trampoline, but each call makes its own box, so replacing
    // one callback leaves the others alone.
    void setSignalPathCallback(BriskenEngine* h, NotifyCallback fn) override {
        if (!fn) return brisken_set_signal_path_callback(h, nullptr, nullptr, nullptr);
        brisken_set_signal_path_callback(h, notifyTrampoline, box(std::move(fn)),
                                         deleteBox<NotifyCallback>);
    }
    void setDeviceChangedCallback(BriskenEngine* h, NotifyCallback fn) override {
        if (!fn) return brisken_set_device_changed_callback(h, nullptr, nullptr, nullptr);
        brisken_set_device_changed_callback(h, notifyTrampoline, box(std::move(fn)),
                                            deleteBox<NotifyCallback>);
    }
    void setMeshChangedCallback(BriskenEngine* h, NotifyCallback fn) override {
        if (!fn) return brisken_set_mesh_changed_callback(h, nullptr, nullptr, nullptr);
        brisken_set_mesh_changed_callback(h, notifyTrampoline, box(std::move(fn)),
                                          deleteBox<NotifyCallback>);
    }
    // Unlike the setters above, ctx is the caller's own object and no release function goes with
    // it, so the caller keeps it alive for as long as the engine may call the tap.
    void setVisualizerTap(BriskenEngine* h, BriskenTapFn fn, void* ctx) override {
        brisken_set_visualizer_tap(h, fn, ctx);
    }

    bool restoreSession(BriskenEngine* h) override { return brisken_restore_session(h); }
    uint32_t getCachedPositionMs(BriskenEngine* h) override {
        return brisken_get_cached_position_ms(h);
    }
    void startCompanion(BriskenEngine* h) override { brisken_start_companion(h, 0); }
    void setMasterVolume(BriskenEngine* h, uint8_t percent) override {
        brisken_set_master_volume(h, percent);
    }
    uint8_t getMasterVolume(BriskenEngine* h) override { return brisken_get_master_volume(h); }

    bool isPlaying(BriskenEngine* h) override { return brisken_is_playing(h); }
    bool isPaused(BriskenEngine* h) override { return brisken_is_paused(h); }
    uint32_t getPositionMs(BriskenEngine* h) override { return brisken_get_position_ms(h); }
    int32_t getMixerFillPct(BriskenEngine* h) override { return brisken_get_mixer_fill_pct(h); }
    void getBufferingInfo(BriskenEngine* h, BriskenBufferingInfo* out) override {
        brisken_get_buffering_info(h, out);
    }
    void getCacheStats(BriskenEngine* h, BriskenCacheStats* out) override {
        brisken_get_cache_stats(h, out);
    }
    // The engine returns a pointer into its store and text() copies it before returning, so a
    // caller's readLock() has to cover this whole call, but not the use of the result.
    std::string getServerUrl(BriskenEngine* h) override { return text(brisken_get_server_url(h)); }
    std::string getAuthToken(BriskenEngine* h) override { return text(brisken_get_auth_token(h)); }
    int32_t getUpcomingTracks(BriskenEngine* h, BriskenUpcomingTrack* out, int32_t max) override {
        return brisken_get_upcoming_tracks(h, out, max);
    }
    int32_t getSeekprint(BriskenEngine* h, float* out, int32_t max) override {
        return brisken_get_seekprint(h, out, max);
    }
    // The texts in the record stay in the engine's store for the signal path: callers hold
    // signalPathLock() until they have copied them. This call can wait for the engine's loop, so
    // it must not be made under readLock().
    void getSignalPath(BriskenEngine* h, BriskenSignalPath* out) override {
        brisken_get_signal_path(h, out);
    }
    uint32_t getMixerSampleRate(BriskenEngine* h) override {
        return brisken_get_mixer_sample_rate(h);
    }
    float getAudioLatencyMs(BriskenEngine* h) override { return brisken_get_audio_latency_ms(h); }

    int32_t getOutputDevices(BriskenEngine* h, BriskenAudioDevice* out, int32_t max) override {
        return brisken_get_output_devices(h, out, max);
    }
    std::string getOutputDeviceUid(BriskenEngine* h) override {
        return text(brisken_get_output_device_uid(h));
    }
    bool setOutputDevice(BriskenEngine* h, const char* uid, uint32_t sampleRate,
                         uint8_t bitsPerSample, bool isFloat) override {
        return brisken_set_output_device(h, uid, sampleRate, bitsPerSample, isFloat);
    }

    // The array starts null, so if the engine leaves it unset the result is empty and frees
    // nothing. Otherwise FlatArray owns it and hands it to brisken_free_servers with the count as
    // received. The other array getters work alike, each with the free function for its own type.
    FlatArray<BriskenServer> getServers(BriskenEngine* h) override {
        BriskenServer* array = nullptr;
        const int32_t count = brisken_get_servers(h, &array);
        return FlatArray<BriskenServer>(array, count, brisken_free_servers);
    }
    FlatArray<BriskenServer> refreshServers(BriskenEngine* h) override {
        BriskenServer* array = nullptr;
        const int32_t count = brisken_refresh_servers(h, &array);
        return FlatArray<BriskenServer>(array, count, brisken_free_servers);
    }
    bool connectServer(BriskenEngine* h, const char* machineId) override {
        return brisken_connect_server(h, machineId);
    }
    std::string getMachineId(BriskenEngine* h) override { return text(brisken_get_machine_id(h)); }
    std::string getServerUrlFor(BriskenEngine* h, const char* machineId) override {
        return text(brisken_get_server_url_for(h, machineId));
    }
    std::string getAuthTokenFor(BriskenEngine* h, const char* machineId) override {
        return text(brisken_get_auth_token_for(h, machineId));
    }
    void discoverLibrariesStreaming(BriskenEngine* h, LibrariesCallback fn) override {
        // With nobody to report to, no discovery is started.
        if (!fn) return;
        if (h == nullptr) {
            // The engine makes no call for a null handle, so the function object would never be
            // released: the neutral answer is the discovery's early end.
            fn(nullptr, 0, true);
            return;
        }
        // Deleted by librariesTrampoline on the last call, or by the refusal branch below. Once a
        // discovery has started, the box may already be gone when the engine call returns, so it
        // is touched again only on a refusal.
        auto* kept = new LibrariesCallback(std::move(fn));
        brisken_discover_libraries_streaming(h, librariesTrampoline, kept);
        // A refused call (made on the engine loop) starts nothing and calls nothing back; a
        // discovery that started has cleared the refusal first.
        const char* refused = brisken_last_error();
        // A null or empty error text means the discovery started. On a refusal the caller still
        // gets its closing call, with no records and done set, so it is not left waiting.
        if (refused != nullptr && refused[0] != '\0') {
            (*kept)(nullptr, 0, true);
            delete kept;
        }
    }
    FlatArray<BriskenDiscoveredLibrary> loadLibraryCache(BriskenEngine* h) override {
        BriskenDiscoveredLibrary* array = nullptr;
        const int32_t count = brisken_load_library_cache(h, &array);
        return FlatArray<BriskenDiscoveredLibrary>(array, count, brisken_free_discovered_libraries);
    }

    // Keeps a null name apart from an empty one, which text() would merge.
    std::optional<std::string> getPlayerName(BriskenEngine* h) override {
        const char* name = brisken_get_player_name(h);
        if (name == nullptr) return std::nullopt;
        return std::string(name);
    }
    void setPlayerName(BriskenEngine* h, const char* name) override {
        brisken_set_player_name(h, name);
    }
    void getCacheStatsSummary(BriskenEngine* h, uint64_t* totalBytes, uint64_t* limitBytes,
                              int32_t* fileCount) override {
        brisken_get_cache_stats_summary(h, totalBytes, limitBytes, fileCount);
    }

    FlatArray<BriskenMeshSpeaker> getMeshSpeakers(BriskenEngine* h) override {
        BriskenMeshSpeaker* array = nullptr;
        const int32_t count = brisken_get_mesh_speakers(h, &array);
        return FlatArray<BriskenMeshSpeaker>(array, count, brisken_free_mesh_speakers);
    }
    bool ovraStart(BriskenEngine* h, int32_t port, int32_t bufferMs, const char* group) override {
        return brisken_ovra_start(h, port, bufferMs, group);
    }
    bool ovraIsRunning(BriskenEngine* h) override { return brisken_ovra_is_running(h); }
    void ovraGetStats(BriskenEngine* h, BriskenOvraStats* out) override {
        brisken_ovra_get_stats(h, out);
    }
    // One size goes with all eight text buffers, so the smallest of them decides what may be
    // passed.
    bool ovraGetMetadata(BriskenEngine* h, char* source, char* trackId, char* title, char* artist,
                         char* album, char* thumb, char* queueSource, char* queueId, int32_t size,
                         uint32_t* positionMs, uint32_t* durationMs,
                         uint8_t* playbackState) override {
        return brisken_ovra_get_metadata(h, source, trackId, title, artist, album, thumb,
                                         queueSource, queueId, size, positionMs, durationMs,
                                         playbackState);
    }
    // The engine's pointer is returned as it is, neither copied nor freed here.
    const uint8_t* osdMeshTakeArt(BriskenEngine* h, int32_t* width, int32_t* height) override {
        return brisken_osd_mesh_take_art(h, width, height);
    }
    int32_t osdMeshTakeSeekprint(BriskenEngine* h, float* out, int32_t max) override {
        return brisken_osd_mesh_take_seekprint(h, out, max);
    }

    std::optional<std::string> artworkBaseDir(BriskenEngine* h) override {
        return takeMalloced(brisken_artwork_base_dir(h));
    }
    BriskenClearStats clearCaches(BriskenEngine* h) override { return brisken_clear_caches(h); }
    void cloudPrefsPush(const char* token, const char* key, const char* valueJson,
                        int64_t updatedAt) override {
        brisken_cloud_prefs_push(token, key, valueJson, updatedAt);
    }
    // The outputs are written independently. outJson changes whenever the engine returned a text,
    // which is copied and then freed; outUpdatedAt changes only for result 2. Otherwise each keeps
    // the value the caller put there, so it should be set before the call.
    uint8_t cloudPrefsPull(const char* token, const char* key, int64_t localUpdatedAt,
                           std::string& outJson, int64_t& outUpdatedAt) override {
        char* json = nullptr;
        int64_t updated = 0;
        const uint8_t result =
            brisken_cloud_prefs_pull(token, key, localUpdatedAt, &json, &updated);
        if (json != nullptr) {
            outJson = json;
            std::free(json);
        }
        if (result == 2) outUpdatedAt = updated;
        return result;
    }

    PinAuthSession* pinAuthCreate(const char* clientId, const char* ignored, const char* version,
                                  const char* deviceName, const char* platform) override {
        return brisken_pin_auth_create(clientId, ignored, version, deviceName, platform);
    }
    void pinAuthRequest(PinAuthSession* s, bool strong, PinCallback onPin,
                        MessageCallback onError) override {
        if (s == nullptr) return;
        // Noted before the moves below, after which onPin and onError can no longer tell whether
        // they were set.
        const bool pin = static_cast<bool>(onPin);
        const bool error = static_cast<bool>(onError);
        // Stored before the engine is called, since an answer may arrive on another thread before
        // that call returns and must find its entry.
        void* ctx = keepPinCalls(PinCalls{s, std::move(onPin), nullptr, std::move(onError)});
        brisken_pin_auth_request(s, strong, pin ? pinTrampoline : nullptr,
                                 error ? messageTrampoline : nullptr, ctx);
    }
    // Each poll gets an entry and id of its own, even for the same session and PIN, so the answer
    // to one cannot use up the functions of another. A null session or PIN id starts nothing and
    // stores nothing.
    void pinAuthPoll(PinAuthSession* s, const char* pinId, TokenCallback onToken,
                     MessageCallback onError) override {
        if (s == nullptr || pinId == nullptr) return;
        const bool token = static_cast<bool>(onToken);
        const bool error = static_cast<bool>(onError);
        void* ctx = keepPinCalls(PinCalls{s, nullptr, std::move(onToken), std::move(onError)});
        brisken_pin_auth_poll(s, pinId, token ? tokenTrampoline : nullptr,
                              error ? messageTrampoline : nullptr, ctx);
    }
    std::string pinAuthUrl(PinAuthSession* s, const char* code) override {
        return text(brisken_pin_auth_url(s, code));
    }
    // Leaves the stored functions in the table, with whatever they captured, until the session is
    // destroyed.
    void pinAuthCancel(PinAuthSession* s) override { brisken_pin_auth_cancel(s); }
    void pinAuthDestroy(PinAuthSession* s) override {
        if (s == nullptr) return;
        // Dropped first, while the session pointer still identifies this session: a call that
        // arrives during the destroy then finds no entry, and a later session at the same address
        // cannot be mistaken for this one.
        dropPinCalls(s);
        brisken_pin_auth_destroy(s);
    }
};

}  // namespace

// Objects made here hold no state of their own, so several of them share the PIN table and the
// engine library's process-wide settings.
std::shared_ptr<EngineApi> makeFlatEngineApi() { return std::make_shared<FlatEngineApi>(); }
}  // namespace vorlind
