/*
 * Turns requests to play an album, playlist, key or radio into one kind of call. The load methods
 * have session_rules build a queue URI and pass it to loadQueue, which leaves the work to queue_
 * and returns its result. queueHooks supplies the other direction: the callbacks through which the
 * loader reaches the session's controller, browsers, cache, companion and audio output.
 */
#include "engine/companion/plex_companion.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/session/brisken_session.h"
#include "engine/session/session_rules.h"

namespace player {

namespace rules = session_rules;

// The hooks look their objects up when they run, so a controller or companion that appears or is
// replaced later is still found.
QueueLoader::Hooks BriskenSession::queueHooks() {
    QueueLoader::Hooks h;
    h.controller = [this] { return controller(); };
    h.browserFor = [this](const std::string& machineId) -> std::shared_ptr<PlexMediaBrowser> {
        // An empty machine id means the session's current client; a named one is looked up through
        // the engine and gives null without an engine.
        if (machineId.empty()) return client();
        return engine_ ? engine_->browserForServer(machineId) : nullptr;
    };
    h.cache = [this] { return engine_ ? engine_->appStateCache() : nullptr; };
    h.renewSeekprints = [this] { makeSeekprintCache(); };
    h.serverChanged = [this](const std::shared_ptr<PlexMediaBrowser>& browser) {
        // Keeps the companion on the same server as the queue after a change of server.
        if (companion_) companion_->setBrowser(browser);
    };
    h.reactivateAudio = [this] { reactivateAudio(); };
    return h;
}

// The other load methods end here, so a rule for all loads belongs in this place.
bool BriskenSession::loadQueue(const std::string& queueUri, const std::string& machineId) {
    return queue_.loadServerQueue(queueUri, machineId);
}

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
// The queue id names no server, so the machine id is passed empty, the value browserFor answers
// with client().
bool BriskenSession::loadExistingQueue(const std::string& queueId) {
    return loadQueue(rules::existingQueueUri(queueId), "");
}

}  // namespace player
