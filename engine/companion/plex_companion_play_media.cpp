/*
 * Turns two remote requests, one to play an item or existing queue and one to create a queue from
 * a URI, into a server-backed play queue handed to the player. Each handler answers first and then
 * goes on through callbacks: a server is chosen, its identity is looked up off the loop and
 * checked, the queue is requested, and the JSON that comes back is loaded and started. Since the
 * reply has gone by then, later failures appear only in the log. Continuations test the shared
 * alive flag before they touch the companion.
 */
#include "engine/companion/parse_uri.h"
#include "engine/companion/plex_companion.h"
#include "engine/companion/query_params.h"
#include "engine/companion/server_choice.h"
#include "engine/foundation/logger.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue.h"
#include "engine/plex/plex_play_queue_item.h"
#include "engine/plex/url_encode.h"

namespace player {

namespace {

constexpr const char* kTag = "PlexCompanion";

// A missing parameter reads as an empty string, so callers cannot tell it from one given without a
// value and treat both alike.
std::string param(const std::map<std::string, std::string>& params, const char* key) {
    const auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

// The cast gives null for an empty pointer and for items of another kind, so those simply do not
// match. A ratingKey of 42 matches the key /library/metadata/42.
bool isServerItemWithKey(const std::shared_ptr<PlayQueueItem>& item, const std::string& key) {
    const auto* plex = dynamic_cast<const PlexPlayQueueItem*>(item.get());
    return plex != nullptr && "/library/metadata/" + plex->ratingKey == key;
}

// Builds the server-backed queue from the server's reply, selects the requested track and
// hands the queue to the player, playing, paused or at an offset.
void loadAndPlay(const std::shared_ptr<PlexMediaBrowser>& browser,
                 const PlexCompanion::QueueStarter& startQueue, const std::string& queueJson,
                 const std::string& key, const std::string& offset, bool paused) {
    auto queue = std::make_shared<PlexPlayQueue>(browser);
    if (!queue->loadFromJson(queueJson)) {
        logError(kTag, "loadAndPlay: failed to parse queue: %s", queue->getLastError());
        return;
    }
    // The search is skipped when the queue's own current item is already the requested one, which
    // keeps that position if the track occurs more than once. Otherwise the first match is
    // selected, and with no match the queue's own selection stands.
    if (!key.empty() && !isServerItemWithKey(queue->getCurrentItem(), key)) {
        const size_t total = queue->getTotalCount();
        for (size_t i = 0; i < total; ++i) {
            if (isServerItemWithKey(queue->getItem(i), key)) {
                queue->setCurrentIndex(i);
                break;
            }
        }
    }
    // An offset that is no number, or does not fit, starts at the beginning.
    const auto parsed = leadingUnsigned(offset);
    const uint32_t position = parsed ? static_cast<uint32_t>(*parsed) : 0;
    // The starter may be unset, so it is tested before the finished queue is moved into it.
    if (!startQueue) {
        logError(kTag, "loadAndPlay: no player to play the queue");
        return;
    }
    startQueue(std::move(queue), position, paused);
}

}  // namespace

// Passes the continuation a browser, or null when no server can be had. chooseServer is asked up
// to twice: first with what is known at once, then, if the answer depends on whether the current
// server is the requested one, again with that filled in.
void PlexCompanion::chooseServerThen(const std::string& source, const std::string& machine,
                                     bool byProvider,
                                     std::function<void(BrowserPtr)> continuation) {
    BrowserPtr current = browser();
    ServerChoiceInput in;
    in.hasSource = byProvider;
    in.hasResolver = static_cast<bool>(resolveBrowser);
    in.machineEmpty = machine.empty();
    const ServerChoice early = chooseServer(in);
    Alive alive = alive_;
    // Calls resolveBrowser without testing it, so a resolve answer from chooseServer has to mean
    // that hasResolver was true. The answer may come late, hence the alive test before the
    // continuation.
    auto resolve = [this, alive, continuation](const std::string& id) {
        resolveBrowser(id, [alive, continuation](BrowserPtr b) {
            if (alive->load()) continuation(std::move(b));
        });
    };
    switch (early) {
        case ServerChoice::kResolveProvider:
            resolve(source);
            return;
        case ServerChoice::kNoProviderResolver:
            continuation(nullptr);
            return;
        case ServerChoice::kCurrentUnnamed:
            continuation(current);
            return;
        // What remains are the cases that need the current server's identity, which is settled
        // below.
        default:
            break;
    }
    // Without a current browser the match is false and no lookup is needed. The result is either a
    // resolved server or null.
    if (!current) {
        in.currentMatchesMachine = false;
        if (chooseServer(in) == ServerChoice::kResolveMachine)
            resolve(machine);
        else
            continuation(nullptr);
        return;
    }
    // The current browser's id may need a request to its server: looked up off the loop.
    auto id = std::make_shared<std::string>();
    // The string is shared so that the second function sees what the first wrote, and it must run
    // only after the first has ended. Capturing current keeps that browser alive meanwhile.
    offLoop([current, id] { *id = current->getMachineIdentifier(); },
            [in, id, current, machine, resolve, continuation]() mutable {
                // The captured input is a changeable copy. If abc is requested and the current
                // server reports abc, the match is true; unless chooseServer then asks for a
                // resolve, the current browser is used.
                in.currentMatchesMachine = *id == machine;
                if (chooseServer(in) == ServerChoice::kResolveMachine)
                    resolve(machine);
                else
                    continuation(current);
            });
}

// Stands between choosing a server and sending it anything: send runs only if the identity check
// passes, and a refusal is logged without telling the caller. b must not be null. route is kept as
// a bare pointer until the callback runs, so it must be a string literal or live as long.
void PlexCompanion::checkThenSend(BrowserPtr b, const std::string& machine, bool byProvider,
                                  const char* route, const std::string& libraryPath,
                                  std::function<void(BrowserPtr, const ServerFacts&)> send) {
    // Every lookup here may ask the server (the id is fetched when not cached): off the loop.
    auto facts = std::make_shared<ServerFacts>();
    offLoop(
        [b, facts, libraryPath] {
            facts->machineIdentifier = b->getMachineIdentifier();
            facts->serverUrl = b->getServerUrl();
            // createPlayQueue passes an empty path because it already has a URI; libraryUri then
            // stays empty.
            if (!libraryPath.empty()) facts->libraryUri = b->buildLibraryUri(libraryPath);
        },
        [b, facts, machine, byProvider, route, send] {
            // The identity compared is the one this browser has just reported, not the one assumed
            // when it was chosen, so a resolver that returned a different server is caught before
            // the request goes out.
            if (!serverMayReceiveToken(byProvider, machine, true, facts->machineIdentifier)) {
                logError(kTag,
                         "%s: REFUSING \u2014 requested machine=%s but resolved server is "
                         "machine=%s (%s); not sending token to the wrong server",
                         route, machine.c_str(), facts->machineIdentifier.c_str(),
                         facts->serverUrl.c_str());
                return;
            }
            send(b, *facts);
        });
}

// A containerKey that names a play queue leads to a GET of that queue; otherwise key leads to a
// POST that creates a new one. The container wins when both are given.
void PlexCompanion::handlePlayMedia(const net::ResponsePtr& reply, net::HttpRequest& request) {
    const auto params = parseQueryParams(request.query);
    const std::string containerKey = param(params, "containerKey");
    const std::string key = param(params, "key");
    const std::string machine = param(params, "machineIdentifier");
    std::string source = param(params, "source");
    // providerIdentifier counts only when source is missing or empty.
    if (source.empty()) source = param(params, "providerIdentifier");
    const std::string offset = param(params, "offset");
    // Only the text 1 pauses; true, or no value, starts playback.
    const bool paused = param(params, "paused") == "1";
    const bool byProvider = !source.empty();
    logRequestOn(request, request.query, AudioLogger::LogLevel::Info,
                 "playMedia: containerKey=%s key=%s machine=%s source=%s offset=%s paused=%d",
                 containerKey.c_str(), key.c_str(), machine.c_str(), source.c_str(), offset.c_str(),
                 paused ? 1 : 0);
    const ContainerKey container = splitContainerKey(containerKey);
    answerEmpty(reply);

    // Copied out of the companion so that the final request callback can start the queue without
    // this, which is why that callback has no alive test.
    QueueStarter starter = startQueue;
    Alive alive = alive_;
    auto continuation = [this, alive, starter, container, key, offset, paused, machine, source,
                         byProvider](BrowserPtr b) {
        if (!alive->load()) return;
        if (!b) {
            logError(kTag, "playMedia: could not connect to %s %s",
                     byProvider ? "provider" : "server",
                     byProvider ? source.c_str() : machine.c_str());
            return;
        }
        // A library URI is needed only to create a queue, so the path stays empty when a queue id
        // or no key was given. If ratingKeyOf(key) is 42, the path is /library/metadata/42.
        const std::string libraryPath = container.playQueueId.empty() && !key.empty()
                                            ? "/library/metadata/" + ratingKeyOf(key)
                                            : std::string();
        checkThenSend(
            b, machine, byProvider, "playMedia", libraryPath,
            [this, alive, starter, container, key, offset, paused, byProvider](
                BrowserPtr server, const ServerFacts& facts) {
                // Tested again because the companion may have gone while the lookup ran off the
                // loop.
                if (!alive->load()) return;
                // A server that passed the check becomes the current browser for later requests,
                // whereas a provider serves this request only.
                if (!byProvider) setBrowser(server);
                auto done = [server, starter, key, offset, paused](bool ok,
                                                                   const std::string& body) {
                    // An empty body counts as a failure even when the request succeeded, as there
                    // is no queue in it to load.
                    if (ok && !body.empty())
                        loadAndPlay(server, starter, body, key, offset, paused);
                    else
                        logError(kTag, "playMedia: API request failed");
                };
                if (!container.playQueueId.empty()) {
                    std::string path =
                        "/playQueues/" + container.playQueueId + "?includeLoudnessRamps=1";
                    // The container's own query is appended without further encoding. With id 17
                    // and query own=1 the path becomes
                    // /playQueues/17?includeLoudnessRamps=1&own=1.
                    if (!container.query.empty()) path += "&" + container.query;
                    server->postApiRequest("GET", path, done);
                    return;
                }
                if (key.empty()) {
                    logError(kTag, "playMedia: no containerKey or key provided");
                    return;
                }
                const std::string ratingKey = ratingKeyOf(key);
                logInfo(kTag, "playMedia: creating queue from ratingKey=%s", ratingKey.c_str());
                // Both values are encoded because they stand inside a query, where an ampersand of
                // their own would begin a new parameter.
                server->postApiRequest("POST",
                                       "/playQueues?type=audio&includeLoudnessRamps=1"
                                       "&uri=" +
                                           urlEncode(facts.libraryUri) + "&key=" + urlEncode(key),
                                       done);
            });
    };
    chooseServerThen(source, machine, byProvider, continuation);
}

// Hands the caller's URI on to the server unchanged but for encoding. Here it is parsed only to
// pick the route: the scheme provider sends the request to the provider named by the authority,
// and other schemes go to the server named by machineIdentifier.
void PlexCompanion::handleCreatePlayQueue(const net::ResponsePtr& reply,
                                          net::HttpRequest& request) {
    const auto params = parseQueryParams(request.query);
    const std::string uri = param(params, "uri");
    const std::string machine = param(params, "machineIdentifier");
    const std::string key = param(params, "key");
    const std::string offset = param(params, "offset");
    const bool paused = param(params, "paused") == "1";
    const bool shuffle = param(params, "shuffle") == "1";
    logRequestOn(request, request.query, AudioLogger::LogLevel::Info,
                 "createPlayQueue: uri=%s machine=%s offset=%s paused=%d", uri.c_str(),
                 machine.c_str(), offset.c_str(), paused ? 1 : 0);
    // A missing URI gets the same empty answer as an accepted request; only the log tells them
    // apart.
    if (uri.empty()) {
        logRequestOn(request, request.query, AudioLogger::LogLevel::Error,
                     "createPlayQueue: no uri provided");
        answerEmpty(reply);
        return;
    }
    answerEmpty(reply);
    const ParsedUri parsed = parseUri(uri);
    const bool byProvider = parsed.scheme == "provider";
    const std::string providerId = parsed.authority;

    QueueStarter starter = startQueue;
    Alive alive = alive_;
    auto continuation = [this, alive, starter, uri, machine, key, offset, paused, shuffle,
                         byProvider, providerId](BrowserPtr b) {
        if (!alive->load()) return;
        if (!b) {
            logError(kTag, "createPlayQueue: could not connect to %s %s",
                     byProvider ? "provider" : "server",
                     byProvider ? providerId.c_str() : machine.c_str());
            return;
        }
        checkThenSend(
            b, machine, byProvider, "createPlayQueue", {},
            [this, alive, starter, uri, key, offset, paused, shuffle, byProvider](
                BrowserPtr server, const ServerFacts& facts) {
                if (!alive->load()) return;
                if (!byProvider) setBrowser(server);
                std::string path =
                    "/playQueues?type=audio&includeLoudnessRamps=1&uri=" + urlEncode(uri);
                // Without a key or shuffle the parameter is left out altogether. The key is also
                // kept for loadAndPlay, which selects that track in the returned queue.
                if (!key.empty()) path += "&key=" + urlEncode(key);
                if (shuffle) path += "&shuffle=1";
                logInfo(kTag, "createPlayQueue: posting to machine=%s url=%s",
                        facts.machineIdentifier.c_str(), facts.serverUrl.c_str());
                // The callback holds server, so the browser outlives the request and can back the
                // new queue.
                server->postApiRequest(
                    "POST", path,
                    [server, starter, key, offset, paused](bool ok, const std::string& body) {
                        if (ok && !body.empty())
                            loadAndPlay(server, starter, body, key, offset, paused);
                        else
                            logError(kTag, "createPlayQueue: server rejected queue creation");
                    });
            });
    };
    // The provider is already known from the URI, so chooseServerThen is bypassed. With no
    // resolver the continuation gets null and logs the failed connection.
    if (byProvider) {
        logInfo(kTag, "createPlayQueue: provider URI, routing to %s", providerId.c_str());
        if (resolveBrowser) {
            resolveBrowser(providerId, [alive, continuation](BrowserPtr b) {
                if (alive->load()) continuation(std::move(b));
            });
        } else {
            continuation(nullptr);
        }
        return;
    }
    // The empty source and the false flag mark this as a choice by machine, which may end with the
    // current browser.
    chooseServerThen({}, machine, false, continuation);
}

}  // namespace player
