// Loading, transport and the polled values through the flat interface.

#include <string>

#include "engine/flat/flat_handle.h"

namespace {

// Building a std::string from a null pointer is undefined, so optional arguments pass through here
// and null arrives as empty text.
std::string argText(const char* text) { return text != nullptr ? text : ""; }

using player::flat::blockingSession;
using player::flat::engineOf;
using player::flat::sessionOf;

}  // namespace

extern "C" {

bool brisken_load_album(BriskenEngine* h, const char* key, bool shuffle, const char* machine_id) {
    // The key is required and goes straight into the call, so null is refused before a session is
    // even sought; machine_id is optional.
    if (key == nullptr) return false;
    auto s = blockingSession(h);
    return s && s->loadAlbum(key, shuffle, argText(machine_id));
}

bool brisken_load_playlist(BriskenEngine* h, const char* key, bool shuffle,
                           const char* machine_id) {
    if (key == nullptr) return false;
    auto s = blockingSession(h);
    return s && s->loadPlaylist(key, shuffle, argText(machine_id));
}

bool brisken_load_key(BriskenEngine* h, const char* key, bool shuffle, const char* machine_id) {
    if (key == nullptr) return false;
    auto s = blockingSession(h);
    return s && s->loadKey(key, shuffle, argText(machine_id));
}

// Only `key` is required; a null start_key or machine_id reaches the session as empty text.
bool brisken_load_key_at(BriskenEngine* h, const char* key, const char* start_key, bool shuffle,
                         const char* machine_id) {
    if (key == nullptr) return false;
    auto s = blockingSession(h);
    return s && s->loadKeyAt(key, argText(start_key), shuffle, argText(machine_id));
}

bool brisken_load_queue(BriskenEngine* h, const char* play_queue_id) {
    if (play_queue_id == nullptr) return false;
    auto s = blockingSession(h);
    return s && s->loadExistingQueue(play_queue_id);
}

bool brisken_load_radio(BriskenEngine* h, const char* key, const char* machine_id) {
    if (key == nullptr) return false;
    auto s = blockingSession(h);
    return s && s->loadRadio(key, argText(machine_id));
}

bool brisken_insert_next(BriskenEngine* h, const char* key) {
    if (key == nullptr) return false;
    auto s = blockingSession(h);
    return s && s->insertNext(key);
}

bool brisken_insert_last(BriskenEngine* h, const char* key) {
    if (key == nullptr) return false;
    auto s = blockingSession(h);
    return s && s->insertLast(key);
}

// The index goes to the session unchecked, negative ones included; the session's answer decides
// the result.
bool brisken_skip_to_queue_index(BriskenEngine* h, int32_t index) {
    auto s = sessionOf(h);
    return s && s->skipToQueueIndex(index);
}

bool brisken_restore_session(BriskenEngine* h) {
    auto s = blockingSession(h);
    return s && s->restoreSession();
}

// The controls from here to brisken_seek return nothing, so a call made without a session (or, for
// the socket notice, an engine) is dropped without a sign to the host.
void brisken_play_pause(BriskenEngine* h) {
    if (auto s = sessionOf(h)) s->playPause();
}
void brisken_pause(BriskenEngine* h) {
    if (auto s = sessionOf(h)) s->pause();
}
void brisken_next(BriskenEngine* h) {
    if (auto s = sessionOf(h)) s->next();
}
void brisken_previous(BriskenEngine* h) {
    if (auto s = sessionOf(h)) s->previous();
}
void brisken_stop(BriskenEngine* h) {
    if (auto s = sessionOf(h)) s->stop();
}
void brisken_reactivate_audio(BriskenEngine* h) {
    if (auto s = sessionOf(h)) s->reactivateAudio();
}
void brisken_notify_sockets_invalidated(BriskenEngine* h) {
    // Goes to the engine rather than the session, so no session is looked up for it.
    if (auto* e = engineOf(h)) e->notifyNetworkMonitor();
}
void brisken_seek(BriskenEngine* h, uint32_t position_ms) {
    if (auto s = sessionOf(h)) s->seek(position_ms);
}

// A result of 0 stands both for the start of a track and for no session, so it cannot be used to
// tell the two apart.
uint32_t brisken_get_position_ms(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getPositionMs() : 0;
}
uint32_t brisken_get_duration_ms(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getDurationMs() : 0;
}
bool brisken_is_playing(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s && s->isPlaying();
}
// Not the opposite of brisken_is_playing: without a session both are false.
bool brisken_is_paused(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s && s->isPaused();
}
int32_t brisken_get_seekprint(BriskenEngine* h, float* out, int32_t capacity) {
    auto s = sessionOf(h);
    // Tested before the session gets the buffer, so getSeekprint sees a non-null pointer and a
    // capacity of at least 1. Each refusal answers 0 and leaves the buffer untouched.
    if (!s || out == nullptr || capacity <= 0) return 0;
    return s->getSeekprint(out, capacity);
}

}  // extern "C"
