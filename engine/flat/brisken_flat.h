#ifndef VORLIND_ENGINE_FLAT_BRISKEN_FLAT_H
#define VORLIND_ENGINE_FLAT_BRISKEN_FLAT_H

/* The engine as plain C functions over an opaque handle, BriskenEngine, and a sign-in handle,
 * PinAuthSession. This is the app's only way into the engine.
 *
 * Threads: the host calls entry points from its own threads. brisken_create starts the
 * engine loop thread "brisken-loop". Callbacks marked "main" reach the host through the main
 * dispatcher it installs with brisken_set_main_dispatcher before brisken_create; the others
 * say where they run. The handle takes no lock: one getter must not run on two threads at
 * once on one handle (the host runs its polling getters on one serial queue).
 *
 * Blocking calls (loads, queue edits, servers, libraries, browse, search, hubs, PIN-less
 * account calls, brisken_destroy) talk to servers or wait for the loop; called on the engine
 * loop thread they refuse (neutral result) and leave "called on the engine loop" in
 * brisken_last_error. brisken_destroy also refuses inside any callback of that handle.
 *
 * Null handles: every call accepts one and gives a neutral value: 0, false, an empty text
 * (never null) or null for functions that return memory to free; the few other neutral
 * values are noted beside the function.
 *
 * Strings passed in are UTF-8 and copied before use. A string returned by a getter belongs
 * to the handle and stays valid until the same getter runs again on that handle or the
 * handle is destroyed; texts inside a record a getter filled point into that getter's store
 * with the same lifetime. Memory the interface allocates is the caller's: single texts with
 * free(), arrays with their brisken_free_* function, the stores of browse, search and hub
 * records with brisken_free_browse_result / _search_results / _hub_result. A caller array
 * is filled up to the given capacity and the number written is returned. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
namespace player {
class BriskenEngine;
class VizController;
}  // namespace player
typedef player::BriskenEngine BriskenEngineFacade;
typedef player::VizController BriskenVizController;
extern "C" {
#else
typedef struct BriskenEngineFacade BriskenEngineFacade;
typedef struct BriskenVizController BriskenVizController;
#endif

typedef struct BriskenEngine BriskenEngine;
typedef struct PinAuthSession PinAuthSession;

/* Releases a callback's context when its callback is replaced, cleared or the handle goes. */
typedef void (*BriskenDestroyFn)(void* ctx);

/* ---- Main dispatcher ------------------------------------------------------------------- */

/* post must arrange for fn(arg) to run once, later, on the host's main thread. Installed
 * before brisken_create and left in place while any engine lives; null removes it (tasks
 * then wait until brisken_drain_main_queue). */
typedef void (*BriskenMainPostFn)(void (*fn)(void* arg), void* arg, void* ctx);
void brisken_set_main_dispatcher(BriskenMainPostFn post, void* ctx);
/* Runs tasks queued while no dispatcher was installed, on the calling thread; their count. */
int32_t brisken_drain_main_queue(void);

/* ---- Handle and lifecycle -------------------------------------------------------------- */

typedef struct BriskenConfig {
    const char* server_url;           /* null: empty */
    const char* token;                /* null: empty */
    const char* preferred_machine_id; /* null or empty: none */
    int32_t audio_buffer_ms;          /* 0: 46 */
    int32_t mixer_buffer_ms;          /* 0: 100 */
    int32_t decoder_buffer_kb;        /* 0: 256 */
    int32_t max_mixer_inputs;         /* 0: 8 */
    bool enable_disk_cache;
} BriskenConfig;

/* Null config: null. Returns with the loop thread running. */
BriskenEngine* brisken_create(const BriskenConfig* config);
/* Tears the engine down on its loop thread and waits for it; not on the loop thread nor
 * inside a callback (refused, see brisken_last_error). */
void brisken_destroy(BriskenEngine* h);
/* A handle over an engine made elsewhere; destroying the handle leaves the engine alive. */
BriskenEngine* brisken_wrap_existing(BriskenEngineFacade* engine);
/* Why the calling thread's last refused call was refused; empty when none was. */
const char* brisken_last_error(void);

void brisken_set_log_app_name(const char* name);
/* level 0 debug, 2 warn, 3 error, anything else info; the text is never a format. */
void brisken_log(int32_t level, const char* tag, const char* text);
const char* brisken_get_log_file_path(void);
/* "vorlind-" and 32 hex digits, made and kept on first need; malloc'd, the caller frees. */
char* brisken_client_identifier(void);
const char* brisken_get_cache_directory(BriskenEngine* h);       /* configuration folder */
const char* brisken_get_audio_cache_directory(BriskenEngine* h); /* cache folder */

/* Where the account service and its web sign-in page are reached (both https origins, or
 * http on loopback for a local stand-in); process-wide, before brisken_create and
 * brisken_pin_auth_create. False, and nothing changes, for any other address. */
bool brisken_set_account_service(const char* account_base_url, const char* sign_in_base_url);
/* The cloud preference service (an https origin) and further trusted certificates in PEM
 * (null: none), for a private deployment or a local stand-in; process-wide. */
bool brisken_set_cloud_prefs_service(const char* base_url, const char* extra_ca_pem);

/* ---- Callbacks ------------------------------------------------------------------------- */

typedef struct BriskenTrackInfo {
    const char* title;
    const char* artist; /* the track's own artist, else the album artist */
    const char* album_artist;
    const char* album;
    const char* thumb_path;
    const char* rating_key;
    const char* parent_rating_key;
    const char* grandparent_rating_key;
    const char* machine_id;
    float user_rating;
    uint32_t duration_ms;
    int32_t queue_index;
    int32_t queue_count;
} BriskenTrackInfo;

/* main; the record's texts are valid during the call only. */
typedef void (*BriskenTrackFn)(BriskenTrackInfo info, void* ctx);
/* main */
typedef void (*BriskenStateFn)(bool playing, bool paused, void* ctx);
/* the engine loop or the thread that rebuilds the audio output, not main */
typedef void (*BriskenVizDelayFn)(uint32_t sample_rate_hz, float delay_ms, void* ctx);
/* main; "auth_expired" when the account service rejects the token */
typedef void (*BriskenErrorFn)(const char* code, void* ctx);
/* main */
typedef void (*BriskenNotifyFn)(void* ctx);
/* the audio output's callback thread: return quickly; samples valid during the call only */
typedef void (*BriskenTapFn)(const float* samples, uint32_t count, void* ctx);

/* Installing null silences the callback; each replacement releases the previous context. */
void brisken_set_track_callback(BriskenEngine* h, BriskenTrackFn fn, void* ctx,
                                BriskenDestroyFn destroy);
void brisken_set_state_callback(BriskenEngine* h, BriskenStateFn fn, void* ctx,
                                BriskenDestroyFn destroy);
void brisken_set_viz_audio_delay_callback(BriskenEngine* h, BriskenVizDelayFn fn, void* ctx,
                                          BriskenDestroyFn destroy);
void brisken_set_error_callback(BriskenEngine* h, BriskenErrorFn fn, void* ctx,
                                BriskenDestroyFn destroy);
void brisken_set_signal_path_callback(BriskenEngine* h, BriskenNotifyFn fn, void* ctx,
                                      BriskenDestroyFn destroy);
void brisken_set_device_changed_callback(BriskenEngine* h, BriskenNotifyFn fn, void* ctx,
                                         BriskenDestroyFn destroy);
void brisken_set_mesh_changed_callback(BriskenEngine* h, BriskenNotifyFn fn, void* ctx,
                                       BriskenDestroyFn destroy);
void brisken_set_visualizer_tap(BriskenEngine* h, BriskenTapFn fn, void* ctx);
void brisken_set_viz_controller(BriskenEngine* h, BriskenVizController* controller);

/* ---- Transport, queue and polling ------------------------------------------------------ */

typedef struct BriskenBufferingInfo {
    bool is_buffering;
    float progress;
} BriskenBufferingInfo;

typedef struct BriskenSignalStage {
    uint8_t type;
    uint32_t input_sample_rate;
    uint8_t input_channels;
    uint8_t input_bits;
    uint8_t input_encoding;
    uint32_t output_sample_rate;
    uint8_t output_channels;
    uint8_t output_bits;
    uint8_t output_encoding;
    const char* label;
    const char* detail;
    bool lossless;
    float gain_db;
} BriskenSignalStage;

enum { BRISKEN_SIGNAL_PATH_STAGES = 8 };

typedef struct BriskenSignalPath {
    BriskenSignalStage stages[BRISKEN_SIGNAL_PATH_STAGES];
    int32_t stage_count;
} BriskenSignalPath;

typedef struct BriskenCacheRange {
    int64_t start;
    int64_t end;
} BriskenCacheRange;

typedef struct BriskenCacheStats {
    int64_t disk_cached_bytes;
    int64_t file_size; /* -1: unknown */
    int64_t mem_start;
    int64_t mem_end;
    int64_t read_position;
    double throughput_kbps;
    bool fully_cached;
    BriskenCacheRange ranges[4];
    int32_t range_count;
} BriskenCacheStats;

typedef struct BriskenUpcomingTrack {
    const char* title;
    const char* artist;
    const char* album;
    const char* thumb_path;
    const char* machine_id;
    uint32_t duration_ms;
    int32_t queue_index;
    int64_t disk_cached_bytes; /* -1: no cache entry */
    int64_t file_size;         /* -1: no cache entry */
    bool fully_cached;
} BriskenUpcomingTrack;

enum { BRISKEN_UPCOMING_TRACKS = 2, BRISKEN_QUEUE_WINDOW_ITEMS = 31 };

typedef struct BriskenQueueItem {
    const char* title;
    const char* artist;
    const char* album;
    const char* thumb_path;
    const char* machine_id;
    const char* rating_key;
    uint32_t duration_ms;
    int32_t queue_index;
} BriskenQueueItem;

/* Blocking (server play-queue requests). Null key: false. Null machine id or start key:
 * empty. */
bool brisken_load_album(BriskenEngine* h, const char* key, bool shuffle, const char* machine_id);
bool brisken_load_playlist(BriskenEngine* h, const char* key, bool shuffle, const char* machine_id);
bool brisken_load_key(BriskenEngine* h, const char* key, bool shuffle, const char* machine_id);
bool brisken_load_key_at(BriskenEngine* h, const char* key, const char* start_key, bool shuffle,
                         const char* machine_id);
bool brisken_load_queue(BriskenEngine* h, const char* play_queue_id);
bool brisken_load_radio(BriskenEngine* h, const char* key, const char* machine_id);
bool brisken_has_artist_radio(BriskenEngine* h, const char* artist_key, const char* machine_id);
bool brisken_insert_next(BriskenEngine* h, const char* key);
bool brisken_insert_last(BriskenEngine* h, const char* key);
bool brisken_skip_to_queue_index(BriskenEngine* h, int32_t index);
/* The saved queue is prepared at its saved position, not played. Blocking. */
bool brisken_restore_session(BriskenEngine* h);

void brisken_play_pause(BriskenEngine* h);
void brisken_pause(BriskenEngine* h);
void brisken_next(BriskenEngine* h);
void brisken_previous(BriskenEngine* h);
void brisken_stop(BriskenEngine* h);
void brisken_reactivate_audio(BriskenEngine* h);
void brisken_notify_sockets_invalidated(BriskenEngine* h);
void brisken_seek(BriskenEngine* h, uint32_t position_ms);

uint32_t brisken_get_position_ms(BriskenEngine* h);
uint32_t brisken_get_duration_ms(BriskenEngine* h);
uint32_t brisken_get_cached_position_ms(BriskenEngine* h);
uint32_t brisken_get_next_track_start_ms(BriskenEngine* h);
int32_t brisken_get_mixer_fill_pct(BriskenEngine* h);
bool brisken_is_playing(BriskenEngine* h);
bool brisken_is_paused(BriskenEngine* h);
void brisken_get_buffering_info(BriskenEngine* h, BriskenBufferingInfo* out);
void brisken_get_cache_stats(BriskenEngine* h, BriskenCacheStats* out);
void brisken_get_signal_path(BriskenEngine* h, BriskenSignalPath* out);
int32_t brisken_get_upcoming_tracks(BriskenEngine* h, BriskenUpcomingTrack* out, int32_t max);
/* out must hold min(before + after + 1, 31) records. */
int32_t brisken_get_queue_window(BriskenEngine* h, BriskenQueueItem* out, int32_t before,
                                 int32_t after, int32_t* current);
int32_t brisken_get_seekprint(BriskenEngine* h, float* out, int32_t capacity);

/* ---- Servers, libraries, devices and settings ------------------------------------------ */

typedef struct BriskenServer {
    char* name;
    char* machine_id;
    char* source_title;
    bool owned;
    bool service;
    bool connected;
} BriskenServer;

typedef struct BriskenDiscoveredLibrary {
    char* server_name;
    char* machine_id;
    char* section_key;
    char* section_title;
    char* source_title;
    bool owned;
    bool service;
} BriskenDiscoveredLibrary;

enum { BRISKEN_LIBRARY_STORE = 32, BRISKEN_DEVICE_STORE = 32, BRISKEN_DEVICE_FORMATS = 32 };

typedef struct BriskenLibrary {
    const char* server_name;
    const char* section_key;
    const char* section_title;
    const char* source_title;
    bool owned;
} BriskenLibrary;

typedef struct BriskenAudioFormat {
    uint32_t sample_rate;
    uint8_t bits_per_sample;
    bool is_float;
} BriskenAudioFormat;

typedef struct BriskenAudioDevice {
    const char* uid;
    const char* name;
    uint8_t transport_type;
    bool is_default;
    BriskenAudioFormat formats[BRISKEN_DEVICE_FORMATS];
    int32_t format_count;
} BriskenAudioDevice;

/* Blocking. *out is null when there are none. */
int32_t brisken_get_servers(BriskenEngine* h, BriskenServer** out);
int32_t brisken_refresh_servers(BriskenEngine* h, BriskenServer** out);
void brisken_free_servers(BriskenServer* array, int32_t count);
bool brisken_connect_server(BriskenEngine* h, const char* machine_id);
const char* brisken_get_connected_server_id(BriskenEngine* h);
const char* brisken_get_server_url(BriskenEngine* h);
const char* brisken_get_auth_token(BriskenEngine* h);
const char* brisken_get_machine_id(BriskenEngine* h);
const char* brisken_get_section_key(BriskenEngine* h);
const char* brisken_get_server_url_for(BriskenEngine* h, const char* machine_id);
const char* brisken_get_auth_token_for(BriskenEngine* h, const char* machine_id);
void brisken_set_preferred_server(BriskenEngine* h, const char* machine_id);
void brisken_select_library(BriskenEngine* h, const char* section_key);
/* Hands the running engine a new account token (empty or null: signed out). */
void brisken_set_auth_token(BriskenEngine* h, const char* token);

int32_t brisken_fetch_libraries(BriskenEngine* h, BriskenLibrary* out, int32_t max);
int32_t brisken_discover_libraries(BriskenEngine* h, BriskenDiscoveredLibrary** out);
int32_t brisken_refresh_libraries(BriskenEngine* h, BriskenDiscoveredLibrary** out);
int32_t brisken_load_library_cache(BriskenEngine* h, BriskenDiscoveredLibrary** out);
/* fn runs on the caller's thread (early ends) or the discovery's workers; the records are
 * valid during the call only; done is true on the last call. */
typedef void (*BriskenLibrariesFn)(BriskenDiscoveredLibrary* records, int32_t count, bool done,
                                   void* ctx);
void brisken_discover_libraries_streaming(BriskenEngine* h, BriskenLibrariesFn fn, void* ctx);
void brisken_free_discovered_libraries(BriskenDiscoveredLibrary* array, int32_t count);

int32_t brisken_get_output_devices(BriskenEngine* h, BriskenAudioDevice* out, int32_t max);
bool brisken_set_output_device(BriskenEngine* h, const char* uid, uint32_t sample_rate,
                               uint8_t bits_per_sample, bool is_float);
const char* brisken_get_output_device_uid(BriskenEngine* h);
const char* brisken_get_active_output_device_uid(BriskenEngine* h);
float brisken_get_audio_latency_ms(BriskenEngine* h);
bool brisken_set_use_sample_buffer_backend(BriskenEngine* h, bool use);
bool brisken_get_use_sample_buffer_backend(BriskenEngine* h);

void brisken_set_sample_rate_mode(BriskenEngine* h, uint8_t mode, uint32_t fixed_rate);
uint8_t brisken_get_sample_rate_mode(BriskenEngine* h);
uint32_t brisken_get_mixer_sample_rate(BriskenEngine* h);
void brisken_set_resampler_quality(BriskenEngine* h, uint8_t quality);
uint8_t brisken_get_resampler_quality(BriskenEngine* h);
void brisken_set_dsd_filter_cutoff(BriskenEngine* h, uint8_t cutoff);
uint8_t brisken_get_dsd_filter_cutoff(BriskenEngine* h); /* null handle: 2 */
void brisken_set_channel_mode(BriskenEngine* h, uint8_t mode, uint8_t fixed_channels);
uint8_t brisken_get_channel_mode(BriskenEngine* h);   /* null handle: 1 */
uint8_t brisken_get_fixed_channels(BriskenEngine* h); /* null handle: 2 */
uint8_t brisken_get_mixer_channels(BriskenEngine* h); /* null handle: 2 */
void brisken_set_exclusive_mode(BriskenEngine* h, bool exclusive);
void brisken_set_dac_settling_delay_ms(BriskenEngine* h, uint32_t ms);
void brisken_set_loudness_leveling(BriskenEngine* h, bool on);
void brisken_set_sweet_fades(BriskenEngine* h, bool on);
void brisken_set_sweet_fade_max_ms(BriskenEngine* h, uint32_t ms);
void brisken_set_pause_fade_ms(BriskenEngine* h, uint32_t ms);
void brisken_set_resume_fade_ms(BriskenEngine* h, uint32_t ms);
void brisken_set_seek_fade_ms(BriskenEngine* h, uint32_t ms);
void brisken_set_max_stream_bitrate_wifi(BriskenEngine* h, int32_t kbps);
void brisken_set_conversion_bitrate(BriskenEngine* h, int32_t kbps);
void brisken_set_downmix_to_stereo(BriskenEngine* h, bool on);
void brisken_set_precache_count(BriskenEngine* h, uint32_t tracks);
void brisken_set_precache_speed_limit_kbps(BriskenEngine* h, uint32_t kbps);
void brisken_set_cache_max_size_bytes(BriskenEngine* h, uint64_t bytes);
void brisken_set_master_volume(BriskenEngine* h, uint8_t percent);
uint8_t brisken_get_master_volume(BriskenEngine* h); /* null handle: 100 */
void brisken_set_player_name(BriskenEngine* h, const char* name);
/* Valid until the same thread calls it again. */
const char* brisken_get_player_name(BriskenEngine* h);
void brisken_set_ovra_buffer_ms(BriskenEngine* h, int32_t ms);
void brisken_get_cache_stats_summary(BriskenEngine* h, uint64_t* total_bytes, uint64_t* max_bytes,
                                     int32_t* entries);

/* ---- Browse, search and hubs (all blocking) -------------------------------------------- */

enum {
    BRISKEN_BROWSE_ITEMS = 200,
    BRISKEN_SEARCH_GROUP_ITEMS = 10,
    BRISKEN_HUB_ITEMS = 50,
    BRISKEN_HUBS = 20
};

typedef struct BriskenBrowseItem {
    const char* key;
    uint8_t type; /* 8 artist, 9 album, 10 track, 15 playlist, ... */
    const char* title;
    const char* subtitle;
    const char* thumb;
    const char* parent_key;
    const char* grandparent_key;
    const char* library_section_id;
    int32_t duration_ms;
    int32_t year;
    int32_t index;
    int32_t parent_index;
    int32_t leaf_count;
    int32_t view_count;
    int32_t rating_count;
    int64_t last_viewed_at;
    int64_t added_at;
    const char* original_title;
    const char* format;
    const char* subformat;
    float user_rating;
    bool disabled;
    bool explicit_content;
    const char* originally_available_at;
    const char* source;
    const char* quality;
    const char* parent_title;
} BriskenBrowseItem;

typedef struct BriskenBrowseResult {
    BriskenBrowseItem items[BRISKEN_BROWSE_ITEMS];
    int32_t count;
    int32_t total;
    const char* title; /* null for the single-item fetches */
    void* store;
} BriskenBrowseResult;

typedef struct BriskenSearchItem {
    const char* key;
    uint8_t type;
    const char* title;
    const char* subtitle;
    const char* thumb;
    const char* source;
    int32_t duration_ms;
    int32_t leaf_count;
} BriskenSearchItem;

typedef struct BriskenSearchResults {
    BriskenSearchItem artists[BRISKEN_SEARCH_GROUP_ITEMS];
    int32_t artist_count;
    BriskenSearchItem albums[BRISKEN_SEARCH_GROUP_ITEMS];
    int32_t album_count;
    BriskenSearchItem tracks[BRISKEN_SEARCH_GROUP_ITEMS];
    int32_t track_count;
    BriskenSearchItem playlists[BRISKEN_SEARCH_GROUP_ITEMS];
    int32_t playlist_count;
    void* store;
} BriskenSearchResults;

typedef struct BriskenHub {
    const char* hub_identifier;
    const char* title;
    const char* type;
    const char* key;
    const char* style;
    const char* machine_id;
    BriskenBrowseItem items[BRISKEN_HUB_ITEMS];
    int32_t item_count;
    bool more;
} BriskenHub;

typedef struct BriskenHubResult {
    BriskenHub hubs[BRISKEN_HUBS];
    int32_t hub_count;
    void* store;
} BriskenHubResult;

/* Every fill zeroes the record first; free a store left by an earlier fill before refilling.
 * A null machine id (where nullable) selects the current server. */
void brisken_fetch_item(BriskenEngine* h, const char* key, BriskenBrowseResult* out);
void brisken_fetch_item_server(BriskenEngine* h, const char* machine_id, const char* key,
                               BriskenBrowseResult* out);
void brisken_fetch_artist_albums(BriskenEngine* h, const char* artist_key,
                                 BriskenBrowseResult* out);
void brisken_fetch_artist_albums_server(BriskenEngine* h, const char* machine_id,
                                        const char* artist_key, BriskenBrowseResult* out);
void brisken_fetch_artists(BriskenEngine* h, const char* section_key, int32_t start, int32_t size,
                           const char* sort, BriskenBrowseResult* out);
void brisken_fetch_albums(BriskenEngine* h, const char* section_key, int32_t start, int32_t size,
                          const char* sort, BriskenBrowseResult* out);
void brisken_fetch_tracks(BriskenEngine* h, const char* section_key, int32_t start, int32_t size,
                          BriskenBrowseResult* out);
void brisken_fetch_tracks_server(BriskenEngine* h, const char* machine_id, const char* key,
                                 BriskenBrowseResult* out);
void brisken_fetch_favorite_tracks(BriskenEngine* h, const char* section_key, int32_t start,
                                   int32_t size, const char* sort, BriskenBrowseResult* out);
void brisken_fetch_playlists(BriskenEngine* h, int32_t start, int32_t size, const char* sort,
                             BriskenBrowseResult* out);
void brisken_fetch_playlist_items(BriskenEngine* h, const char* playlist_key, int32_t start,
                                  BriskenBrowseResult* out);
void brisken_fetch_playlist_items_server(BriskenEngine* h, const char* machine_id,
                                         const char* playlist_key, int32_t start,
                                         BriskenBrowseResult* out);
void brisken_fetch_genres(BriskenEngine* h, const char* section_key, BriskenBrowseResult* out);
void brisken_fetch_genre_children(BriskenEngine* h, const char* section_key, const char* genre_key,
                                  uint8_t type, int32_t limit, BriskenBrowseResult* out);
void brisken_fetch_similar(BriskenEngine* h, const char* key, int32_t limit, float max_distance,
                           BriskenBrowseResult* out);
void brisken_fetch_most_played(BriskenEngine* h, const char* section_key, uint8_t type,
                               int32_t limit, BriskenBrowseResult* out);
void brisken_fetch_recently_played(BriskenEngine* h, const char* section_key, uint8_t type,
                                   int32_t limit, BriskenBrowseResult* out);
void brisken_fetch_top_played(BriskenEngine* h, const char* section_key, uint8_t type, int64_t from,
                              int64_t to, int32_t limit, BriskenBrowseResult* out);
void brisken_fetch_best_of(BriskenEngine* h, const char* section_key, uint8_t type, int32_t year,
                           int32_t limit, BriskenBrowseResult* out);
void brisken_fetch_by_key(BriskenEngine* h, const char* key, int32_t start, int32_t size,
                          BriskenBrowseResult* out);
void brisken_fetch_by_key_server(BriskenEngine* h, const char* machine_id, const char* key,
                                 int32_t start, int32_t size, BriskenBrowseResult* out);
void brisken_fetch_folders(BriskenEngine* h, const char* machine_id, const char* section_key,
                           const char* folder_key, int32_t start, int32_t size,
                           BriskenBrowseResult* out);
/* titles: comma-separated; every piece counts, empty ones too; a trailing comma adds none. */
void brisken_find_artists_by_title(BriskenEngine* h, const char* titles, BriskenBrowseResult* out);
void brisken_fetch_missing_albums(BriskenEngine* h, const char* service_machine_id,
                                  const char* artist_name, const char* artist_key,
                                  const char* library_machine_id, BriskenBrowseResult* out);

void brisken_fetch_hubs(BriskenEngine* h, const char* section_key, int32_t count,
                        BriskenHubResult* out);
void brisken_fetch_hubs_server(BriskenEngine* h, const char* machine_id, const char* section_key,
                               int32_t count, BriskenHubResult* out);
void brisken_fetch_item_related(BriskenEngine* h, const char* key, int32_t count,
                                BriskenHubResult* out);
void brisken_fetch_item_related_server(BriskenEngine* h, const char* machine_id, const char* key,
                                       int32_t count, BriskenHubResult* out);

void brisken_search(BriskenEngine* h, const char* query, BriskenSearchResults* out);
void brisken_search_server(BriskenEngine* h, const char* machine_id, const char* query,
                           BriskenSearchResults* out);

void brisken_free_browse_result(BriskenBrowseResult* result);
void brisken_free_search_results(BriskenSearchResults* results);
void brisken_free_hub_result(BriskenHubResult* result);

/* Letters joined with ",". */
const char* brisken_fetch_first_letters(BriskenEngine* h, const char* section_key);
int32_t brisken_find_artist_offset(BriskenEngine* h, const char* section_key, const char* title);
void brisken_album_quality(BriskenEngine* h, const char* machine_id, const char* album_key,
                           char* buffer, int32_t size);

/* ---- PIN sign-in (no engine handle needed) --------------------------------------------- */

/* Null texts: "vorlind-music", "1.0.0", "Vorlind Music", "Linux"; app_name is ignored. */
PinAuthSession* brisken_pin_auth_create(const char* client_id, const char* app_name,
                                        const char* version, const char* device_name,
                                        const char* platform);
/* main: on_pin(code, pin_id) or on_error(message); null functions are skipped. */
typedef void (*BriskenPinFn)(const char* code, const char* pin_id, void* ctx);
typedef void (*BriskenTokenFn)(const char* token, const char* user_name, void* ctx);
typedef void (*BriskenMessageFn)(const char* message, void* ctx);
void brisken_pin_auth_request(PinAuthSession* s, bool strong, BriskenPinFn on_pin,
                              BriskenMessageFn on_error, void* ctx);
/* Checks every 3 s for up to 300 s. A cancelled session's later polls do not run and call
 * nothing back. */
void brisken_pin_auth_poll(PinAuthSession* s, const char* pin_id, BriskenTokenFn on_token,
                           BriskenMessageFn on_error, void* ctx);
/* The web sign-in page for the code; valid until the next call on the same session. */
const char* brisken_pin_auth_url(PinAuthSession* s, const char* code);
/* Any thread; a poll in progress ends within 200 ms with "PIN polling cancelled". */
void brisken_pin_auth_cancel(PinAuthSession* s);
/* Cancels, and frees the session once the queued steps are done; any thread, even inside
 * one of its callbacks. */
void brisken_pin_auth_destroy(PinAuthSession* s);

/* ---- Companion, mesh, live stream and overlay feed ------------------------------------- */

typedef struct BriskenMeshSpeaker {
    char* uuid;
    char* name;
    char* address;
    bool alive;
    bool is_local;
    bool is_sending;
    int32_t volume;
} BriskenMeshSpeaker;

typedef struct BriskenOvraStats {
    double delay_error_ms;
    double ratio;
    double ppm;
    double buffer_ms;
    int32_t packets_received;
    int32_t packets_dropped;
    int32_t underruns;
    uint8_t state; /* 0 idle, 1 waiting, 2 syncing, 3 tracking, 4 locked */
} BriskenOvraStats;

/* Both run on the engine loop and return at once. */
void brisken_start_companion(BriskenEngine* h, int32_t reserved);
void brisken_start_quorvane(BriskenEngine* h, const char* name);
int32_t brisken_get_mesh_speakers(BriskenEngine* h, BriskenMeshSpeaker** out);
void brisken_free_mesh_speakers(BriskenMeshSpeaker* array, int32_t count);
/* Comma-separated ids, empty pieces skipped; null or empty clears the sinks. */
void brisken_set_mesh_sinks(BriskenEngine* h, const char* ids);
void brisken_set_mesh_speaker_volume(BriskenEngine* h, const char* uuid, int32_t volume);

bool brisken_ovra_start(BriskenEngine* h, int32_t port, int32_t buffer_ms, const char* group);
void brisken_ovra_stop(BriskenEngine* h);
bool brisken_ovra_is_running(BriskenEngine* h);
void brisken_ovra_get_stats(BriskenEngine* h, BriskenOvraStats* out);
bool brisken_ovra_get_metadata(BriskenEngine* h, char* source, char* track_id, char* title,
                               char* artist, char* album, char* thumb, char* queue_source,
                               char* queue_id, int32_t size, uint32_t* position_ms,
                               uint32_t* duration_ms, uint8_t* playback_state);

void brisken_osd_mesh_tick(BriskenEngine* h);
/* RGBA8, width x height x 4 bytes, kept until the next take; null when nothing new. */
const uint8_t* brisken_osd_mesh_take_art(BriskenEngine* h, int32_t* width, int32_t* height);
/* -1 for a null handle, no room or nothing new. */
int32_t brisken_osd_mesh_take_seekprint(BriskenEngine* h, float* out, int32_t capacity);

/* ---- Caches, artwork, palettes, cloud preferences, lyrics, rating and history ---------- */

typedef struct BriskenClearStats {
    uint64_t bytes_freed;
    uint32_t files_deleted;
    uint32_t files_in_use;
} BriskenClearStats;

typedef struct BriskenLyricsState {
    int32_t enabled;
    int32_t provider_kind; /* 0 none, 1 local-media agent, 2 other */
    bool timed;
    bool other_provider;
    const char* attribution;
    int32_t line_count;
    int32_t version;
} BriskenLyricsState;

typedef struct BriskenLyricLine {
    const char* text;
    int32_t start_ms;
    int32_t end_ms;
} BriskenLyricLine;

BriskenClearStats brisken_clear_caches(BriskenEngine* h);
void brisken_did_clear_caches(BriskenEngine* h);
void brisken_flush_caches(BriskenEngine* h);
const char* brisken_get_active_cache_hashes(BriskenEngine* h);
/* Stops playback, forgets the account's devices, libraries, saved session and queue, and
 * drops the engine's token. */
void brisken_clear_for_sign_out(BriskenEngine* h);

char* brisken_artwork_base_dir(BriskenEngine* h);
void brisken_artwork_touch(BriskenEngine* h, const char* key);
int32_t brisken_artwork_prune(BriskenEngine* h);

char* brisken_palette_get(BriskenEngine* h, const char* key);
void brisken_palette_put(BriskenEngine* h, const char* key, const char* json);
void brisken_palette_clear(BriskenEngine* h);

void brisken_cloud_prefs_push(const char* token, const char* key, const char* value_json,
                              int64_t updated_at);
/* Blocking: 0 failed, 1 nothing newer, 2 newer value in *out_json (malloc'd). */
uint8_t brisken_cloud_prefs_pull(const char* token, const char* key, int64_t local_updated_at,
                                 char** out_json, int64_t* out_updated_at);

void brisken_toggle_lyrics(BriskenEngine* h);
void brisken_set_lyrics_enabled(BriskenEngine* h, bool enabled);
bool brisken_get_lyrics_enabled(BriskenEngine* h);
void brisken_set_lyrics_offset_ms(BriskenEngine* h, int32_t ms);
int32_t brisken_get_lyrics_offset_ms(BriskenEngine* h);
int32_t brisken_get_active_lyric_line(BriskenEngine* h); /* null handle: -1 */
void brisken_get_lyrics_state(BriskenEngine* h, BriskenLyricsState* out);
int32_t brisken_get_lyric_lines(BriskenEngine* h, BriskenLyricLine* out, int32_t max);

void brisken_set_rating(BriskenEngine* h, const char* rating_key, const char* machine_id,
                        float rating);
int32_t brisken_sync_history(BriskenEngine* h);
int32_t brisken_get_history_count(BriskenEngine* h);

#ifdef __cplusplus
}
#endif

#endif /* VORLIND_ENGINE_FLAT_BRISKEN_FLAT_H */
