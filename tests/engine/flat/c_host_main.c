/* A host written in C against the engine's C header alone, the way the app uses it: its own
 * main queue that it pumps, PIN sign-in, discovery, a discovered server chosen and connected, an
 * album loaded from it, the track and state reports, position, the polled views, seek, pause,
 * the device released while paused and taken again, next, destroy, then a new engine that
 * restores the saved session.
 *
 * usage: engine_flat_c_host <account origin> <machine id> <album key> <capture wav>
 * Exit 0 on success; otherwise the number of the step that failed (printed with a reason).
 * Every wait is for a condition, polled each millisecond, with a limit far beyond need. */

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "engine/flat/brisken_flat.h"

enum { kQueueSlots = 4096, kLimitMs = 60000 };

/* The host's main queue: engine threads post, this thread pumps. */
typedef struct Task {
    void (*fn)(void*);
    void* arg;
} Task;

static pthread_mutex_t gQueueLock = PTHREAD_MUTEX_INITIALIZER;
static Task gQueue[kQueueSlots];
static int gQueueHead;
static int gQueueCount;
static int gQueueOverflow;

static void post(void (*fn)(void* arg), void* arg, void* ctx) {
    (void)ctx;
    pthread_mutex_lock(&gQueueLock);
    if (gQueueCount == kQueueSlots) {
        gQueueOverflow = 1;
    } else {
        gQueue[(gQueueHead + gQueueCount) % kQueueSlots] = (Task){fn, arg};
        ++gQueueCount;
    }
    pthread_mutex_unlock(&gQueueLock);
}

static void pump(void) {
    for (;;) {
        Task t;
        pthread_mutex_lock(&gQueueLock);
        if (gQueueCount == 0) {
            pthread_mutex_unlock(&gQueueLock);
            return;
        }
        t = gQueue[gQueueHead];
        gQueueHead = (gQueueHead + 1) % kQueueSlots;
        --gQueueCount;
        pthread_mutex_unlock(&gQueueLock);
        t.fn(t.arg);
    }
}

static long long nowMs(void) {
    struct timespec ts;
    timespec_get(&ts, TIME_UTC);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* What the host heard; touched only on this (the main) thread. */
typedef struct Heard {
    char pinCode[64];
    char pinId[64];
    char token[128];
    char user[64];
    char error[256];
    char lastTitle[128];
    int tracks;
    int states;
    int playing;
    int paused;
    int queueIndex;
} Heard;

static Heard gHeard;
static BriskenEngine* gEngine;

static void copy(char* dst, size_t size, const char* src) {
    snprintf(dst, size, "%s", src ? src : "");
}

static void onPin(const char* code, const char* pinId, void* ctx) {
    (void)ctx;
    copy(gHeard.pinCode, sizeof gHeard.pinCode, code);
    copy(gHeard.pinId, sizeof gHeard.pinId, pinId);
}

static void onToken(const char* token, const char* user, void* ctx) {
    (void)ctx;
    copy(gHeard.token, sizeof gHeard.token, token);
    copy(gHeard.user, sizeof gHeard.user, user);
}

static void onMessage(const char* message, void* ctx) {
    (void)ctx;
    copy(gHeard.error, sizeof gHeard.error, message);
}

static void onTrack(BriskenTrackInfo info, void* ctx) {
    (void)ctx;
    copy(gHeard.lastTitle, sizeof gHeard.lastTitle, info.title);
    gHeard.queueIndex = info.queue_index;
    ++gHeard.tracks;
}

static void onState(bool playing, bool paused, void* ctx) {
    (void)ctx;
    gHeard.playing = playing;
    gHeard.paused = paused;
    ++gHeard.states;
}

static void onError(const char* code, void* ctx) {
    (void)ctx;
    copy(gHeard.error, sizeof gHeard.error, code);
}

typedef int (*Condition)(void* arg);

/* Pumps the main queue until the condition holds; 0 when the limit passed first. */
static int pumpUntil(Condition done, void* arg) {
    const long long deadline = nowMs() + kLimitMs;
    const struct timespec step = {0, 1000000};
    for (;;) {
        pump();
        if (done(arg)) return 1;
        if (nowMs() >= deadline) return 0;
        nanosleep(&step, NULL);
    }
}

static int havePin(void* arg) { return (void)arg, gHeard.pinCode[0] != '\0'; }
static int haveToken(void* arg) { return (void)arg, gHeard.token[0] != '\0'; }
static int playingTitle(void* arg) {
    return gHeard.playing && !gHeard.paused && strcmp(gHeard.lastTitle, (const char*)arg) == 0;
}
static int heardTitle(void* arg) { return strcmp(gHeard.lastTitle, (const char*)arg) == 0; }
static int positionAtLeast(void* arg) {
    return brisken_get_position_ms(gEngine) >= *(const uint32_t*)arg;
}
static int pausedNow(void* arg) { return (void)arg, gHeard.paused && brisken_is_paused(gEngine); }
static int fileExists(void* arg) {
    struct stat st;
    return stat((const char*)arg, &st) == 0 && st.st_size > 44;
}

static BriskenEngine* createEngine(const char* token) {
    BriskenConfig c;
    memset(&c, 0, sizeof c);
    c.token = token;
    c.enable_disk_cache = true; /* tuning values left 0: the defaults */
    BriskenEngine* h = brisken_create(&c);
    if (h != NULL) {
        brisken_set_track_callback(h, onTrack, NULL, NULL);
        brisken_set_state_callback(h, onState, NULL, NULL);
        brisken_set_error_callback(h, onError, NULL, NULL);
    }
    return h;
}

#define FAIL(step, ...)                                     \
    do {                                                    \
        fprintf(stderr, "step %d: ", step);                 \
        fprintf(stderr, __VA_ARGS__);                       \
        fprintf(stderr, " (error \"%s\")\n", gHeard.error); \
        return step;                                        \
    } while (0)

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s <account origin> <machine id> <album key> <wav>\n", argv[0]);
        return 2;
    }
    const char* origin = argv[1];
    const char* machine = argv[2];
    const char* album = argv[3];
    const char* wav = argv[4];
    brisken_set_log_app_name("Vorlind C Host");
    brisken_set_main_dispatcher(post, NULL);
    if (!brisken_set_account_service(origin, origin)) FAIL(3, "account service refused");

    /* Sign in with a PIN. */
    char* clientId = brisken_client_identifier();
    if (clientId == NULL) FAIL(4, "no client identifier");
    PinAuthSession* pin = brisken_pin_auth_create(clientId, "Vorlind", "1.0.0", "Desk", "Linux");
    free(clientId);
    brisken_pin_auth_request(pin, false, onPin, onMessage, NULL);
    if (!pumpUntil(havePin, NULL)) FAIL(5, "no PIN");
    if (strstr(brisken_pin_auth_url(pin, gHeard.pinCode), gHeard.pinCode) == NULL)
        FAIL(6, "sign-in page without the code");
    brisken_pin_auth_poll(pin, gHeard.pinId, onToken, onMessage, NULL);
    if (!pumpUntil(haveToken, NULL)) FAIL(7, "no token");
    brisken_pin_auth_destroy(pin);
    printf("signed in as %s\n", gHeard.user);

    /* An engine with that token; the server found by discovery. */
    gEngine = createEngine(gHeard.token);
    if (gEngine == NULL) FAIL(8, "no engine");
    BriskenDiscoveredLibrary* libs = NULL;
    const int32_t count = brisken_discover_libraries(gEngine, &libs);
    int found = 0;
    for (int32_t i = 0; i < count; ++i) found |= strcmp(libs[i].machine_id, machine) == 0;
    brisken_free_discovered_libraries(libs, count);
    if (!found) FAIL(9, "server %s not discovered (%d libraries)", machine, count);

    /* Choose that server: listed, connected, and reported as the current one. */
    BriskenServer* servers = NULL;
    const int32_t serverCount = brisken_get_servers(gEngine, &servers);
    int listed = 0;
    for (int32_t i = 0; i < serverCount; ++i) listed |= strcmp(servers[i].machine_id, machine) == 0;
    brisken_free_servers(servers, serverCount);
    if (!listed) FAIL(25, "server %s not listed (%d servers)", machine, serverCount);
    if (!brisken_connect_server(gEngine, machine)) FAIL(26, "server not connected");
    if (strcmp(brisken_get_connected_server_id(gEngine), machine) != 0)
        FAIL(27, "connected to \"%s\"", brisken_get_connected_server_id(gEngine));
    if (brisken_get_server_url(gEngine)[0] == '\0') FAIL(28, "no server address");

    /* Play an album of it. */
    if (!brisken_load_album(gEngine, album, false, machine)) FAIL(10, "album not loaded");
    if (!pumpUntil(playingTitle, "Track 0")) FAIL(11, "no track and state reports");
    const uint32_t early = 300;
    if (!pumpUntil(positionAtLeast, (void*)&early)) FAIL(12, "position does not move");
    /* What the app polls while it plays. */
    BriskenUpcomingTrack next[5];
    if (brisken_get_upcoming_tracks(gEngine, next, 5) != 2 || strcmp(next[0].title, "Track 1") != 0)
        FAIL(29, "upcoming tracks");
    BriskenQueueItem window[3];
    int32_t current = -1;
    if (brisken_get_queue_window(gEngine, window, 1, 1, &current) != 2 || current != 0 ||
        strcmp(window[0].title, "Track 0") != 0)
        FAIL(30, "queue window (current %d)", current);
    BriskenCacheStats stats;
    BriskenBufferingInfo buffering;
    BriskenLyricsState lyrics;
    BriskenLyricLine lines[4];
    brisken_get_cache_stats(gEngine, &stats);
    brisken_get_buffering_info(gEngine, &buffering);
    brisken_get_lyrics_state(gEngine, &lyrics);
    const int32_t fill = brisken_get_mixer_fill_pct(gEngine);
    if (stats.range_count < 0 || stats.range_count > 4 || fill < 0 || fill > 100 ||
        lyrics.attribution == NULL || brisken_get_lyric_lines(gEngine, lines, 4) < 0 ||
        brisken_get_active_cache_hashes(gEngine) == NULL ||
        brisken_get_next_track_start_ms(gEngine) > brisken_get_duration_ms(gEngine) ||
        brisken_get_cached_position_ms(gEngine) > brisken_get_duration_ms(gEngine))
        FAIL(31, "polled values out of range");
    if (brisken_get_channel_mode(gEngine) != 1 || brisken_get_fixed_channels(gEngine) != 2)
        FAIL(32, "channel settings");
    brisken_seek(gEngine, 5000);
    const uint32_t sought = 5000;
    if (!pumpUntil(positionAtLeast, (void*)&sought)) FAIL(13, "seek not reached");

    /* Paused long enough, the device is let go: its capture is written when it closes. */
    brisken_pause(gEngine);
    if (!pumpUntil(pausedNow, NULL)) FAIL(14, "pause not reported");
    if (!pumpUntil(fileExists, (void*)wav)) FAIL(15, "device not released while paused");
    remove(wav);
    brisken_play_pause(gEngine);
    if (!pumpUntil(playingTitle, "Track 0")) FAIL(16, "no resume after release");
    brisken_next(gEngine);
    if (!pumpUntil(playingTitle, "Track 1")) FAIL(17, "next not reported");
    brisken_destroy(gEngine);
    if (brisken_last_error()[0] != '\0') FAIL(19, "destroy refused: %s", brisken_last_error());
    pump(); /* reports still queued call nothing */

    /* A new engine prepares the saved session: its track is reported, nothing plays. */
    memset(gHeard.lastTitle, 0, sizeof gHeard.lastTitle);
    gEngine = createEngine(gHeard.token);
    if (gEngine == NULL) FAIL(20, "no second engine");
    if (!brisken_restore_session(gEngine)) FAIL(21, "session not restored");
    if (!pumpUntil(heardTitle, "Track 1")) FAIL(22, "restored track not reported");
    if (brisken_is_playing(gEngine) && !brisken_is_paused(gEngine)) FAIL(23, "restore played");
    brisken_destroy(gEngine);
    pump();
    brisken_set_main_dispatcher(NULL, NULL);
    if (gQueueOverflow) FAIL(24, "main queue overflowed");
    printf("ok\n");
    return 0;
}
