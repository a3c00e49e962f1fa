/*
 * Connects the lyrics controller to the session: track changes go in, fetches run as loop work,
 * and new states go out to the host's callback on the main thread. The constructor hands the
 * controller three closures, and trackChanged records the item's server before it tells the
 * controller, so that a fetch finds it. After shutDown has taken the controller away, commands do
 * nothing and queries return neutral values.
 */
#include "engine/session/session_lyrics.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/foundation/event_loop.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue_item.h"
#include "engine/session/session_context.h"

namespace player {

SessionLyrics::SessionLyrics(SessionContext& context, ClientFn ownClient)
    : context_(context), ownClient_(std::move(ownClient)) {
    // Lyrics come from the server that serves the playing item (a queue may be of another
    // server than the session's own); the session's client is the fall-back.
    auto fetch = [this](const std::string& key, std::string& body) {
        std::shared_ptr<PlexMediaBrowser> browser;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            browser = browser_.lock();
        }
        // Used when the item named no server, and also when the weak pointer has expired because
        // that server's client is gone.
        if (!browser && ownClient_) browser = ownClient_();
        return browser ? browser->fetchLyricStreamBody(key, body) : LyricFetchResult::Error;
    };
    LyricsController::RunAsyncFn runAsync;
    // Without a loop the function stays empty, and the controller is built without a way to run
    // jobs elsewhere.
    if (EventLoop* loop = context_.loop())
        runAsync = [loop](std::function<void()> job) {
            loop->queueWork(std::move(job), {}, "lyrics-fetch");
        };
    auto onState = [this](const LyricsState& state) {
        Callback cb;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cb = callback_;
        }
        // Runs outside the mutex. The posted closure owns copies of the callback and the state, so
        // replacing the callback does not disturb a delivery under way.
        if (cb) context_.postToMain([cb, state] { cb(state); });
    };
    controller_ = std::make_unique<LyricsController>(std::move(fetch), std::move(runAsync),
                                                     std::move(onState));
}

void SessionLyrics::shutDown() {
    // The controller is moved out under the lock but destroyed after it. Its destructor waits for
    // a running fetch, and a track change on the loop must not be held up by ownerMutex_ for that
    // long.
    std::unique_ptr<LyricsController> controller;
    {
        std::lock_guard<std::mutex> lock(ownerMutex_);
        controller = std::move(controller_);
    }
    controller.reset();
}

void SessionLyrics::trackChanged(const PlayQueueItem* item) {
    std::lock_guard<std::mutex> owner(ownerMutex_);
    if (!controller_) return;
    // Gives null for no item as well as for one of another kind, such as a local file; both clear
    // the server and the lyrics.
    const auto* p = dynamic_cast<const PlexPlayQueueItem*>(item);
    {
        // Set before the controller hears of the track, since the fetch it starts reads this
        // pointer. The lock ends before that call, because the fetch takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        browser_ = p ? p->browser : std::weak_ptr<PlexMediaBrowser>();
    }
    if (p && p->metadata)
        controller_->onTrackChanged(*p->metadata);
    else
        controller_->onTrackCleared();
}

void SessionLyrics::toggle() {
    if (controller_) controller_->applyIntent(LyricsController::Intent::Toggle);
}

void SessionLyrics::setEnabled(bool on) {
    if (controller_)
        controller_->applyIntent(on ? LyricsController::Intent::Show
                                    : LyricsController::Intent::Hide);
}

bool SessionLyrics::enabled() const { return controller_ && controller_->enabled(); }

LyricsState SessionLyrics::state() const {
    return controller_ ? controller_->currentState() : LyricsState{};
}

// Copies at most capacity lines and returns how many were written: 12 lines with room for 50 give
// 12, with room for 5 give 5. A null buffer or no shown lyrics gives 0.
int SessionLyrics::lines(LyricLineInfo* out, int capacity) const {
    if (!out || capacity <= 0 || !controller_) return 0;
    const auto shown = controller_->shownLyrics();
    if (!shown) return 0;
    const int n = std::min(capacity, static_cast<int>(shown->lines.size()));
    for (int i = 0; i < n; ++i) {
        const LyricLine& line = shown->lines[static_cast<size_t>(i)];
        out[i] = {line.text, line.startMs, line.endMs};
    }
    return n;
}

// Returns -1 without a controller, as 0 would name the first line.
int SessionLyrics::activeLine(uint32_t positionMs) const {
    return controller_ ? controller_->activeLine(static_cast<int32_t>(positionMs)) : -1;
}

void SessionLyrics::setOffsetMs(int ms) {
    if (controller_) controller_->setOffsetMs(ms);
}

int SessionLyrics::offsetMs() const { return controller_ ? controller_->offsetMs() : 0; }

void SessionLyrics::setCallback(Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
}

}  // namespace player
