#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/plex/plex_media_browser.h"
#include "engine/session/server_info.h"
#include "engine/session/session_position_tracker.h"
#include "engine/state/session_state.h"

namespace player {

class PlaybackController;
class PlayQueueItem;
class QueueLoader;
class SessionContext;
class SessionEngine;

// The saved session: "session.json" (the current track, its position and queue, the
// server) and the queue snapshot "queue_raw.json", written on every track change, at stop
// and shut-down, and for the position at most once every 15 s; and the restore of both at
// start. It also keeps what the session remembers of them: the restored position until
// playback reports its own for the same item, the restored track's duration, and the last
// server the session knew (restored, resolved or connected).
//
// Threads: session.json is written only on the engine loop, so saves never overtake each
// other (savePositionIfDue, called from the host's poll thread, hands its write over);
// restore blocks its host thread (server and registry look-ups) and must not run on the
// loop; the read-outs come from any thread. The position tracker and the last save's time
// have one lock (the snapshotter's), the restored record another; neither is held across
// file I/O or a call out, and the source's server-id lock may be held around the second.
class SessionPersistence {
public:
    struct Hooks {
        std::function<std::shared_ptr<PlaybackController>()> controller;
        // The session's own client, never resolving one (null without a server).
        std::function<std::shared_ptr<PlexMediaBrowser>()> ownClient;
        // A session client made from a configuration, bound to the registry under the id.
        std::function<std::shared_ptr<PlexMediaBrowser>(const PlexMediaBrowser::Config&,
                                                        const std::string& machineId)>
            makeClient;
        std::function<void()> renewSeekprints;
        std::function<void(const std::string& machineId, const std::string& key,
                           const std::string& streamId)>
            fetchSeekprint;
        // The companion addresses the restored queue's server.
        std::function<void(const std::shared_ptr<PlexMediaBrowser>&)> serverChanged;
    };

    SessionPersistence(SessionContext& context, SessionEngine* engine, QueueLoader& queue,
                       Hooks hooks);
    SessionPersistence(const SessionPersistence&) = delete;
    SessionPersistence& operator=(const SessionPersistence&) = delete;

    // ---- Saves (loop thread, but savePositionIfDue) ----
    void saveNow();
    void saveFromTrack(size_t queueIndex, const PlayQueueItem* item);
    void savePositionIfDue();
    // A stopped queue is not restored at the next start.
    void clearSaved();

    // ---- Restore (a host thread) ----
    bool restore();

    // ---- What is remembered ----
    // The remembered position of this item (0 when another one is remembered).
    uint32_t rememberedFor(const std::string& itemId);
    uint32_t cachedPositionMs();
    uint32_t restoredDurationMs() const;
    // Playback stopped: neither the position nor the restored duration stands any more.
    void forgetPlayback();
    SavedServer savedServer() const;
    void setSavedServer(const std::string& machineId, const std::string& url);
    // A server found for the session becomes the saved one unless another one is saved.
    void adoptSavedServer(const std::string& machineId, const std::string& url);

private:
    void saveQueueSnapshot();
    void writePositionSave(uint32_t controllerMs);

    SessionContext& context_;
    SessionEngine* const engine_;
    QueueLoader& queue_;
    const Hooks hooks_;
    SessionSnapshotter snapshotter_;
    mutable std::mutex restoredMutex_;
    SessionState restored_;
};

}  // namespace player
