/*
 * Loads play queues from a server or from local files, remembers the current one and starts it on
 * the playback controller. Both load paths fade out what is playing, load on the calling thread,
 * store the queue on the loop and end in playLoaded(). start(), replay() and prepare() work with a
 * queue that is already loaded. The queue pointer and the last uri are shared under mutex_, while
 * failures on the load paths go to the context's error report and return false.
 */
#include "engine/session/queue_loader.h"

#include "engine/foundation/logger.h"
#include "engine/playback/controller/playback_controller.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue.h"
#include "engine/session/local_file_queue.h"
#include "engine/session/session_context.h"
#include "engine/session/session_rules.h"
#include "engine/state/app_state_cache.h"

namespace player {

namespace rules = session_rules;

namespace {
constexpr const char* kTag = "Session";
constexpr uint32_t kLoadStopFadeMs = 150;
// A queue started at a position fades in as the companion's own resumes do.
constexpr uint32_t kStartFadeMs = 50;
}  // namespace

QueueLoader::QueueLoader(SessionContext& context, Hooks hooks)
    : context_(context), hooks_(std::move(hooks)) {}

std::shared_ptr<PlayQueue> QueueLoader::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_;
}

std::string QueueLoader::lastUri() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uri_;
}

void QueueLoader::set(std::shared_ptr<PlayQueue> queue) {
    // Takes over the previous queue so that, if this was its last reference, it is destroyed after
    // the lock is released and its destructor cannot run into mutex_.
    std::shared_ptr<PlayQueue> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(queue_, std::move(queue));
    }
}

void QueueLoader::adoptFromController() {
    auto c = hooks_.controller();
    if (!c) return;
    auto q = c->getQueue();
    // Picks up a queue the controller switched to by itself. A controller without a queue leaves
    // the stored one in place.
    if (q && q != current()) set(std::move(q));
}

bool QueueLoader::loadServerQueue(const std::string& uri, const std::string& machineId) {
    logInfo(kTag, "loadQueue: uri=%s machineId=%s", uri.c_str(),
            machineId.empty() ? "(default)" : machineId.c_str());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before anything can fail, so lastUri() names the last queue asked for, even if
        // it did not load.
        uri_ = uri;
    }
    // Playback stops before the load, so a failed load leaves silence rather than the previous
    // queue.
    if (auto c = hooks_.controller()) c->transport().stopWithFade(kLoadStopFadeMs);
    std::shared_ptr<PlexMediaBrowser> browser = hooks_.browserFor(machineId);
    if (!browser) {
        context_.reportError(machineId.empty() ? rules::kErrNoAnyServer : rules::kErrNoServer);
        return false;
    }
    auto queue = std::make_shared<PlexPlayQueue>(browser);
    if (!queue->load(uri)) {
        context_.reportError(std::string(rules::kErrLoadQueuePrefix) + queue->getLastError());
        return false;
    }
    // The queue pointer and the seekprint cache belong to the loop.
    context_.onLoopSync([&] {
        set(queue);
        if (AppStateCache* cache = hooks_.cache()) {
            // An empty JSON text is not saved, which keeps the previously cached queue; the
            // seekprints are renewed either way.
            if (const std::string raw = queue->rawJson(); !raw.empty()) cache->saveQueueJson(raw);
            hooks_.renewSeekprints();
        }
    });
    // Reached only after a successful load, so a failed attempt does not switch the session's
    // server.
    hooks_.serverChanged(browser);
    return playLoaded(queue);
}

bool QueueLoader::playLocal(const std::vector<std::string>& paths, size_t startIndex) {
    if (auto c = hooks_.controller()) c->transport().stopWithFade(kLoadStopFadeMs);
    auto queue = std::make_shared<LocalFileQueue>(paths, startIndex);
    if (!queue->load("local:")) {
        context_.reportError(std::string(rules::kErrLoadQueuePrefix) + queue->getLastError());
        return false;
    }
    context_.onLoopSync([&] {
        // Sets both fields directly under one lock. Calling set() here would lock the same
        // non-recursive mutex twice.
        std::lock_guard<std::mutex> lock(mutex_);
        uri_.clear();
        queue_ = queue;
    });
    return playLoaded(queue);
}

bool QueueLoader::playLoaded(const std::shared_ptr<PlayQueue>& queue) {
    auto c = hooks_.controller();
    if (!c) {
        context_.reportError(rules::kErrNoEngine);
        return false;
    }
    // The device is brought up before play(), so the queue has an output to start on.
    hooks_.reactivateAudio();
    // The loaded queue itself: the stop of the previous one may already have dropped the
    // session's pointer, and the next track change takes it back from the controller.
    if (!c->transport().play(queue)) {
        context_.reportError(rules::kErrStartPlayback);
        return false;
    }
    return true;
}

// Only an unpaused start at 0 uses play(). Otherwise the queue is prepared at its position: at
// 30000 ms unpaused it then resumes with the 50 ms fade, and paused it stays prepared until
// something resumes it.
void QueueLoader::start(std::shared_ptr<PlayQueue> queue, uint32_t positionMs, bool paused) {
    auto c = hooks_.controller();
    if (!c) {
        logError(kTag, "No controller to play the queue");
        return;
    }
    set(queue);
    if (!paused && positionMs == 0) {
        c->transport().play(queue);
        return;
    }
    c->transport().prepare(queue, positionMs);
    if (!paused) c->transport().resume(kStartFadeMs);
}

bool QueueLoader::replay(uint32_t positionMs, bool bringUpDevice) {
    auto c = hooks_.controller();
    auto queue = current();
    // Needs a controller and a queue that is already current; without either it returns false and
    // reports no error.
    if (!c || !queue) return false;
    if (bringUpDevice) hooks_.reactivateAudio();
    return c->transport().play(queue, positionMs);
}

// Unlike start(), this does not make the queue current, and without a controller it does nothing.
void QueueLoader::prepare(const std::shared_ptr<PlayQueue>& queue, uint32_t positionMs) {
    if (auto c = hooks_.controller()) c->transport().prepare(queue, positionMs);
}

}  // namespace player
