/*
 * Maps the playback routes onto the controller's transport and the play queue kept on the server.
 * A shared wrapper logs, checks for a controller, runs the route's action and then sends the empty
 * answer, so the actions never write a reply themselves. Parameter changes update the stored
 * volume, shuffle and repeat values that the timeline reports. Shuffle changes and queue refreshes
 * also go to the media server through the browser, and its result reaches the queue in a callback.
 */
#include "engine/companion/plex_companion.h"
#include "engine/companion/query_params.h"
#include "engine/companion/server_choice.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/net/http_server.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue.h"

namespace player {

namespace {

constexpr const char* kTag = "PlexCompanion";

// Null when the controller's queue is of another kind or absent, and callers test for that. The
// controller itself must not be null.
std::shared_ptr<PlexPlayQueue> serverQueueOf(const std::shared_ptr<PlaybackController>& c) {
    return std::dynamic_pointer_cast<PlexPlayQueue>(c->getQueue());
}

}  // namespace

// Builds the routes with the local helper add. A null log text means the request is not logged, as
// for playPause.
void PlexCompanion::registerTransportRoutes() {
    using Action = std::function<void(PlaybackController&, net::HttpRequest&)>;
    // Each route logs first, acts on the controller when there is one, and answers; without
    // a controller the answer carries no CORS headers.
    auto add = [this](const char* path, const char* log, Action action) {
        // The log pointer is stored in the handler, not its text, so callers must pass string
        // literals or other text that outlives the server's routes.
        server_->get(path, [this, log, action](const net::ResponsePtr& r, net::HttpRequest& q) {
            if (log != nullptr) {
                // A question mark in the log text asks for the query to be appended: "HTTP GET
                // /player/playback/seekTo?" with offset=5000 is logged as one complete request.
                // Without the mark, or with an empty query, the text is logged alone.
                if (q.query.empty() || std::string_view(log).find('?') == std::string_view::npos)
                    logRequestOn(q, q.query, AudioLogger::LogLevel::Info, "%s", log);
                else
                    logRequestOn(q, q.query, AudioLogger::LogLevel::Info, "%s%s", log,
                                 q.query.c_str());
            }
            if (!controller_) {
                answerEmpty(r, false);
                return;
            }
            action(*controller_, q);
            answerEmpty(r);
        });
    };
    add("/player/playback/play", "HTTP GET /player/playback/play",
        [this](PlaybackController& c, net::HttpRequest&) {
            // Play, pause and playPause set the state and notify right after the transport call.
            // Stop and the two skip routes below do neither here.
            c.transport().resume(kFadeMs);
            setState("playing");
            notifyStateChanged();
        });
    add("/player/playback/pause", "HTTP GET /player/playback/pause",
        [this](PlaybackController& c, net::HttpRequest&) {
            c.transport().pause(kFadeMs);
            setState("paused");
            notifyStateChanged();
        });
    add("/player/playback/stop", "HTTP GET /player/playback/stop",
        [](PlaybackController& c, net::HttpRequest&) { c.transport().stop(); });
    add("/player/playback/playPause", nullptr, [this](PlaybackController& c, net::HttpRequest&) {
        // The direction comes from the controller, not from the last state set here. Anything
        // other than paused, stopped included, takes the pause branch.
        if (c.isPaused()) {
            c.transport().resume(kFadeMs);
            setState("playing");
        } else {
            c.transport().pause(kFadeMs);
            setState("paused");
        }
        notifyStateChanged();
    });
    add("/player/playback/skipNext", "HTTP GET /player/playback/skipNext",
        [](PlaybackController& c, net::HttpRequest&) { c.transport().next(); });
    add("/player/playback/skipPrevious", "HTTP GET /player/playback/skipPrevious",
        [](PlaybackController& c, net::HttpRequest&) { c.transport().previous(); });
    add("/player/playback/seekTo", "HTTP GET /player/playback/seekTo?",
        [this](PlaybackController& c, net::HttpRequest& q) {
            const auto params = parseQueryParams(q.query);
            const auto it = params.find("offset");
            // Without a readable offset nothing is sought, but the notification still goes out.
            if (it != params.end()) {
                if (const auto ms = leadingUnsigned(it->second))
                    c.transport().seek(static_cast<uint32_t>(*ms));
            }
            notifyStateChanged();
        });
    // The null reply is deliberate: the wrapper answers after the action returns, so the handler
    // must not use its reply argument. The refreshPlayQueue route works the same way.
    add("/player/playback/setParameters", "HTTP GET /player/playback/setParameters?",
        [this](PlaybackController&, net::HttpRequest& q) { handleSetParameters(nullptr, q); });
    add("/player/playback/skipTo", "HTTP GET /player/playback/skipTo?",
        [this](PlaybackController& c, net::HttpRequest& q) {
            const auto params = parseQueryParams(q.query);
            const auto id = params.find("playQueueItemID");
            const auto key = params.find("key");
            const std::string itemId = id == params.end() ? std::string() : id->second;
            const std::string keyText = key == params.end() ? std::string() : key->second;
            // One of the two is enough, and the other is passed as an empty string. With both
            // empty the skip is left out.
            if (!itemId.empty() || !keyText.empty()) c.transport().skipTo(itemId, keyText);
            notifyStateChanged();
        });
    add("/player/playback/refreshPlayQueue", "HTTP GET /player/playback/refreshPlayQueue",
        [this](PlaybackController&, net::HttpRequest&) { handleRefreshPlayQueue(nullptr); });
}

// Handles volume, shuffle and repeat independently, so a missing or unusable one leaves the others
// working, and notifies once at the end. The caller must have checked controller_, which is used
// here without a test.
void PlexCompanion::handleSetParameters(const net::ResponsePtr&, net::HttpRequest& request) {
    const auto params = parseQueryParams(request.query);
    if (const auto it = params.find("volume"); it != params.end()) {
        if (const auto v = leadingSigned(it->second)) {
            const uint8_t volume = clampVolume(*v);
            // Stored before it is applied, so a timeline built from within the callback already
            // shows the new volume.
            volume_ = volume;
            // The callback takes over completely when set. Otherwise the transport gets a
            // fraction: volume 45 is passed as 0.45.
            if (onSetVolume)
                onSetVolume(volume);
            else
                controller_->transport().setVolume(static_cast<float>(volume) / 100.0f);
            logRequestOn(request, request.query, AudioLogger::LogLevel::Info, "Volume set to %d",
                         volume);
        }
    }
    if (const auto it = params.find("shuffle"); it != params.end()) {
        // Only the exact text "1" turns shuffle on; any other value, an empty one included, turns
        // it off.
        const uint8_t s = it->second == "1" ? 1 : 0;
        // Repeating the current setting sends no request to the server.
        if (s != shuffle_) {
            shuffle_ = s;
            auto queue = serverQueueOf(controller_);
            const BrowserPtr current = browser();
            const std::string id = queue ? queue->serverQueueId() : std::string();
            // The request needs a server queue, a browser and a queue id. Without one of them the
            // stored flag changes and nothing is sent.
            if (queue && current && !id.empty()) {
                current->postApiRequest("PUT",
                                        "/playQueues/" + id + (s ? "/shuffle" : "/unshuffle"),
                                        [queue, s](bool ok, const std::string&) {
                                            // The queue is told only after the server accepted the
                                            // change. The captured shared pointer keeps it alive
                                            // until then, even if the controller has moved to
                                            // another queue.
                                            if (ok) queue->onShuffleComplete(s == 1);
                                        });
            }
            logRequestOn(request, request.query, AudioLogger::LogLevel::Info, "Shuffle set to %d",
                         s);
        }
    }
    if (const auto it = params.find("repeat"); it != params.end()) {
        const auto r = leadingSigned(it->second);
        // A mode the controller does not have is ignored, not truncated into one it has.
        if (r && validRepeat(*r)) {
            const uint8_t mode = static_cast<uint8_t>(*r);
            repeat_.exchange(mode);
            logRequestOn(request, request.query, AudioLogger::LogLevel::Info, "Repeat set to %d",
                         mode);
            // Called after repeat_ is stored, so a callback that reads the mode back sees the new
            // one.
            if (onSetRepeat) onSetRepeat(mode);
        } else {
            logRequestOn(request, request.query, AudioLogger::LogLevel::Warn,
                         "setParameters: repeat %s ignored", it->second.c_str());
        }
    }
    notifyStateChanged();
}

// Reloads the current queue from the server's copy. It returns silently without a server queue, a
// browser or a queue id, and the route's empty answer does not tell whether the reload worked.
void PlexCompanion::handleRefreshPlayQueue(const net::ResponsePtr&) {
    auto queue = serverQueueOf(controller_);
    const BrowserPtr current = browser();
    if (!queue || !current) return;
    const std::string id = queue->serverQueueId();
    if (id.empty()) return;
    current->postApiRequest("GET", "/playQueues/" + id + "?includeLoudnessRamps=1",
                            [queue](bool ok, const std::string& body) {
                                // An empty body counts as a failure, so the queue keeps what it
                                // has instead of being loaded from nothing.
                                if (ok && !body.empty())
                                    queue->loadFromJson(body);
                                else
                                    logError(kTag, "refreshPlayQueue: API request failed");
                            });
}

}  // namespace player
