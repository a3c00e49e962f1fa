/*
 * Loads a play queue, from a server or from local paths, and starts it on the controller. Both
 * routes fade out the current playback, load the new queue on the calling thread, hand its pointer
 * to the loop, wake the audio and then play. Each failure is reported and returned as false, and a
 * later step runs only if the earlier ones succeeded. The album, playlist, key and radio loaders
 * merely build a URI and go through loadQueue.
 */
#include "engine/analysis/seekprint_cache.h"
#include "engine/companion/plex_companion.h"
#include "engine/foundation/logger.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue.h"
#include "engine/session/brisken_session.h"
#include "engine/session/local_file_queue.h"
#include "engine/session/session_rules.h"
#include "engine/state/app_state_cache.h"

namespace player {

namespace rules = session_rules;

namespace {
constexpr const char* kTag = "Session";
constexpr uint32_t kLoadStopFadeMs = 150;
}  // namespace

// Blocks the caller while the server answers. Playback of the previous queue is already fading by
// then, so a failed load leaves the old music stopped.
bool BriskenSession::loadQueue(const std::string& queueUri, const std::string& machineId) {
    logInfo(kTag, "loadQueue: uri=%s machineId=%s", queueUri.c_str(),
            machineId.empty() ? "(default)" : machineId.c_str());
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueUri_ = queueUri;
    }
    if (auto c = controller()) c->stopWithFade(kLoadStopFadeMs);
    std::shared_ptr<PlexMediaBrowser> browser;
    // A named server is used or the load fails; it does not fall back to the session's own client,
    // which serves only an empty id. The two cases report different errors.
    if (!machineId.empty()) {
        browser = engine_ ? engine_->browserForServer(machineId) : nullptr;
        if (!browser) {
            reportError(rules::kErrNoServer);
            return false;
        }
    } else {
        browser = client();
        if (!browser) {
            reportError(rules::kErrNoAnyServer);
            return false;
        }
    }
    auto queue = std::make_shared<PlexPlayQueue>(browser);
    if (!queue->load(queueUri)) {
        reportError(std::string(rules::kErrLoadQueuePrefix) + queue->getLastError());
        return false;
    }
    // The queue pointer and the seekprint cache belong to the loop.
    onLoopSync([&] {
        setQueue(queue);
        // The cache is optional. An empty raw text is not saved, so it cannot overwrite the queue
        // stored earlier.
        if (AppStateCache* cache = engine_ ? engine_->appStateCache() : nullptr) {
            if (const std::string raw = queue->rawJson(); !raw.empty()) cache->saveQueueJson(raw);
            makeSeekprintCache();
        }
    });
    if (companion_) companion_->setBrowser(browser);
    // Looked up again rather than kept from the stop above, since the controller may have changed
    // while the queue loaded.
    auto c = controller();
    if (!c) {
        reportError(rules::kErrNoEngine);
        return false;
    }
    // Wakes the output before play, as the idle timer may have released the device while nothing
    // was playing.
    reactivateAudio();
    // The loaded queue itself: the stop of the previous one may already have dropped the
    // session's pointer, and the next track change takes it back from the controller.
    if (!c->play(queue)) {
        reportError(rules::kErrStartPlayback);
        return false;
    }
    return true;
}

// The local counterpart of loadQueue. It needs no server client, and neither saves queue JSON nor
// touches the companion's browser.
bool BriskenSession::playLocalQueue(const std::vector<std::string>& paths, size_t startIndex) {
    if (auto c = controller()) c->stopWithFade(kLoadStopFadeMs);
    auto queue = std::make_shared<LocalFileQueue>(paths, startIndex);
    if (!queue->load("local:")) {
        reportError(std::string(rules::kErrLoadQueuePrefix) + queue->getLastError());
        return false;
    }
    onLoopSync([&] {
        // The URI and the queue pointer change under one lock, so a reader that holds it cannot
        // pair the old server URI with the local queue.
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueUri_.clear();
        playQueue_ = queue;
    });
    auto c = controller();
    if (!c) {
        reportError(rules::kErrNoEngine);
        return false;
    }
    reactivateAudio();
    // Plays the local queue object itself, not the member, which the loop may have changed since.
    if (!c->play(queue)) {
        reportError(rules::kErrStartPlayback);
        return false;
    }
    return true;
}

// The URI builder carries the shuffle choice, so loadQueue needs no flag for it.
bool BriskenSession::loadAlbum(const std::string& ratingKey, bool shuffle,
                               const std::string& machineId) {
    return loadQueue(rules::albumUri(ratingKey, shuffle), machineId);
}
bool BriskenSession::loadPlaylist(const std::string& ratingKey, bool shuffle,
                                  const std::string& machineId) {
    return loadQueue(rules::playlistUri(ratingKey, shuffle), machineId);
}
bool BriskenSession::loadPlaylistAt(const std::string& ratingKey, const std::string& startKey,
                                    bool shuffle, const std::string& machineId) {
    return loadQueue(rules::playlistAtUri(ratingKey, startKey, shuffle), machineId);
}
bool BriskenSession::loadKey(const std::string& key, bool shuffle, const std::string& machineId) {
    return loadQueue(rules::keyUri(key, shuffle), machineId);
}
bool BriskenSession::loadKeyAt(const std::string& key, const std::string& startKey, bool shuffle,
                               const std::string& machineId) {
    return loadQueue(rules::keyAtUri(key, startKey, shuffle), machineId);
}
bool BriskenSession::loadRadio(const std::string& artistKey, const std::string& machineId) {
    return loadQueue(rules::radioUri(artistKey), machineId);
}
bool BriskenSession::loadAlbumRadio(const std::string& albumKey, const std::string& sectionKey,
                                    const std::string& machineId) {
    return loadQueue(rules::albumRadioUri(albumKey, sectionKey), machineId);
}
bool BriskenSession::loadTrackRadio(const std::string& trackKey, const std::string& machineId) {
    return loadQueue(rules::trackRadioUri(trackKey), machineId);
}
// The empty machine id selects the session's own client, so the queue id must belong to that
// server.
bool BriskenSession::loadExistingQueue(const std::string& queueId) {
    return loadQueue(rules::existingQueueUri(queueId), "");
}

}  // namespace player
