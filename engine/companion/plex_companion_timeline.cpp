/*
 * Reports the player's state to remote clients in three ways: an immediate answer, a long poll
 * held until a flush, and pushes to subscribers. The timeline body comes from buildTimelineXml,
 * which takes a short snapshot under stateMutex_ and then asks the controller. Held polls sit in
 * pendingPolls_ and share one timer, while subscribers_ has its own mutex and entries that expire
 * unless renewed. Neither mutex is held while a document is built or sent.
 */
#include <vector>

#include "engine/companion/plex_companion.h"
#include "engine/companion/query_params.h"
#include "engine/foundation/http_event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/net/loop_timer.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue_item.h"

namespace player {

namespace {

constexpr const char* kTag = "PlexCompanion";

// Falls back to 0 when commandID is missing, does not parse or needs more than 32 bits: 4294967295
// is kept, 4294967296 becomes 0 instead of wrapping.
uint32_t commandIdOf(const std::map<std::string, std::string>& params) {
    const auto it = params.find("commandID");
    if (it == params.end()) return 0;
    const auto v = leadingUnsigned(it->second);
    return v && *v <= UINT32_MAX ? static_cast<uint32_t>(*v) : 0;
}

// The query parameter wins over the header, and an empty parameter counts as missing. The result
// can still be empty; the callers then leave the subscriber table alone.
std::string clientIdOf(const std::map<std::string, std::string>& params,
                       const net::HttpRequest& request) {
    const auto it = params.find("X-Plex-Client-Identifier");
    if (it != params.end() && !it->second.empty()) return it->second;
    return std::string(request.header("x-plex-client-identifier"));
}

}  // namespace

std::string PlexCompanion::buildResourcesXml() {
    ResourcesInfo info;
    {
        // Just the name is copied under the lock. The other config fields are read without it, so
        // they must not change while requests are served.
        std::lock_guard<std::mutex> lock(stateMutex_);
        info.clientName = config_.clientName;
    }
    info.clientIdentifier = config_.clientIdentifier;
    info.platform = config_.platform;
    info.version = config_.version;
    return buildResourcesDocument(info);
}

std::string PlexCompanion::buildTimelineXml(uint32_t commandID, bool includeMetadata) {
    TimelineSnapshot s;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // This value survives only without a controller; with one, the branches below replace it.
        s.state = lastState_;
        if (browser_) s.serverUrl = browser_->getServerUrl();
    }
    s.volume = volume_;
    s.shuffle = shuffle_;
    s.repeat = repeat_.load();
    if (controller_) {
        const bool paused = controller_->isPaused();
        const bool playing = controller_->isPlaying();
        // Paused is tested first, so it wins should the controller report both.
        if (paused) {
            s.state = "paused";
        } else if (playing) {
            s.state = (controller_->getBufferingInfo() & 1u) ? "buffering" : "playing";
        } else {
            s.state = "stopped";
        }
        // Keeps the item alive while plexItem, a raw pointer to the same object, is in use.
        std::shared_ptr<PlayQueueItem> current;
        if (s.state != "stopped") current = controller_->transport().getCurrentItem();
        // Gives null for no item and for an item of another type. A playing state is then still
        // reported, but without position, duration or item fields.
        const auto* plexItem = dynamic_cast<const PlexPlayQueueItem*>(current.get());
        if ((playing || paused) && plexItem != nullptr) {
            s.hasItem = true;
            s.timeMs = controller_->getPositionMs();
            s.durationMs = controller_->transport().getDurationMs();
            s.item.ratingKey = plexItem->ratingKey;
            s.item.playQueueItemId = plexItem->playQueueItemId;
            s.item.playQueueId = plexItem->playQueueId;
            s.item.machineIdentifier = plexItem->machineIdentifier;
            s.item.metadata = plexItem->metadata;
        }
        // Paused with nothing loaded is reported as stopped. The test uses current, not plexItem,
        // so a paused item of another type stays paused.
        if (s.state == "paused" && !current) s.state = "stopped";
    }
    return buildTimelineDocument(s, commandID, includeMetadata);
}

// Answers at once unless the query has wait=1. A waiting request is stored with its commandID and
// metadata choice, and flushPendingPolls builds its answer later from the state at that time.
void PlexCompanion::handlePoll(const net::ResponsePtr& reply, net::HttpRequest& request) {
    const auto params = parseQueryParams(request.query);
    const uint32_t commandID = commandIdOf(params);
    const auto wait = params.find("wait");
    const auto include = params.find("includeMetadata");
    const bool includeMetadata = include != params.end() && include->second == "1";
    if (wait == params.end() || wait->second != "1") {
        answerXml(reply, buildTimelineXml(commandID, includeMetadata));
        return;
    }
    // Tested before the insert: with a limit of 2, the third waiting poll gets the 503.
    if (pendingPolls_.size() >= config_.maxPendingPolls) {
        logRequestOn(request, "refused", AudioLogger::LogLevel::Warn,
                     "Long-poll refused: %zu already waiting", pendingPolls_.size());
        reply->writeStatus("503 Service Unavailable");
        answerEmpty(reply);
        return;
    }
    pendingPolls_[reply] = PendingPoll{commandID, includeMetadata};
    // The handler gets a raw pointer, used for comparison and never dereferenced. Capturing the
    // shared pointer would let the reply own a handler that owns the reply.
    const net::HttpResponse* handle = reply.get();
    Alive alive = alive_;
    reply->onAborted([this, alive, handle] {
        // The handler can run after this object is gone, so the shared flag is read before any
        // member is touched.
        if (!alive->load()) return;
        for (auto it = pendingPolls_.begin(); it != pendingPolls_.end(); ++it) {
            if (it->first.get() == handle) {
                pendingPolls_.erase(it);
                break;
            }
        }
        if (pendingPolls_.empty()) disarmPollTimer();
    });
    armPollTimer();
}

bool PlexCompanion::pollTimerArmed() const { return pollTimer_ && pollTimer_->armed(); }

// The first waiting poll starts the timer and later ones join it without extending it. With a
// timeout of 20000 ms, a poll that arrives 15000 ms in is answered after 5000 ms.
void PlexCompanion::armPollTimer() {
    if (!pollTimer_ || pollTimer_->armed()) return;
    pollTimer_->start(config_.pollTimeoutMs, 0, [this] { flushPendingPolls(); });
}

void PlexCompanion::disarmPollTimer() {
    if (pollTimer_ && pollTimer_->armed()) pollTimer_->stop();
}

void PlexCompanion::flushPendingPolls() {
    // Answering can fire aborted handlers of other polls; work on a copy.
    auto polls = std::move(pendingPolls_);
    // A moved-from map has no guaranteed content, so it is emptied explicitly before any handler
    // can look at it.
    pendingPolls_.clear();
    for (const auto& [reply, poll] : polls) {
        if (reply->alive())
            answerXml(reply, buildTimelineXml(poll.commandID, poll.includeMetadata));
    }
    // Matters when the flush comes before the timeout: the next poll can then start a full period.
    disarmPollTimer();
}

// Adds or renews a subscription and answers with the current timeline. A request without a client
// identifier is not stored but still gets that timeline.
void PlexCompanion::handleSubscribe(const net::ResponsePtr& reply, net::HttpRequest& request) {
    const auto params = parseQueryParams(request.query);
    const std::string id = clientIdOf(params, request);
    Subscriber sub;
    sub.clientIdentifier = id;
    sub.commandID = commandIdOf(params);
    // Pushes go back to where the subscription came from, so no caller can aim them at
    // another host or at this machine's own services.
    sub.address = request.remoteAddress;
    sub.port = port_.load();
    const auto portParam = params.find("port");
    if (portParam != params.end()) {
        // A port outside 1 to 65535 is ignored: 0 or 70000 leaves the default from port_ in place.
        const auto v = leadingUnsigned(portParam->second);
        if (v && *v > 0 && *v <= 65535) sub.port = static_cast<uint16_t>(*v);
    }
    sub.expiresAt = now() + kSubscriptionLifetime;
    // Copied out now because sub is moved into the map before the answer is built.
    const uint32_t commandID = sub.commandID;
    if (!id.empty()) {
        bool refused = false;
        std::size_t held = 0;
        {
            std::lock_guard<std::mutex> lock(subscriberMutex_);
            held = subscribers_.size();
            // A known id passes even when the table is full, so existing subscribers can renew.
            // Expired entries still count here until the next push removes them.
            refused = subscribers_.count(id) == 0 && held >= config_.maxSubscribers;
            if (!refused) subscribers_[id] = std::move(sub);
        }
        if (refused) {
            logRequestOn(request, "refused", AudioLogger::LogLevel::Warn,
                         "Subscriber refused: %zu already subscribed", held);
            reply->writeStatus("503 Service Unavailable");
            answerEmpty(reply);
            return;
        }
        logRequestOn(request, id, AudioLogger::LogLevel::Info, "Subscriber added: %s", id.c_str());
    }
    answerXml(reply, buildTimelineXml(commandID, false));
}

// Erasing an unknown id does nothing, so repeating the request is harmless and gets the same empty
// answer.
void PlexCompanion::handleUnsubscribe(const net::ResponsePtr& reply, net::HttpRequest& request) {
    const auto params = parseQueryParams(request.query);
    const std::string id = clientIdOf(params, request);
    if (!id.empty()) {
        {
            std::lock_guard<std::mutex> lock(subscriberMutex_);
            subscribers_.erase(id);
        }
        logRequestOn(request, id, AudioLogger::LogLevel::Info, "Subscriber removed: %s",
                     id.c_str());
    }
    answerEmpty(reply);
}

// Drops expired subscribers and copies the rest under the lock, then sends from the copy, so
// subscriberMutex_ is free while buildTimelineXml takes stateMutex_. The cleanup happens even when
// there is no browser to send through.
void PlexCompanion::pushTimelineToSubscribers() {
    std::vector<Subscriber> live;
    {
        std::lock_guard<std::mutex> lock(subscriberMutex_);
        const auto t = now();
        for (auto it = subscribers_.begin(); it != subscribers_.end();) {
            if (it->second.expiresAt < t) {
                logInfo(kTag, "Subscriber expired: %s", it->first.c_str());
                it = subscribers_.erase(it);
            } else {
                live.push_back(it->second);
                ++it;
            }
        }
    }
    const BrowserPtr current = browser();
    if (live.empty() || !current || current->httpLoop() == nullptr) return;
    platform::HttpEventLoop* http = current->httpLoop();
    for (const Subscriber& sub : live) {
        platform::HttpRequest push;
        push.method = platform::HttpMethod::Post;
        std::string host = sub.address.empty() ? std::string("127.0.0.1") : sub.address;
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        push.url = "http://" + host + ":" + std::to_string(sub.port) + "/:/timeline";
        push.headers = {{"Content-Type", "application/xml"},
                        {"X-Plex-Client-Identifier", config_.clientIdentifier}};
        // Built anew for each subscriber because the document carries that subscriber's own
        // commandID.
        push.body = buildTimelineXml(sub.commandID, false);
        push.timeoutMs = kPushTimeoutMs;
        push.timeoutMode = platform::HttpTimeoutMode::Total;
        // Both callbacks are empty: a failed push is not retried here and does not remove the
        // subscriber, which goes by expiry or by unsubscribing.
        http->post(
            push, [](const platform::HttpResponse&, const std::string&) {},
            [](const std::string&, int) {});
    }
}

}  // namespace player
