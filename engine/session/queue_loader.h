#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace player {

class AppStateCache;
class PlaybackController;
class PlayQueue;
class PlexMediaBrowser;
class SessionContext;

// The session's play queue, and the one way a queue starts playing on the session: the
// host's loads (a server queue by URI, files of this machine), a queue the companion built,
// the current queue played again from its remembered position and a restored queue all
// become the session's queue here and are handed to the controller from here.
//
// Threads: loadServerQueue and playLocal block their caller (the server's requests) and
// must not run on the loop; start, prepare and adoptFromController run on the loop; the
// queue pointer is written on the loop (a caller elsewhere hands that step over and waits)
// and read from any thread. `mutex_` guards the pointer and the last URI, each only copied
// or assigned under it.
class QueueLoader {
public:
    struct Hooks {
        std::function<std::shared_ptr<PlaybackController>()> controller;
        // The browser of a named server, or the session's own (resolving it) for "".
        std::function<std::shared_ptr<PlexMediaBrowser>(const std::string& machineId)> browserFor;
        std::function<AppStateCache*()> cache;
        // A loaded server queue's seekprints start afresh.
        std::function<void()> renewSeekprints;
        // The companion addresses the loaded queue's server.
        std::function<void(const std::shared_ptr<PlexMediaBrowser>&)> serverChanged;
        // Brings the output device up before the controller plays.
        std::function<void()> reactivateAudio;
    };

    QueueLoader(SessionContext& context, Hooks hooks);
    QueueLoader(const QueueLoader&) = delete;
    QueueLoader& operator=(const QueueLoader&) = delete;

    std::shared_ptr<PlayQueue> current() const;
    std::string lastUri() const;
    void set(std::shared_ptr<PlayQueue> queue);  // loop thread
    // A queue the controller plays that is not the session's (one it was handed elsewhere)
    // becomes the session's (loop thread).
    void adoptFromController();

    // Stops what plays, has the server create or fetch the play queue of `uri` (machine id
    // "": the session's server) and plays it; false, with the error reported to the host,
    // when it cannot.
    bool loadServerQueue(const std::string& uri, const std::string& machineId);
    bool playLocal(const std::vector<std::string>& paths, size_t startIndex);
    // A queue built elsewhere (the companion's), from its current item: at once, or prepared
    // at `positionMs` and paused when asked, else resumed from there (loop thread).
    void start(std::shared_ptr<PlayQueue> queue, uint32_t positionMs, bool paused);
    // The current queue played again on an idle controller, from `positionMs`, the device
    // brought up first unless the open retry has it in hand (loop thread); false without a
    // queue or when the controller does not start it.
    bool replay(uint32_t positionMs, bool bringUpDevice = true);
    // A restored queue, already the session's, prepared and paused at `positionMs`.
    void prepare(const std::shared_ptr<PlayQueue>& queue, uint32_t positionMs);

private:
    // Hands a loaded queue to the controller, the device brought up first.
    bool playLoaded(const std::shared_ptr<PlayQueue>& queue);

    SessionContext& context_;
    const Hooks hooks_;
    mutable std::mutex mutex_;
    std::shared_ptr<PlayQueue> queue_;  // written on the loop only
    std::string uri_;
};

}  // namespace player
