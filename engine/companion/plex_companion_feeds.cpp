/*
 * Streams live state to remote clients as server-sent events, with one client set for playback
 * state and another for mesh players and routes. An update stores the new value under feedMutex_
 * and then defers a broadcast of that value, while a client that connects gets the stored value
 * first. The client sets are not covered by the mutex, so the connect, abort and deferred send
 * code has to run on one loop thread.
 */
#include <nlohmann/json.hpp>

#include "engine/companion/plex_companion.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/net/http_server.h"
#include "engine/foundation/net/loop_timer.h"

namespace player {

namespace {

constexpr const char* kTag = "PlexCompanion";
constexpr const char* kPing = "event: ping\ndata: {}\n\n";

using nlohmann::json;

// A dump with indent -1 stays on one line and escapes newlines inside strings, so one data field
// is enough and the only blank line is the one that ends the event. An empty route list gives the
// line "event: routes", then "data: []", then the blank line. handleEventStream relies on this to
// find where a message ends.
std::string message(const char* event, const json& data) {
    // Names or titles that are not valid UTF-8 must not stop the feed: they go out replaced.
    return std::string("event: ") + event +
           "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

// An empty value leaves the key out instead of sending an empty string, so readers must treat
// these fields as optional.
void putIfNotEmpty(json& out, const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
}

// Here key and parentKey are present even when empty, whereas playerObject leaves them out; the
// two field lists are kept apart for such differences.
json stateObject(const PlexCompanion::EventSourceState& s) {
    json o = json::object();
    o["buffered"] = 100;
    o["duration"] = s.duration;
    putIfNotEmpty(o, "grandparentKey", s.grandparentKey);
    o["grandparentTitle"] = s.grandparentTitle;
    o["hasNextTrack"] = s.hasNextTrack;
    o["key"] = s.key;
    putIfNotEmpty(o, "meshVersion", s.meshVersion);
    o["parentKey"] = s.parentKey;
    o["parentThumb"] = s.parentThumb;
    o["parentTitle"] = s.parentTitle;
    o["playQueueID"] = s.playQueueID;
    putIfNotEmpty(o, "playQueueItemID", s.playQueueItemID);
    putIfNotEmpty(o, "playQueueSource", s.playQueueSource);
    o["playerIdentifier"] = s.playerIdentifier;
    o["playerName"] = s.playerName;
    putIfNotEmpty(o, "source", s.source);
    o["state"] = s.state;
    o["time"] = s.time;
    o["title"] = s.title;
    o["type"] = "track";
    o["updateAvailable"] = s.updateAvailable;
    o["version"] = s.version;
    o["volume"] = s.volume;
    return o;
}

// Flattens the network details of the player and its nested playback state into one object, so the
// two must not use the same key.
json playerObject(const PlexCompanion::MeshPlayer& p) {
    const auto& s = p.state;
    json o = json::object();
    o["address"] = p.address;
    o["alive"] = p.alive;
    // A port of zero or below counts as unknown and is not sent.
    if (p.companionPort > 0) o["companionPort"] = p.companionPort;
    o["duration"] = s.duration;
    putIfNotEmpty(o, "grandparentKey", s.grandparentKey);
    o["grandparentTitle"] = s.grandparentTitle;
    o["hasNextTrack"] = s.hasNextTrack;
    o["host"] = p.host;
    putIfNotEmpty(o, "key", s.key);
    putIfNotEmpty(o, "meshVersion", s.meshVersion);
    putIfNotEmpty(o, "parentKey", s.parentKey);
    o["parentThumb"] = s.parentThumb;
    o["parentTitle"] = s.parentTitle;
    o["playQueueID"] = s.playQueueID;
    putIfNotEmpty(o, "playQueueItemID", s.playQueueItemID);
    putIfNotEmpty(o, "playQueueSource", s.playQueueSource);
    o["playerIdentifier"] = s.playerIdentifier;
    o["playerName"] = s.playerName;
    putIfNotEmpty(o, "source", s.source);
    o["state"] = s.state;
    o["time"] = s.time;
    o["title"] = s.title;
    o["updateAvailable"] = s.updateAvailable;
    o["uuid"] = p.uuid;
    o["version"] = s.version;
    o["volume"] = s.volume;
    return o;
}

json routeObject(const PlexCompanion::MeshRoute& r) {
    // Created as an array so that a route without bands sends [] and not null.
    json bands = json::array();
    for (const auto& b : r.bands)
        bands.push_back({{"frequency", b.frequency}, {"gain", b.gain}, {"q", b.q}});
    json o = json::object();
    o["equalizer"] = {
        {"bands", std::move(bands)}, {"enabled", r.equalizerEnabled}, {"gain", r.equalizerGain}};
    o["playerUuid"] = r.playerUuid;
    // The key stays present without a source, with null as its value; both branches are wrapped in
    // json to give the conditional a single type.
    o["sourceUuid"] = r.sourceUuid.empty() ? json(nullptr) : json(r.sourceUuid);
    o["volume"] = r.volume;
    return o;
}

}  // namespace

std::string PlexCompanion::formatSseState(const EventSourceState& state) {
    return message("state", stateObject(state));
}

std::string PlexCompanion::formatSsePlayers(const std::vector<MeshPlayer>& players) {
    json list = json::array();
    for (const auto& p : players) list.push_back(playerObject(p));
    return message("players", list);
}

std::string PlexCompanion::formatSseRoutes(const std::vector<MeshRoute>& routes) {
    json list = json::array();
    for (const auto& r : routes) list.push_back(routeObject(r));
    return message("routes", list);
}

// Opens a stream that is never ended here: the reply goes into the client set and later broadcasts
// write to it. The set is captured by reference in the abort handler, so it has to live as long as
// the companion's alive flag is true.
void PlexCompanion::handleEventStream(const net::ResponsePtr& reply,
                                      const net::HttpRequest& request, StreamClients& clients,
                                      bool mesh) {
    // The count is that of the set passed in, so one full set does not shut out clients of the
    // other.
    if (clients.size() >= kMaxEventStreamClients) {
        logRequestOn(request, "refused", AudioLogger::LogLevel::Warn,
                     "Event stream refused: %zu clients already open", clients.size());
        reply->writeStatus("503 Service Unavailable");
        answerEmpty(reply);
        return;
    }
    reply->writeHeader("Content-Type", "text/event-stream")
        .writeHeader("Cache-Control", "no-cache")
        .writeHeader("Connection", "keep-alive")
        .writeHeader("Access-Control-Allow-Origin", "*");
    const net::HttpResponse* handle = reply.get();
    // The stored pointer keeps the reply usable after this call returns. The raw address is only a
    // key, which lets the abort handler remove the entry without owning the reply.
    clients[handle] = reply;
    Alive alive = alive_;
    reply->onAborted([alive, handle, &clients] {
        // The flag is tested first because the set may no longer exist once the companion has
        // gone.
        if (alive->load()) clients.erase(handle);
    });
    std::string first;
    {
        // The text is formatted under the lock but written after its release, so no connection
        // call runs while feedMutex_ is held. Players and routes are read in one hold and thus
        // belong to the same moment.
        std::lock_guard<std::mutex> lock(feedMutex_);
        first = mesh ? formatSsePlayers(meshPlayers_) + formatSseRoutes(meshRoutes_)
                     : formatSseState(eventSourceState_);
    }
    if (mesh) {
        // One chunk per message, so that a reader never sees two in one piece.
        const std::size_t split = first.find("\n\n") + 2;
        // split stands just past the first blank line. If that blank line begins at offset 40,
        // split is 42: characters 0 to 41 are the whole players event and the rest is the routes
        // event.
        reply->write(std::string_view(first).substr(0, split));
        reply->write(std::string_view(first).substr(split));
    } else {
        reply->write(first);
    }
}

void PlexCompanion::sendToSseClients(StreamClients& clients, const std::string& text) {
    // A write can close a connection, whose handler then edits the set: walk a copy.
    const StreamClients copy = clients;
    // The copied pointers also keep each reply valid until the loop has passed it.
    for (const auto& [handle, reply] : copy) {
        // A client that reads too slowly is dropped rather than left to pile up memory. A backlog
        // of exactly the limit still gets the text. The entry is not erased here; that is the
        // abort handler's work.
        if (reply->bufferedAmount() > kMaxEventStreamBacklog) {
            reply->close();
            continue;
        }
        reply->write(text);
    }
}

// Pings go through the same backlog check, so a stalled client can be dropped even while no state
// changes.
void PlexCompanion::sendPing() {
    sendToSseClients(notificationClients_, kPing);
    sendToSseClients(meshClients_, kPing);
}

// Storing comes before the broadcast: a client that connects in between gets the new state at once
// and perhaps a second time, but does not miss it. The whole struct is replaced, updateAvailable
// included, so the last writer of that flag wins.
void PlexCompanion::updateEventSourceState(const EventSourceState& state) {
    {
        std::lock_guard<std::mutex> lock(feedMutex_);
        eventSourceState_ = state;
    }
    defer([this, state] { sendToSseClients(notificationClients_, formatSseState(state)); });
}

// Replaces the full player list and sends only the players event; the task carries its own copy,
// so it needs no lock.
void PlexCompanion::updateMeshPlayers(const std::vector<MeshPlayer>& players) {
    {
        std::lock_guard<std::mutex> lock(feedMutex_);
        meshPlayers_ = players;
    }
    defer([this, players] { sendToSseClients(meshClients_, formatSsePlayers(players)); });
}

void PlexCompanion::updateMeshRoutes(const std::vector<MeshRoute>& routes) {
    {
        std::lock_guard<std::mutex> lock(feedMutex_);
        meshRoutes_ = routes;
    }
    defer([this, routes] { sendToSseClients(meshClients_, formatSseRoutes(routes)); });
}

// Changes one flag but broadcasts the full state, as the feed has no partial event. The copy is
// made in the same hold of the lock as the change.
void PlexCompanion::setUpdateAvailable(bool available) {
    EventSourceState copy;
    {
        std::lock_guard<std::mutex> lock(feedMutex_);
        eventSourceState_.updateAvailable = available;
        copy = eventSourceState_;
    }
    defer([this, copy] { sendToSseClients(notificationClients_, formatSseState(copy)); });
}

void PlexCompanion::setUpdateStatus(const std::string& latest, const std::string& channel,
                                    bool updateAvailable) {
    EventSourceState copy;
    {
        // The version, the channel and the flag change in one hold, so updateStatusJson cannot
        // pair a new version with an old flag.
        std::lock_guard<std::mutex> lock(feedMutex_);
        updateLatest_ = latest;
        updateChannel_ = channel;
        updateChecked_ = true;
        eventSourceState_.updateAvailable = updateAvailable;
        copy = eventSourceState_;
    }
    defer([this, copy] { sendToSseClients(notificationClients_, formatSseState(copy)); });
}

std::string PlexCompanion::updateStatusJson() const {
    std::lock_guard<std::mutex> lock(feedMutex_);
    const json o = {{"channel", updateChannel_},
                    {"checked", updateChecked_},
                    {"current", ""},
                    {"latest", updateLatest_},
                    {"updateAvailable", eventSourceState_.updateAvailable}};
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

PlexCompanion::EventSourceState PlexCompanion::eventSourceState() const {
    std::lock_guard<std::mutex> lock(feedMutex_);
    return eventSourceState_;
}

}  // namespace player
