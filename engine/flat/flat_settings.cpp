// Servers, libraries, the account token, the output device and the playback settings through
// the flat interface.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/flat/flat_handle.h"
#include "engine/flat/flat_rules.h"
#include "engine/foundation/logger.h"

namespace {

using player::flat::engineOf;
using player::flat::sessionOf;

// Pairs with the std::free calls in brisken_free_discovered_libraries, so the memory must come
// from malloc, not new. The extra byte carries the terminator.
char* mallocText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// A zero-filled array of the libraries with copied texts; null when there are none.
BriskenDiscoveredLibrary* libraryArray(const std::vector<player::DiscoveredLib>& libs) {
    if (libs.empty()) return nullptr;
    auto* out = static_cast<BriskenDiscoveredLibrary*>(
        std::calloc(libs.size(), sizeof(BriskenDiscoveredLibrary)));
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < libs.size(); ++i) {
        out[i].server_name = mallocText(libs[i].serverName);
        out[i].machine_id = mallocText(libs[i].machineId);
        out[i].section_key = mallocText(libs[i].sectionKey);
        out[i].section_title = mallocText(libs[i].sectionTitle);
        out[i].source_title = mallocText(libs[i].sourceTitle);
        out[i].owned = libs[i].owned;
        out[i].service = libs[i].service;
    }
    return out;
}

// The count follows the array, not the list: when the array cannot be allocated, three libraries
// come back as null and 0, so a caller never loops over a missing array.
int32_t handOut(const std::vector<player::DiscoveredLib>& libs, BriskenDiscoveredLibrary** out) {
    *out = libraryArray(libs);
    return *out != nullptr ? static_cast<int32_t>(libs.size()) : 0;
}

}  // namespace

extern "C" {

const char* brisken_get_server_url(BriskenEngine* h) {
    auto s = sessionOf(h);
    if (!s) return "";
    h->serverUrl = s->getServerUrl();
    return h->serverUrl.c_str();
}

const char* brisken_get_auth_token(BriskenEngine* h) {
    auto* e = engineOf(h);
    if (e == nullptr) return "";
    h->authToken = e->accountToken();
    return h->authToken.c_str();
}

// Null becomes empty text and still reaches the engine; it is not a way to leave the token
// unchanged.
void brisken_set_auth_token(BriskenEngine* h, const char* token) {
    if (auto* e = engineOf(h)) e->setAuthToken(token != nullptr ? token : "");
}

// On success the caller owns the array and its texts and hands both back through
// brisken_free_discovered_libraries with the same count. `*out` is written only once an engine was
// found.
int32_t brisken_discover_libraries(BriskenEngine* h, BriskenDiscoveredLibrary** out) {
    if (out == nullptr) return 0;
    auto* e = player::flat::blockingEngine(h);
    if (e == nullptr) return 0;
    *out = nullptr;
    return handOut(e->discoverLibrariesBlocking(), out);
}

int32_t brisken_refresh_libraries(BriskenEngine* h, BriskenDiscoveredLibrary** out) {
    if (out == nullptr) return 0;
    auto* e = player::flat::blockingEngine(h);
    if (e == nullptr) return 0;
    *out = nullptr;
    return handOut(e->refreshLibraries(), out);
}

int32_t brisken_load_library_cache(BriskenEngine* h, BriskenDiscoveredLibrary** out) {
    if (out == nullptr) return 0;
    auto* e = engineOf(h);
    if (e == nullptr) return 0;
    *out = nullptr;
    return handOut(e->loadLibraryCache(), out);
}

// `fn` and `ctx` are copied into the callback, but what ctx points to is not, so it must stay
// alive as long as reports can still arrive.
void brisken_discover_libraries_streaming(BriskenEngine* h, BriskenLibrariesFn fn, void* ctx) {
    if (fn == nullptr) return;
    auto* e = player::flat::blockingEngine(h);
    if (e == nullptr) return;
    e->discoverLibraries([fn, ctx](const std::vector<player::DiscoveredLib>& libs, bool done) {
        BriskenDiscoveredLibrary* array = libraryArray(libs);
        // An empty list and a failed array allocation both reach `fn` as a null array with count
        // 0; the call is still made, so `done` gets through.
        const int32_t count = array != nullptr ? static_cast<int32_t>(libs.size()) : 0;
        fn(array, count, done, ctx);
        // The array is only lent to `fn`: it is freed as soon as fn returns, so the host copies
        // what it wants to keep and must not free it itself.
        brisken_free_discovered_libraries(array, count);
    });
}

// The count must be the one handed out with the array: a smaller one leaks the remaining texts and
// a larger one reads past the end. Texts go first, since their pointers live in the array.
void brisken_free_discovered_libraries(BriskenDiscoveredLibrary* array, int32_t count) {
    if (array == nullptr) return;
    for (int32_t i = 0; i < count; ++i) {
        std::free(array[i].server_name);
        std::free(array[i].machine_id);
        std::free(array[i].section_key);
        std::free(array[i].section_title);
        std::free(array[i].source_title);
    }
    std::free(array);
}

float brisken_get_audio_latency_ms(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getAudioLatencyMs() : 0.0f;
}

bool brisken_set_use_sample_buffer_backend(BriskenEngine* h, bool use) {
    if (h == nullptr) return false;
    // exchange stores the new choice and returns the old one in a single step. Asking for true
    // when it is already true returns here without a rebuild; going from false to true continues
    // below.
    if (h->useSampleBufferBackend.exchange(use) == use) return true;
    // The rebuild makes the back end through the factory, which reads the flag.
    auto s = sessionOf(h);
    if (!s || !s->rebuildAudioBackend()) return false;
    logInfo("Bridge", "Switched to %s backend", use ? "Deep Buffer" : "ALSA");
    return true;
}

bool brisken_get_use_sample_buffer_backend(BriskenEngine* h) {
    return h != nullptr && h->useSampleBufferBackend.load();
}

// The setters from here to the master volume pass the value on as given, with no range check at
// this level, and do nothing without a session.
void brisken_set_resampler_quality(BriskenEngine* h, uint8_t quality) {
    if (auto s = sessionOf(h)) s->setResamplerQuality(quality);
}
void brisken_set_dsd_filter_cutoff(BriskenEngine* h, uint8_t cutoff) {
    if (auto s = sessionOf(h)) s->setDsdFilterCutoff(cutoff);
}
void brisken_set_dac_settling_delay_ms(BriskenEngine* h, uint32_t ms) {
    if (auto s = sessionOf(h)) s->setDacSettlingDelayMs(ms);
}
void brisken_set_pause_fade_ms(BriskenEngine* h, uint32_t ms) {
    if (auto s = sessionOf(h)) s->setPauseFadeDurationMs(ms);
}
void brisken_set_resume_fade_ms(BriskenEngine* h, uint32_t ms) {
    if (auto s = sessionOf(h)) s->setResumeFadeDurationMs(ms);
}
void brisken_set_seek_fade_ms(BriskenEngine* h, uint32_t ms) {
    if (auto s = sessionOf(h)) s->setSeekFadeDurationMs(ms);
}
void brisken_set_precache_count(BriskenEngine* h, uint32_t tracks) {
    if (auto s = sessionOf(h)) s->setPrecacheCount(tracks);
}
void brisken_set_precache_speed_limit_kbps(BriskenEngine* h, uint32_t kbps) {
    if (auto s = sessionOf(h)) s->setPrecacheSpeedLimitKbps(kbps);
}
void brisken_set_cache_max_size_bytes(BriskenEngine* h, uint64_t bytes) {
    if (auto s = sessionOf(h)) s->setCacheMaxSizeBytes(bytes);
}
void brisken_set_master_volume(BriskenEngine* h, uint8_t percent) {
    if (auto s = sessionOf(h)) s->setMasterVolume(percent);
}
uint8_t brisken_get_master_volume(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getMasterVolume() : player::flat_rules::kNullMasterVolume;
}
void brisken_set_player_name(BriskenEngine* h, const char* name) {
    // A null name leaves the current one in place, whereas an empty one is passed on.
    if (name == nullptr) return;
    if (auto* e = engineOf(h)) e->setClientName(name);
}
const char* brisken_get_player_name(BriskenEngine* h) {
    // One string per thread, not per handle: the pointer holds until the same thread asks again,
    // even for another engine, and calls on other threads leave it alone.
    thread_local std::string name;
    auto* e = engineOf(h);
    if (e == nullptr) return "";
    name = e->getClientName();
    return name.c_str();
}

void brisken_get_cache_stats_summary(BriskenEngine* h, uint64_t* total_bytes, uint64_t* max_bytes,
                                     int32_t* entries) {
    // Starting from 0 gives each output a defined value when there is no session. Any of the three
    // pointers may be null and is then skipped.
    uint64_t total = 0;
    uint64_t limit = 0;
    int32_t count = 0;
    if (auto s = sessionOf(h)) {
        const auto stats = s->getDiskCacheStats();
        total = stats.totalBytes;
        limit = stats.maxBytes;
        count = static_cast<int32_t>(stats.entries);
    }
    if (total_bytes) *total_bytes = total;
    if (max_bytes) *max_bytes = limit;
    if (entries) *entries = count;
}

}  // extern "C"

extern "C" {

// Releases what brisken_get_servers and brisken_refresh_servers hand out. A text that could not be
// allocated is null, and std::free ignores it.
void brisken_free_servers(BriskenServer* array, int32_t count) {
    if (array == nullptr) return;
    for (int32_t i = 0; i < count; ++i) {
        std::free(array[i].name);
        std::free(array[i].machine_id);
        std::free(array[i].source_title);
    }
    std::free(array);
}

void brisken_free_mesh_speakers(BriskenMeshSpeaker* array, int32_t count) {
    if (array == nullptr) return;
    for (int32_t i = 0; i < count; ++i) {
        std::free(array[i].uuid);
        std::free(array[i].name);
        std::free(array[i].address);
    }
    std::free(array);
}

const char* brisken_get_output_device_uid(BriskenEngine* h) {
    auto* e = engineOf(h);
    // Two things can be absent, the engine and its preferences; both collapse into one null so
    // that a single test covers them.
    player::Preferences* prefs = e != nullptr ? e->preferences() : nullptr;
    if (prefs == nullptr) return "";
    h->outputDeviceUid = prefs->outputDeviceUid();
    return h->outputDeviceUid.c_str();
}

}  // extern "C"
